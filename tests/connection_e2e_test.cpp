// Miner connections end to end: the real server program, real TCP
// clients. Framing, dispatch, authorization, keepalive, disconnect, peers
// that never read, descriptor limits and many connections at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/utility/zonedtime.h"
#include "tests/support/proc_entries.h"
#include "tests/support/server_fixture.h"
#include "tests/support/stratum_client.h"

namespace {

using namespace std::chrono_literals;
using testenv::CountOf;
using testenv::ServerFixture;
using testenv::ServerOptions;
using testenv::StratumConn;
using testenv::StratumSwarm;

const std::string kErr27 = "{\"id\":0,\"result\":null,\"error\":[27,\"Illegal params\",null]}\n";

std::string AlphJob(const std::string& id, size_t header_bytes = 8, const std::string& txs = "") {
  return "{\"jobId\":\"" + id + "\",\"fromGroup\":0,\"toGroup\":1,\"headerBlob\":\"" +
         std::string(header_bytes * 2, 'a') + "\",\"txsBlob\":\"" + txs +
         "\",\"height\":5,\"targetBlob\":\"00ff\"}";
}

// The "mining.notify" line of AlphJob(id, header_bytes, txs) for a miner
// whose share target is target.
std::string AlphNotifyLine(const std::string& id, size_t header_bytes, const std::string& txs,
                           const std::string& target) {
  return "{\"id\":null,\"method\":\"mining.notify\",\"params\":[{\"jobId\":\"" + id +
         "\",\"fromGroup\":0,\"toGroup\":1,\"headerBlob\":\"" + std::string(header_bytes * 2, 'a') +
         "\",\"txsBlob\":\"" + txs + "\",\"height\":5,\"targetBlob\":\"" + target +
         "\",\"diff\":0,\"nonce\":\"\",\"extranonce1\":\"\",\"extranonce2_size\":0}]}\n";
}

// A txsBlob of n hex digits, all of them c.
std::string Txs(size_t n, char c) { return std::string(n, c); }

// The share target a notify line carries.
std::string TargetOf(const std::string& notify) {
  static constexpr std::string_view kKey = "\"targetBlob\":\"";
  size_t at = notify.find(kKey);
  if (at == std::string::npos) return "";
  at += kKey.size();
  return notify.substr(at, notify.find('"', at) - at);
}

std::string Authorize(double id, const std::string& worker, const std::string& pass = "x") {
  std::string ids = std::to_string(static_cast<long long>(id));
  return "{\"id\":" + ids + ",\"method\":\"mining.authorize\",\"params\":[\"" + worker + "\",\"" +
         pass + "\"]}\n";
}

std::string AuthorizeReply(int id) {
  return "{\"result\":true,\"id\":" + std::to_string(id) + ",\"error\":null}\n";
}

std::string ReadAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string s;
  char b[65536];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  std::fclose(f);
  return s;
}

// The pid of the process whose working directory is dir.
pid_t PidIn(const std::string& dir) {
  DIR* d = ::opendir("/proc");
  pid_t found = -1;
  char want[4096];
  if (!::realpath(dir.c_str(), want)) return -1;
  while (auto* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::string(e->d_name) + "/cwd").c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == want) {
      found = pid;
      break;
    }
  }
  ::closedir(d);
  return found;
}

using testenv::ProcEntries;

size_t OpenFds(pid_t pid) { return ProcEntries(pid, "fd"); }
size_t Tasks(pid_t pid) { return ProcEntries(pid, "task"); }

void ExpectNoSanitizerReport(const ServerFixture& f) {
  std::string err = f.RawStderr();
  for (const char* s : {"AddressSanitizer", "runtime error", "ThreadSanitizer", "LeakSanitizer"})
    EXPECT_EQ(err.find(s), std::string::npos) << err;
}

// The time a per-miner log gives its first line holding needle (whole
// seconds, as the server writes it), if it has one.
std::optional<std::chrono::system_clock::time_point> LineTime(const std::string& log,
                                                              std::string_view needle) {
  const size_t at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const size_t nl = log.rfind('\n', at);
  const size_t begin = nl == std::string::npos ? 0 : nl + 1;
  static constexpr std::string_view kKey = "\"time\":\"";
  const size_t key = log.find(kKey, begin);
  if (key == std::string::npos || key > at) return std::nullopt;
  const size_t from = key + kKey.size();
  utility::ZonedTime t;
  if (!utility::ParseRFC3339(std::string_view(log).substr(from, log.find('"', from) - from), t))
    return std::nullopt;
  return t.instant;
}

// Publishes job id and returns how long until every reading miner had it,
// or nothing when one did not within the test's wait.
using TimedJob =
    std::function<std::optional<std::chrono::steady_clock::duration>(const std::string& id)>;

// The jobs timed beside stalled miners (who: what kind, for the output)
// against n more once no stalled miner is left: each may take three times
// the slowest of those (the stalled miners' lines and log lines cost
// something too), and never less than a second. The bound follows the
// machine; a write that waited on a stalled miner would hold the job for
// the 10 s time limit.
void ExpectBesideStalledWithinBound(const std::vector<std::chrono::steady_clock::duration>& beside,
                                    const TimedJob& job, int n, const char* who) {
  std::chrono::steady_clock::duration alone{};
  for (int k = 1; k <= n; k++) {
    const auto took = job("alone" + std::to_string(k));
    ASSERT_TRUE(took) << "job alone" << k;
    alone = std::max(alone, *took);
  }
  const auto bound = std::max<std::chrono::steady_clock::duration>(1s, 3 * alone);
  auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("%zu jobs until the %s miners were closed, slowest %lld ms; alone slowest %lld ms, "
              "bound %lld ms\n",
              beside.size(), who, ms(*std::max_element(beside.begin(), beside.end())), ms(alone),
              ms(bound));
  for (size_t j = 0; j < beside.size(); j++) EXPECT_LT(beside[j], bound) << "job " << j + 1;
}

// A running server with its listener open.
class Pool {
 public:
  explicit Pool(const std::string& coin = "alph",
                std::vector<std::pair<std::string, std::string>> edits = {},
                const std::string& launcher = "") {
    ServerOptions o;
    o.binary = POOL_SERVER_BIN;
    o.coin = coin;
    if (!launcher.empty()) {
      // A shell that sets limits and then becomes the server.
      launch_.Write("launch.sh", "#!/bin/sh\n" + launcher + "\nexec " + POOL_SERVER_BIN + "\n");
      o.binary = launch_.File("launch.sh");
      ::chmod(o.binary.c_str(), 0755);
    }
    // Error and warn lines are all the tests read; debug lines of every
    // notify would swamp the log.
    o.log_level = "warn";
    f_ = std::make_unique<ServerFixture>(o);
    std::string conf = f_->DefaultServerConf();
    for (auto& [from, to] : edits) {
      size_t at = conf.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) conf.replace(at, from.size(), to);
    }
    f_->WriteServerConf(conf);
    coin_ = coin;
  }

  ~Pool() {
    if (f_->Running()) {
      f_->Signal(SIGTERM);
      f_->Wait(30s);
    }
    ExpectNoSanitizerReport(*f_);
  }

  // Starts the server, hands it a first job and waits for the listener.
  bool Start() {
    if (!f_->Start() || !f_->WaitSubscribed(30s)) return false;
    if (!Job(coin_ == "alph" ? AlphJob("job0") : "{}")) return false;
    if (!f_->WaitStderr("StartServer receive job! start", 20s)) return false;
    // The listener is ours only when it answers like one (parallel
    // fixtures may pick the same free port).
    for (int i = 0; i < 200 && f_->Running(); i++) {
      std::string err;
      if (auto c = StratumConn::Connect(f_->listen_port(), &err)) {
        return c->Send("{\"id\":1,\"method\":\"mining.extranonce.subscribe\"}\n") &&
               c->ReadLine(10s).value_or("") == "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}\n";
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool Job(const std::string& json) { return f_->Publish({"job" + coin_, json}); }

  std::unique_ptr<StratumConn> Connect(int rcvbuf = 0, int maxseg = 0) {
    std::string err;
    auto c = StratumConn::Connect(f_->listen_port(), &err, rcvbuf, maxseg);
    EXPECT_TRUE(c) << err;
    return c;
  }

  std::string Log() const { return f_->ModuleLog("server"); }
  bool WaitLog(std::string_view text, std::chrono::milliseconds t = 10s) const {
    return f_->WaitLog("server", text, t);
  }
  std::string MinerLog(const std::string& user, const std::string& miner) const {
    return ReadAll(f_->dir().File("logs/" + coin_ + "/" + user + "_" + miner + "_0.log"));
  }
  // The miner's log once it holds text (its lines reach the file from the
  // server's log writer thread, a moment after they were logged), or as it
  // is after t.
  std::string MinerLogWith(const std::string& user, const std::string& miner,
                           std::string_view text, std::chrono::milliseconds t = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      std::string log = MinerLog(user, miner);
      if (log.find(text) != std::string::npos || std::chrono::steady_clock::now() >= deadline)
        return log;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The miner's log with its rotated (compressed) backups, decompressed.
  std::string MinerLogAndBackups(const std::string& user, const std::string& miner) const {
    std::string out;
    testenv::Shell("zcat -f " + f_->dir().File("logs/" + coin_ + "/" + user + "_" + miner) +
                       "_0*.log* 2>/dev/null",
                   &out);
    return out;
  }
  ServerFixture& fixture() { return *f_; }
  int port() const { return f_->listen_port(); }

 private:
  testenv::TempDir launch_;
  std::unique_ptr<ServerFixture> f_;
  std::string coin_;
};

// An alph miner authorized as worker, with the lines that follow the
// reply (extranonce, difficulty, first job) read.
std::unique_ptr<StratumConn> AuthorizedAlph(Pool& p, const std::string& worker, int rcvbuf = 0,
                                            int maxseg = 0) {
  auto c = p.Connect(rcvbuf, maxseg);
  if (!c) return c;
  EXPECT_TRUE(c->Send(Authorize(1, worker)));
  EXPECT_EQ(c->ReadLine(10s).value_or("none"), AuthorizeReply(1));
  EXPECT_TRUE(c->ReadUntil("\"mining.notify\"", 10s).has_value());
  return c;
}

// Miners behind a slow real link, as loopback can show one: segments of a
// real link's size and a 16 KiB receive buffer set before connecting, and
// 16 KiB read every 20 ms (800 KB/s), on a thread of their own. On such a
// socket the server's send buffer starts at tens of KiB, as across a
// network.
class SlowLinkMiners {
 public:
  static constexpr int kMaxSeg = 1448;
  static constexpr int kRcvBuf = 16 * 1024;

  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  ~SlowLinkMiners() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }

  // Connects and authorizes n miners user.rig<i> and starts reading.
  bool Open(int port, size_t n, const std::string& user) {
    for (size_t i = 0; i < n; i++) {
      std::string err;
      auto c = StratumConn::Connect(port, &err, kRcvBuf, kMaxSeg);
      if (!c || !c->Send(Authorize(1, user + ".rig" + std::to_string(i)))) return false;
      conns_.push_back(std::make_unique<Conn>(std::move(c)));
    }
    reader_ = std::thread([this] { Read(); });
    return true;
  }
  size_t size() const { return conns_.size(); }

  // The complete lines miner i has received, with their arrival times.
  std::vector<Line> Lines(size_t i) const {
    std::lock_guard<std::mutex> lk(mu_);
    return conns_[i]->lines;
  }
  // The "mining.notify" lines miner i has received.
  std::vector<std::string> Notifies(size_t i) const {
    std::vector<std::string> out;
    for (Line& l : Lines(i))
      if (l.text.find("\"mining.notify\"") != std::string::npos) out.push_back(std::move(l.text));
    return out;
  }
  // When miner i received its first line holding needle, if it has.
  std::optional<std::chrono::steady_clock::time_point> Got(size_t i, std::string_view needle) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const Line& l : conns_[i]->lines)
      if (l.text.find(needle) != std::string::npos) return l.at;
    return std::nullopt;
  }
  // Waits until every miner has a line holding needle: true when all have.
  bool WaitAll(std::string_view needle, std::chrono::milliseconds t) const {
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      bool all = true;
      for (size_t i = 0; i < size() && all; i++) all = Got(i, needle).has_value();
      if (all) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  size_t ClosedCount() const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& c : conns_) n += c->closed;
    return n;
  }

 private:
  struct Conn {
    explicit Conn(std::unique_ptr<StratumConn> c) : conn(std::move(c)) {}
    std::unique_ptr<StratumConn> conn;
    std::string partial;
    std::vector<Line> lines;
    bool closed = false;
  };

  void Read() {
    std::vector<char> buf(16 * 1024);
    while (!stop_.load()) {
      for (auto& c : conns_) {
        if (c->closed) continue;
        ssize_t n = ::recv(c->conn->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lk(mu_);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c->closed = true;
          continue;
        }
        if (n < 0) continue;
        c->partial.append(buf.data(), static_cast<size_t>(n));
        for (size_t nl; (nl = c->partial.find('\n')) != std::string::npos;) {
          c->lines.push_back({c->partial.substr(0, nl + 1), now});
          c->partial.erase(0, nl + 1);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<std::unique_ptr<Conn>> conns_;
  mutable std::mutex mu_;  // guards each Conn's lines, partial and closed
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class ConnectionE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pool_.Start()) << pool_.fixture().RawStderr(); }
  Pool pool_;
};

// Lines of 255 bytes are served, 256 end the connection; blank and
// non-object lines get error 27; unknown methods and null are dropped.
TEST_F(ConnectionE2E, FramingAndDispatch) {
  const std::string ext = "{\"id\":1,\"method\":\"mining.extranonce.subscribe\",\"pad\":\"";
  auto padded = [&](size_t total) {  // a request of total bytes, "\n" included
    return ext + std::string(total - ext.size() - 3, 'x') + "\"}\n";
  };
  const std::string ext_reply = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}\n";

  auto c = pool_.Connect();
  ASSERT_EQ(padded(255).size(), 255u);
  ASSERT_TRUE(c->Send(padded(255)));
  EXPECT_EQ(c->ReadLine(5s).value_or("none"), ext_reply);

  struct Exchange {
    std::string send, reply;  // "" reply: nothing comes back
  } exchanges[] = {
      {"\n", kErr27},
      {"   \t \r\n", kErr27},
      {"[1,2]\n", kErr27},
      {"12\n", kErr27},
      {"\x01\x02\xff garbage\n", kErr27},
      {"{\"id\":1,\"method\":\"mining.subscribe\"\n", kErr27},  // half an object
      {"null\n", ""},
      {"{\"id\":1,\"method\":\"mining.notify\"}\n", ""},
      {"{\"id\":1,\"method\":\"x\",\"result\":\"pong\"}\n", ""},
      {"{\"id\":1,\"result\":\"pong\"}\n", ""},
      {"{\"method\":\"mining.extranonce.subscribe\"}\n", kErr27},             // no id
      {"{\"id\":\"7\",\"method\":\"mining.authorize\",\"params\":[]}\n", kErr27},  // id as text
      {"{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"a.b\",\"j\",\"00\"]}\n", ""},
      {"{\"id\":4,\"method\":\"alph_submitHashrate\",\"params\":[\"w\"]}\n",
       "{\"id\":4,\"result\":null,\"error\":[27,\"Illegal params\",null]}\n"},
      {"{\"id\":4,\"method\":\"alph_submitHashrate\",\"params\":[\"w\",\"0\"]}\n", ""},
      {"{\"id\":9,\"method\":\"mining.subscribe\",\"params\":[]}\n", ""},  // alph: no answer
      {"{\"id\":2.5,\"method\":\"mining.extranonce.subscribe\"}\n",
       "{\"id\":2.5,\"jsonrpc\":\"2.0\",\"result\":true}\n"},
      // Unicode white space around a request is trimmed.
      {"\xc2\xa0\xe3\x80\x80{\"id\":6,\"method\":\"mining.extranonce.subscribe\"}\xe2\x80\xa8\r\n",
       "{\"id\":6,\"jsonrpc\":\"2.0\",\"result\":true}\n"},
  };
  for (const Exchange& e : exchanges) {
    ASSERT_TRUE(c->Send(e.send));
    if (e.reply.empty()) {
      EXPECT_TRUE(c->Quiet(300ms)) << "unexpected reply to " << e.send;
    } else {
      EXPECT_EQ(c->ReadLine(5s).value_or("none"), e.reply) << "for " << e.send;
    }
  }
  // Still served after all that.
  ASSERT_TRUE(c->Send(padded(100)));
  EXPECT_EQ(c->ReadLine(5s).value_or("none"), ext_reply);

  ASSERT_TRUE(c->Send(padded(256)));
  EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_TRUE(pool_.WaitLog("\"ReadString too long\":256"));

  // No "\n" in the first 4096 bytes: refused without waiting for more.
  auto big = pool_.Connect();
  ASSERT_TRUE(big->Send(std::string(5000, 'a')));
  EXPECT_TRUE(big->WaitClosed(5s));
  EXPECT_TRUE(pool_.WaitLog("\"ReadString too long\":4096"));
  EXPECT_TRUE(pool_.fixture().Running());
}

// A last line without "\n" is still handled before the close, and the
// close is logged as end of input.
TEST_F(ConnectionE2E, LastLineWithoutNewline) {
  auto c = pool_.Connect();
  ASSERT_TRUE(c->Send("{\"id\":3,\"method\":\"mining.extranonce.subscribe\"}"));
  ::shutdown(c->fd(), SHUT_WR);
  EXPECT_EQ(c->ReadLine(5s).value_or("none"), "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":true}\n");
  EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_TRUE(pool_.WaitLog("\"ReadString\":\"EOF\""));
}

// A successful authorization: reply, extranonce, difficulty, job, in that
// order, and the per-miner log with the request and the reply; a third
// piece of the worker name is ignored.
TEST_F(ConnectionE2E, AuthorizeReplyAndMinerLog) {
  auto c = pool_.Connect();
  const std::string req = Authorize(5, "abc.rig1.extra", "d=512");
  ASSERT_TRUE(c->Send(req));
  EXPECT_EQ(c->ReadLine(5s).value_or("none"), AuthorizeReply(5));
  std::string l = c->ReadLine(5s).value_or("none");
  EXPECT_EQ(l.rfind("{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"", 0), 0u) << l;
  // alph ignores the difficulty option.
  EXPECT_EQ(c->ReadLine(5s).value_or("none"),
            "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1]}\n");
  l = c->ReadLine(5s).value_or("none");
  EXPECT_EQ(l.rfind("{\"id\":null,\"method\":\"mining.notify\",\"params\":[", 0), 0u) << l;

  // Lines after authorization go to the miner's log.
  ASSERT_TRUE(c->Send("{\"id\":8,\"method\":\"mining.extranonce.subscribe\"}\n"));
  EXPECT_EQ(c->ReadLine(5s).value_or("none"), "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":true}\n");
  c->Close();
  ASSERT_TRUE(pool_.WaitLog("\"user \":\"abc\",\"miner \":\"rig1\""));
  std::string mlog = pool_.MinerLogWith("abc", "rig1", "miner disconnect prepare  abc.rig1");
  for (const char* want :
       {"\"level\":\"info\",\"time\":\"", "abc.rig1.extra",
        "{\\\"result\\\":true,\\\"id\\\":5,\\\"error\\\":null}\\n\"",
        "{\\\"id\\\":8,\\\"method\\\":\\\"mining.extranonce.subscribe\\\"}",
        "\"message\":\"miner disconnect prepare  abc.rig1\""}) {
    EXPECT_NE(mlog.find(want), std::string::npos) << want << "\nin:\n" << mlog;
  }
}

// Invalid names get error 29; malformed worker names no reply at all.
TEST_F(ConnectionE2E, AuthorizeRefusals) {
  auto c = pool_.Connect();
  const std::string err29 = "{\"id\":2,\"result\":null,\"error\":[29,\"Invalid username\",null]}\n";
  for (const char* w : {"ab.rig1", "abcdefghijklmnop.rig1", "ab-c.rig1", "abc.rig 1",
                        "abc.rig1234567890123"}) {
    ASSERT_TRUE(c->Send(Authorize(2, w)));
    EXPECT_EQ(c->ReadLine(5s).value_or("none"), err29) << w;
  }
  // Text that is no valid UTF-8 reads as U+FFFD, which no name may hold.
  for (const char* w : {"abc\xff.rig1", "abc.rig\\ud800", "\xed\xa0\x80" "bc.rig1"}) {
    ASSERT_TRUE(c->Send(Authorize(2, w)));
    EXPECT_EQ(c->ReadLine(5s).value_or("none"), err29) << w;
  }
  for (const char* w : {"abc.", ".rig1", "abcrig1", ""}) {
    ASSERT_TRUE(c->Send(Authorize(2, w)));
    EXPECT_TRUE(c->Quiet(300ms)) << w;
  }
  ASSERT_TRUE(c->Send("{\"id\":2,\"method\":\"mining.authorize\"}\n"));
  EXPECT_TRUE(c->Quiet(300ms));
  EXPECT_TRUE(pool_.WaitLog("\"user format err\":\"abcrig1\""));
  EXPECT_TRUE(pool_.WaitLog("\"invalid user\":\"ab\""));
  // Nothing was authorized: no notify ever came, no miner log exists.
  EXPECT_EQ(pool_.MinerLog("ab", "rig1"), "");
}

// "nexa": the difficulty option within [diff_min, diff_max] sets the
// difficulty; outside or with text after it, it stays.
TEST(ConnectionNexa, DifficultyOption) {
  Pool p("nexa");
  ASSERT_TRUE(p.Start()) << p.fixture().RawStderr();
  struct Case {
    std::string pass, diff;
  } cases[] = {{"d=512", "512"}, {"x,d=256", "256"}, {"d=512,y", "1"}, {"d=2000", "1"}, {"", "1"}};
  for (const Case& k : cases) {
    auto c = p.Connect();
    ASSERT_TRUE(c->Send(Authorize(1, "abc.rig1", k.pass)));
    EXPECT_EQ(c->ReadLine(5s).value_or("none"), AuthorizeReply(1)) << k.pass;
    EXPECT_EQ(c->ReadLine(5s).value_or("none"),
              "{\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[" + k.diff +
                  "],\"id\":null}\n")
        << k.pass;
  }
}

// With the account check on and its service unreachable, every worker is
// refused with error 29.
TEST(ConnectionAuth, AccountServiceDownRefuses) {
  Pool p("alph", {{"\"auth\":false", "\"auth\":true,\"auth_url\":\"https://127.0.0.1:1\""}});
  ASSERT_TRUE(p.Start()) << p.fixture().RawStderr();
  auto c = p.Connect();
  ASSERT_TRUE(c->Send(Authorize(3, "abc.rig1")));
  EXPECT_EQ(c->ReadLine(15s).value_or("none"),
            "{\"id\":3,\"result\":null,\"error\":[29,\"Invalid username\",null]}\n");
  EXPECT_TRUE(p.WaitLog("\"not found user\":\"abc\""));
}

// An authorized miner that was never "online" leaves the miners map at
// once when its connection ends, not after a linger (up to 361 s).
TEST_F(ConnectionE2E, DisconnectWithoutLinger) {
  auto c = AuthorizedAlph(pool_, "abc.rig2");
  auto t0 = std::chrono::steady_clock::now();
  c->Close();
  ASSERT_TRUE(pool_.WaitLog("\"user \":\"abc\",\"miner \":\"rig2\"", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_NE(pool_.Log().find("\"miner disconnected\":\""), std::string::npos);
}

// A silent miner: pings 0, 1 and 2 every fourth tick after its first 10 s,
// closed at the 13th silent tick with the count in its log. A miner that
// answers the pings stays.
TEST_F(ConnectionE2E, KeepalivePingsAndClosesSilentMiner) {
  auto silent = AuthorizedAlph(pool_, "abc.quiet");
  auto talker = AuthorizedAlph(pool_, "abc.talk");
  auto t0 = std::chrono::steady_clock::now();
  for (int id = 0; id < 3; id++) {
    std::string want = "{\"id\":" + std::to_string(id) + ",\"method\":\"mining.ping\",\"params\":null}\n";
    EXPECT_EQ(silent->ReadUntil("mining.ping", 40s).value_or("none"), want);
    EXPECT_EQ(talker->ReadUntil("mining.ping", 40s).value_or("none"), want);
    ASSERT_TRUE(talker->Send("{\"id\":" + std::to_string(id) + ",\"result\":\"pong\"}\n"));
  }
  EXPECT_TRUE(silent->WaitClosed(30s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 55s);
  EXPECT_LE(took, 85s);
  ASSERT_TRUE(pool_.WaitLog("\"user \":\"abc\",\"miner \":\"quiet\"", 5s));
  const std::string quiet_log = pool_.MinerLogWith("abc", "quiet", "ping failed 13 abc.quiet");
  EXPECT_NE(quiet_log.find("\"message\":\"ping failed 13 abc.quiet\""), std::string::npos)
      << quiet_log;
  // The pings are not in the miner's log.
  EXPECT_EQ(pool_.MinerLog("abc", "quiet").find("mining.ping"), std::string::npos);
  EXPECT_FALSE(talker->peer_closed());
  EXPECT_TRUE(talker->Send("{\"id\":1,\"method\":\"mining.extranonce.subscribe\"}\n"));
  EXPECT_TRUE(talker->ReadUntil("\"jsonrpc\"", 5s).has_value());
}

// Miners that stopped reading, connected before the others, delay no job.
// Jobs of 500 KB, sent as fast as the others take them, pass a stalled
// miner's bound of unsent output within a dozen jobs, well inside the time
// limit; every job still reaches every other miner about as fast as the
// same job does once the stalled ones are gone, and each stalled
// connection is closed, with a line in its per-miner log.
TEST_F(ConnectionE2E, StalledReadersDelayNobody) {
  constexpr int kStalled = 5;
  constexpr size_t kNormal = 20;
  std::vector<std::unique_ptr<StratumConn>> stalled;
  for (int i = 0; i < kStalled; i++) {
    stalled.push_back(AuthorizedAlph(pool_, "slow.rig" + std::to_string(i), /*rcvbuf=*/4096,
                                     SlowLinkMiners::kMaxSeg));
    ASSERT_TRUE(stalled.back());
  }
  StratumSwarm swarm;
  std::string err;
  ASSERT_TRUE(swarm.Open(pool_.port(), kNormal, &err)) << err;
  ASSERT_TRUE(swarm.SendEach([](size_t i) { return Authorize(1, "user" + std::to_string(i) + ".r"); }));
  ASSERT_EQ(swarm.WaitEach(AuthorizeReply(1), 30s), kNormal);

  // Their per-miner logs take a notify line of this size many times over
  // and so are rotated: the backups are read too. Their waiting output
  // passes its bound after a few jobs, or (on a slow machine) waits past
  // the time limit first: either closes them.
  auto closed_count = [&] {
    int n = 0;
    for (int i = 0; i < kStalled; i++) {
      const std::string log = pool_.MinerLogAndBackups("slow", "rig" + std::to_string(i));
      const std::string who = ", connection closed slow.rig" + std::to_string(i) + "\"";
      n += log.find("\"message\":\"send buffer full" + who) != std::string::npos ||
           log.find("\"message\":\"send timed out" + who) != std::string::npos;
    }
    return n;
  };
  // A job of 500 KB: how long until every normal miner had it.
  auto job = [&](const std::string& id) -> std::optional<std::chrono::steady_clock::duration> {
    swarm.Mark();
    const auto t0 = std::chrono::steady_clock::now();
    if (!pool_.Job(AlphJob(id, 8, Txs(500000, 'b'))) ||
        swarm.WaitEach("\"" + id + "\"", 10s) != kNormal)
      return std::nullopt;
    return std::chrono::steady_clock::now() - t0;
  };
  std::vector<std::chrono::steady_clock::duration> beside;
  while (beside.size() < 40 && closed_count() < kStalled) {
    const auto took = job("big" + std::to_string(beside.size() + 1));
    ASSERT_TRUE(took) << "job " << beside.size() + 1;
    beside.push_back(*took);
  }
  EXPECT_EQ(closed_count(), kStalled);
  for (int i = 0; i < kStalled; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(stalled[i]->WaitClosed(10s));
    EXPECT_TRUE(pool_.WaitLog("\"user \":\"slow\",\"miner \":\"rig" + std::to_string(i) + "\"", 10s));
  }
  ExpectBesideStalledWithinBound(beside, job, 5, "stalled");
  EXPECT_EQ(swarm.ClosedCount(), 0u);
}

// Miners behind slow links get lines far larger than their socket takes at
// once, several in a row, whole and in order, and stay connected.
TEST_F(ConnectionE2E, SlowLinkMinersGetBigLinesWholeAndInOrder) {
  SlowLinkMiners slow;
  ASSERT_TRUE(slow.Open(pool_.port(), 4, "far"));
  ASSERT_TRUE(slow.WaitAll("\"job0\"", 10s));
  const std::string target = TargetOf(slow.Notifies(0).at(0));
  ASSERT_FALSE(target.empty());

  struct Job {
    std::string id;
    size_t txs;
    char digit;
  };
  // Three 200 KB lines back to back, then two of 2 MB.
  const std::vector<Job> jobs = {{"k1", 200000, '1'}, {"k2", 200000, '2'}, {"k3", 200000, '3'},
                                 {"m1", 2000000, '4'}, {"m2", 2000000, '5'}};
  std::vector<std::string> want = {slow.Notifies(0).at(0)};
  for (const Job& j : jobs) {
    ASSERT_TRUE(pool_.Job(AlphJob(j.id, 8, Txs(j.txs, j.digit))));
    want.push_back(AlphNotifyLine(j.id, 8, Txs(j.txs, j.digit), target));
    if (j.id == "k3") {
      ASSERT_TRUE(slow.WaitAll("\"k3\"", 10s));
    }
  }
  EXPECT_TRUE(slow.WaitAll("\"m2\"", 20s));
  for (size_t i = 0; i < slow.size(); i++) {
    SCOPED_TRACE(i);
    const std::vector<std::string> got = slow.Notifies(i);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) EXPECT_TRUE(got[k] == want[k]) << "line " << k;
    EXPECT_EQ(pool_.MinerLog("far", "rig" + std::to_string(i)).find("connection closed"),
              std::string::npos);
  }
  EXPECT_EQ(slow.ClosedCount(), 0u);
}

// Beside miners behind slow links, miners that never read are closed once
// their oldest unsent line has waited 10 s, with the reason in their
// per-miner log, while every job reaches the others about as fast as it
// does once the mute ones are gone.
TEST_F(ConnectionE2E, NonReadersClosedAfterTheTimeLimit) {
  constexpr int kStalled = 4;
  std::vector<std::unique_ptr<StratumConn>> stalled;
  for (int i = 0; i < kStalled; i++) {
    stalled.push_back(AuthorizedAlph(pool_, "mute.rig" + std::to_string(i), /*rcvbuf=*/4096,
                                     SlowLinkMiners::kMaxSeg));
    ASSERT_TRUE(stalled.back());
  }
  SlowLinkMiners slow;
  ASSERT_TRUE(slow.Open(pool_.port(), 3, "far"));
  ASSERT_TRUE(slow.WaitAll("\"job0\"", 10s));

  // Read from the per-miner logs: a mute miner reads nothing, not even
  // to see its close.
  const std::string closed_line = "\"message\":\"send timed out, connection closed mute.rig";
  auto closed_count = [&] {
    int n = 0;
    for (int i = 0; i < kStalled; i++)
      n += pool_.MinerLogAndBackups("mute", "rig" + std::to_string(i)).find(closed_line) !=
           std::string::npos;
    return n;
  };
  // A job of 200 KB, one a second: how long until every slow-link miner
  // had it whole.
  auto job = [&](const std::string& id) -> std::optional<std::chrono::steady_clock::duration> {
    const auto t0 = std::chrono::steady_clock::now();
    if (!pool_.Job(AlphJob(id, 8, Txs(200000, 'e'))) || !slow.WaitAll("\"" + id + "\"", 10s))
      return std::nullopt;
    std::chrono::steady_clock::time_point last = t0;
    for (size_t i = 0; i < slow.size(); i++) last = std::max(last, *slow.Got(i, "\"" + id + "\""));
    std::this_thread::sleep_until(t0 + 1s);
    return last - t0;
  };
  // 2 MB wait for each mute miner after 10 s, below its bound, so only the
  // time limit closes it.
  std::vector<std::chrono::steady_clock::duration> beside;
  while (beside.size() < 16 && closed_count() < kStalled) {
    const auto took = job("t" + std::to_string(beside.size() + 1));
    ASSERT_TRUE(took) << "job t" << beside.size() + 1;
    beside.push_back(*took);
  }
  EXPECT_EQ(closed_count(), kStalled);
  // How long each waited, by the server's own times in its log: from the
  // first job (its first line that could not be sent at once) to the close.
  for (int i = 0; i < kStalled; i++) {
    SCOPED_TRACE(i);
    const std::string log = pool_.MinerLogAndBackups("mute", "rig" + std::to_string(i));
    const auto sent = LineTime(log, R"(\"jobId\":\"t1\")");
    const auto closed = LineTime(log, closed_line + std::to_string(i) + "\"");
    ASSERT_TRUE(sent && closed) << "first job line or close line missing";
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(*closed - *sent);
    std::printf("mute.rig%d closed %lld s after the first job\n", i,
                static_cast<long long>(waited.count()));
    EXPECT_GE(waited, 9s);
    EXPECT_LE(waited, 13s);
    EXPECT_TRUE(stalled[i]->WaitClosed(10s));
  }
  ExpectBesideStalledWithinBound(beside, job, 3, "mute");
  EXPECT_EQ(slow.ClosedCount(), 0u);
}

// The soft limit of open files is raised to the hard one at start.
TEST(ConnectionLimits, SoftFileLimitRaised) {
  Pool p("alph", {}, "ulimit -S -n 128");
  ASSERT_TRUE(p.Start()) << p.fixture().RawStderr();
  StratumSwarm swarm;
  std::string err;
  ASSERT_TRUE(swarm.Open(p.port(), 400, &err)) << err;
  ASSERT_TRUE(swarm.SendEach([](size_t i) { return Authorize(1, "user" + std::to_string(i) + ".r"); }));
  EXPECT_EQ(swarm.WaitEach(AuthorizeReply(1), 60s), 400u);
  EXPECT_EQ(p.Log().find("\"Accept\""), std::string::npos);
}

// Out of descriptors: accept failures are paced, not spun, and service
// resumes once descriptors are free again.
TEST(ConnectionLimits, AcceptOutOfDescriptorsPauses) {
  Pool p("alph", {}, "ulimit -n 96");
  ASSERT_TRUE(p.Start()) << p.fixture().RawStderr();
  {
    StratumSwarm swarm;
    std::string err;
    ASSERT_TRUE(swarm.Open(p.port(), 200, &err)) << err;
    std::this_thread::sleep_for(3s);
    std::string log = p.Log();
    size_t fails = CountOf(log, "\"Accept\":\"Too many open files\"");
    EXPECT_GE(fails, 1u);
    EXPECT_LE(fails, 40u) << "accept failures not paced";
  }
  // The clients are gone; the backlog drains and a new miner is served.
  std::unique_ptr<StratumConn> c;
  bool served = false;
  for (int i = 0; i < 20 && !served; i++) {
    c = p.Connect();
    if (c && c->Send("{\"id\":1,\"method\":\"mining.extranonce.subscribe\"}\n"))
      served = c->ReadLine(3s).value_or("") == "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}\n";
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(p.fixture().Running());
}

// Many miners at once (POOL_CONN_SCALE, default 1000): all authorize, all
// get the next job, and their logs hold no descriptor each.
TEST(ConnectionScale, ManyMiners) {
  size_t n = 1000;
  if (const char* s = std::getenv("POOL_CONN_SCALE")) n = static_cast<size_t>(std::atol(s));
  Pool p("alph");
  ASSERT_TRUE(p.Start()) << p.fixture().RawStderr();
  StratumSwarm swarm;
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(swarm.Open(p.port(), n, &err)) << err;
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(swarm.SendEach([](size_t i) { return Authorize(1, "user" + std::to_string(i) + ".r"); }));
  ASSERT_EQ(swarm.WaitEach("\"mining.notify\"", 300s), n);
  auto t2 = std::chrono::steady_clock::now();
  pid_t pid = PidIn(p.fixture().dir().path());
  ASSERT_GT(pid, 0);
  size_t fds = OpenFds(pid);
  EXPECT_LT(fds, n + 100) << "per-miner logs hold descriptors";

  swarm.Mark();
  ASSERT_TRUE(p.Job(AlphJob("next")));
  EXPECT_EQ(swarm.WaitEach("\"next\"", 120s), n);
  auto t3 = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  size_t rss = status.find("VmRSS:");
  std::printf("miners %zu: connect %lld ms, authorize+first job %lld ms, job to all %lld ms, "
              "server fds %zu, %s\n",
              n, static_cast<long long>(ms(t1 - t0)), static_cast<long long>(ms(t2 - t1)),
              static_cast<long long>(ms(t3 - t2)), fds,
              rss == std::string::npos ? "" : status.substr(rss, status.find('\n', rss) - rss).c_str());
  EXPECT_EQ(swarm.ClosedCount(), 0u);
}

// Thousands of miners that authorize and never read, with a 200 KB job a
// second: the unsent output of all of them together stays within the
// process-wide bound (512 MiB), so the server's peak RSS stays within that
// bound above what the connected miners hold anyway, and every job still
// reaches the miners that read. All of the mute ones are closed within the
// time limit.
TEST(ConnectionBudget, ThousandsOfMuteMinersStayWithinTheBudget) {
  constexpr size_t kMute = 2000, kHonest = 20;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kMute + kHonest + 200)
    GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);

  Pool p("alph");
  ASSERT_TRUE(p.Start()) << p.fixture().RawStderr();
  StratumSwarm mute, honest;
  std::string err;
  ASSERT_TRUE(mute.Open(p.port(), kMute, &err, SlowLinkMiners::kRcvBuf, SlowLinkMiners::kMaxSeg))
      << err;
  ASSERT_TRUE(mute.SendEach([](size_t i) { return Authorize(1, "mute" + std::to_string(i) + ".r"); }));
  ASSERT_EQ(mute.WaitEach("\"mining.notify\"", 120s), kMute);
  ASSERT_TRUE(honest.Open(p.port(), kHonest, &err)) << err;
  ASSERT_TRUE(honest.SendEach([](size_t i) { return Authorize(1, "user" + std::to_string(i) + ".r"); }));
  ASSERT_EQ(honest.WaitEach("\"mining.notify\"", 30s), kHonest);

  const pid_t pid = PidIn(p.fixture().dir().path());
  ASSERT_GT(pid, 0);
  auto status_kib = [pid](const char* key) {
    std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(key);
    return at == std::string::npos ? 0L : std::atol(status.c_str() + at + std::strlen(key));
  };
  const long before_kib = status_kib("VmRSS:");
  std::chrono::steady_clock::duration slowest{};
  for (int j = 1; j <= 12; j++) {
    const std::string id = "b" + std::to_string(j);
    honest.Mark();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Job(AlphJob(id, 8, Txs(200000, 'c'))));
    EXPECT_EQ(honest.WaitEach("\"" + id + "\"", 60s), kHonest) << id;
    const auto took = std::chrono::steady_clock::now() - t0;
    slowest = std::max(slowest, took);
    // The walk itself, over 2,000 miners with a 200 KB line and its
    // per-miner log line each, takes over a second here, and over ten on a
    // loaded machine under the sanitizers, with or without output waiting.
    // A write that waited on the mute miners would hold it for the write
    // time limit, 10 s, once for each of them.
    EXPECT_LT(took, 60s) << id;
    std::this_thread::sleep_until(t0 + 1s);
  }
  const long peak_kib = status_kib("VmHWM:");
  // AddressSanitizer holds freed blocks back (256 MiB by default) and adds
  // its own red zones.
  long slack_mib = 64;
#if defined(__SANITIZE_ADDRESS__)
  slack_mib += 256 + 128;
#endif
  std::printf("RSS before the jobs %ld MiB, peak %ld MiB, slowest job %lld ms\n", before_kib >> 10,
              peak_kib >> 10,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  EXPECT_LE(peak_kib - before_kib, (512 + slack_mib) << 10);
  EXPECT_EQ(honest.ClosedCount(), 0u);
  // Past the bound a line that cannot wait closes its miner, with the
  // reason in its log; the time limit closes the others. Which comes first
  // depends on how fast the jobs go out: on a slow machine the time limit
  // may close them all before their output reaches the bound.
  for (int i = 0; i < 50 && mute.ClosedCount() < kMute; i++) mute.Poll(100ms);
  EXPECT_EQ(mute.ClosedCount(), kMute);
  size_t budget_closed = 0, timed_out = 0;
  constexpr size_t kLooked = 200;
  for (size_t i = 0; i < kLooked; i++) {
    const std::string log = p.MinerLogAndBackups("mute" + std::to_string(i), "r");
    const std::string who = ", connection closed mute" + std::to_string(i) + ".r\"";
    budget_closed += log.find("\"message\":\"server send buffers full" + who) != std::string::npos;
    timed_out += log.find("\"message\":\"send timed out" + who) != std::string::npos;
  }
  std::printf("of %zu mute miners: %zu closed at the process-wide bound, %zu at the time limit\n",
              kLooked, budget_closed, timed_out);
  EXPECT_EQ(budget_closed + timed_out, kLooked);
}

}  // namespace

namespace {

// A "nexa" job whose network target no hash meets, so that shares are
// never block candidates.
const std::string kLingerHeader(64, 'c');
std::string NexaJob() {
  return "{\"header\":\"" + kLingerHeader +
         "\",\"nBits\":\"1d00ffff\",\"id\":9,\"timestamp\":1700000000,\"target\":\"" +
         std::string(63, '0') + "1\",\"height\":77,\"extranonce2_size\":4}";
}

// The reply to an accepted share has the form of the authorize reply.
std::string Ack(int id) { return AuthorizeReply(id); }

// A "nexa" server whose miners start at a difficulty every hash meets,
// with NexaJob taken.
class SharePool {
 public:
  SharePool()
      : pool_("nexa", {{"\"start_diff\":1.000000", "\"start_diff\":1e-12"},
                       {"\"diff_min\":0.5", "\"diff_min\":1e-12"}}) {}

  bool Start() {
    if (!pool_.Start() || !pool_.Job(NexaJob())) return false;
    for (int i = 0; i < 100; i++) {
      if (auto c = Online("probe.rig", 0)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A miner connection authorized as worker with `shares` accepted shares
  // of the nonces from n on (distinct nonces make distinct hashes), or null.
  // A miner that was never seen before needs two shares for a positive
  // accepted total: the restore on the first one replaces it by the cached 0.
  std::unique_ptr<StratumConn> Online(const std::string& worker, uint64_t n, int shares = 1) {
    auto c = pool_.Connect();
    if (!c || !c->Send(Authorize(1, worker))) return nullptr;
    std::optional<std::string> notify = c->ReadUntil("\"mining.notify\"", 10s);
    if (!notify || notify->find(kLingerHeader) == std::string::npos) return nullptr;
    for (int k = 0; k < shares; k++) {
      char nonce[33];
      std::snprintf(nonce, sizeof nonce, "%032llx", static_cast<unsigned long long>(n + k));
      const std::string id = std::to_string(10 + k);
      if (!c->Send("{\"id\":" + id + ",\"method\":\"mining.submit\",\"params\":{\"worker\":\"" +
                   worker + "\",\"jobId\":\"00000000\",\"nonce\":\"" + nonce + "\"}}\n"))
        return nullptr;
      if (c->ReadUntil("\"id\":" + id, 10s).value_or("") != Ack(10 + k)) return nullptr;
    }
    return c;
  }

  Pool& pool() { return pool_; }
  pid_t pid() { return PidIn(pool_.fixture().dir().path()); }

 private:
  Pool pool_;
};

// The "miner disconnected" line of user.miner, as the server logs it.
std::string DisconnectedLine(const std::string& user, const std::string& miner) {
  return "\"user \":\"" + user + "\",\"miner \":\"" + miner + "\"";
}

// Thousands of miners that had a share accepted and went away: they all
// linger, yet their descriptors are closed and no task is kept for them.
TEST(ConnectionLinger, EndedMinersHoldNoDescriptorOrTask) {
  SharePool p;
  ASSERT_TRUE(p.Start()) << p.pool().fixture().RawStderr();
  const pid_t pid = p.pid();
  ASSERT_GT(pid, 0);
  const std::string user = "lg" + std::to_string(::getpid());
  auto cycle = [&](int i) {
    auto c = p.Online(user + ".r" + std::to_string(i), static_cast<uint64_t>(i) + 1);
    if (!c) return false;
    c->Close();
    return true;
  };
  constexpr int kWarm = 100, kCycles = 2000;
  for (int i = 0; i < kWarm; i++) ASSERT_TRUE(cycle(i)) << i;
  std::this_thread::sleep_for(2s);
  const size_t fds0 = OpenFds(pid), tasks0 = Tasks(pid);

  auto t0 = std::chrono::steady_clock::now();
  for (int i = kWarm; i < kWarm + kCycles; i++) ASSERT_TRUE(cycle(i)) << i;
  auto took = std::chrono::steady_clock::now() - t0;
  // Give the last connection tasks their disconnect.
  size_t fds = 0, tasks = 0;
  for (int i = 0; i < 50; i++) {
    fds = OpenFds(pid);
    tasks = Tasks(pid);
    if (fds <= fds0 + 16 && tasks <= tasks0 + 16) break;
    std::this_thread::sleep_for(200ms);
  }
  std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  size_t rss = status.find("VmRSS:");
  std::printf("%d cycles in %lld ms: descriptors %zu -> %zu, tasks %zu -> %zu, %s\n", kCycles,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              fds0, fds, tasks0, tasks,
              rss == std::string::npos ? "" : status.substr(rss, status.find('\n', rss) - rss).c_str());
  EXPECT_LE(fds, fds0 + 16);
  EXPECT_LE(tasks, tasks0 + 16);
  // They still linger: none has been removed.
  EXPECT_EQ(CountOf(p.pool().Log(), "\"user \":\"" + user + "\""), 0u);
}

// A lingering miner keeps its keepalive lines and is taken over by a new
// connection of the same user and miner, which ends its linger.
TEST(ConnectionLinger, KeepaliveAndTakeoverOfLingeringMiner) {
  SharePool p;
  ASSERT_TRUE(p.Start()) << p.pool().fixture().RawStderr();
  const std::string user = "tk" + std::to_string(::getpid());
  auto first = p.Online(user + ".rig", 1, 2);
  ASSERT_TRUE(first);
  first->Close();
  // Its ping, due at the fourth counted keepalive tick, fails on the
  // ended connection.
  const std::string ping_failed =
      "\"message\":\"failed to do_keeplive_ping use of closed network connection " + user + ".rig\"";
  std::string log;
  for (int i = 0; i < 450 && log.find(ping_failed) == std::string::npos; i++) {
    std::this_thread::sleep_for(100ms);
    log = p.pool().MinerLog(user, "rig");
  }
  size_t prepare = log.find("\"message\":\"miner disconnect prepare  " + user + ".rig\"");
  ASSERT_NE(prepare, std::string::npos) << log;
  EXPECT_GT(log.find(ping_failed), prepare) << log;
  EXPECT_EQ(CountOf(p.pool().Log(), DisconnectedLine(user, "rig")), 0u) << "lingers";

  // The takeover ends the linger at once, not at its end (up to 361 s).
  auto second = p.Online(user + ".rig", 3);
  ASSERT_TRUE(second);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.pool().WaitLog(DisconnectedLine(user, "rig"), 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // The new connection is served on and, once ended, lingers in turn.
  ASSERT_TRUE(second->Send("{\"id\":5,\"method\":\"mining.extranonce.subscribe\"}\n"));
  EXPECT_EQ(second->ReadUntil("\"id\":5", 5s).value_or("none"),
            "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":true}\n");
  second->Close();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(CountOf(p.pool().Log(), DisconnectedLine(user, "rig")), 1u);
}

// A stop while miners linger runs as any other: both pauses, the last
// line and exit status 0, without waiting for the linger (up to 361 s).
TEST(ConnectionLinger, StopWhileMinersLinger) {
  SharePool p;
  ASSERT_TRUE(p.Start()) << p.pool().fixture().RawStderr();
  for (int i = 0; i < 3; i++) {
    auto c = p.Online("stp.r" + std::to_string(i), static_cast<uint64_t>(i) + 1);
    ASSERT_TRUE(c);
    c->Close();
  }
  std::this_thread::sleep_for(1s);
  ServerFixture& f = p.pool().fixture();
  auto t0 = std::chrono::steady_clock::now();
  f.Signal(SIGTERM);
  EXPECT_EQ(f.Wait(60s), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 60s);
  std::string err = f.Stderr();
  size_t enter = err.find("enter Stop");
  ASSERT_NE(enter, std::string::npos) << err;
  EXPECT_NE(err.find("Stopped", enter), std::string::npos) << err;
}

}  // namespace
