#include "internal/utility/redis.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "tests/support/private_redis.h"
#include "tests/support/raw_redis.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

using namespace std::chrono_literals;

RedisOptions Shared() {
  RedisOptions o;
  o.addr = testenv::Redis().addr;
  return o;
}

// Short limits keep the failure tests quick. The 100 ms backoff also lies far below the 5 s of
// Eventually, so a client that has just failed to connect gets many fresh attempts within that
// time.
RedisOptions Fast(const std::string& addr) {
  RedisOptions o;
  o.addr = addr;
  o.connect_timeout = 500ms;
  o.command_timeout = 300ms;
  o.connect_backoff = 100ms;
  return o;
}

// Calls fn until it succeeds or 5 s pass.
template <typename Fn>
bool Eventually(Fn fn) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    // The deadline is looked at only between calls, so a slow fn can overrun the 5 s by the length
    // of one call.
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A stand-in Redis on 127.0.0.1 for one connection: it reads until it has
// exactly `expect` (so a client that waits for a reply before sending the
// next command stalls it), then writes `reply` and, when told, closes.
class ScriptedRedis {
 public:
  ScriptedRedis(std::string expect, std::string reply, bool close_after)
      : expect_(std::move(expect)), reply_(std::move(reply)), close_(close_after) {
    // The socket listens before the constructor returns, so a client may connect at once, even if
    // the thread has not reached accept yet. port_ must be filled in before addr() is used.
    fd_ = testenv::ListenLoopback(4, &port_);
    if (fd_ < 0) {
      ADD_FAILURE() << "listen failed";
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedRedis() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // What came before the reply was written (read after the client's call).
  std::string received() {
    // The join makes it sound to read got_ without a lock, and the joinable check lets the
    // destructor run after this call. If the client still holds its connection, this waits for the
    // 2 s receive limit in Serve.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // Two seconds of silence end a read, so a stuck client makes a test fail rather than hang. The
    // client's own limit of 300 ms in Fast runs out well before that.
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // TCP may deliver a batch in pieces, so this counts bytes. The three test commands make 44 +
    // 29 + 31 = 104 bytes; a client that waits for a reply after SET leaves the loop at 44 until
    // it gives up and closes. An empty expect_ skips the loop altogether.
    while (got_.size() < expect_.size()) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    // Wrong or surplus bytes get no reply at all, so the client's call fails too. MSG_NOSIGNAL
    // keeps a client that has already gone from ending the test program with SIGPIPE.
    if (got_ == expect_) (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // Draining until the client hangs up keeps it from seeing an end of stream that the script
    // does not ask for.
    if (!close_) {
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(c);
  }

  std::string expect_, reply_;
  bool close_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the Serve thread without a lock; read it elsewhere only after the join.
  std::string got_;
  std::thread thread_;
};

// The leading *5 counts the arguments and each $n gives the byte length of the next one, so
// changing a value means changing its length too. The 60 s expiry travels as the two-byte text 60.
const std::string kSetWire = "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$2\r\nv1\r\n$2\r\nEX\r\n$2\r\n60\r\n";
const std::string kPushWire = "*3\r\n$5\r\nRPUSH\r\n$1\r\nl\r\n$1\r\nx\r\n";
const std::string kExpireWire = "*3\r\n$6\r\nEXPIRE\r\n$1\r\nl\r\n$2\r\n60\r\n";

RedisBatch ThreeCommands() {
  RedisBatch b;
  b.Set("k", "v1", 60s);
  b.RPush("l", "x");
  b.Expire("l", 60s);
  return b;
}

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testenv::Redis();
    raw_ = std::make_unique<testenv::RawRedis>(env_.host, env_.port);
    prefix_ = testenv::UniqueName("redistest");
  }
  // Only keys that begin with prefix_ are removed, so every key a fixture test writes has to start
  // with it.
  void TearDown() override { raw_->DeleteMatching(prefix_ + "*"); }

  testenv::RedisEnv env_;
  std::unique_ptr<testenv::RawRedis> raw_;
  std::string prefix_;
};

TEST_F(RedisClientTest, StringCommands) {
  RedisClient c(Shared());
  std::string k = prefix_ + "_s";

  auto miss = c.Get(k);
  EXPECT_FALSE(miss.ok);
  EXPECT_TRUE(miss.nil());
  EXPECT_EQ(miss.error, kRedisNil);

  ASSERT_TRUE(c.Set(k, "v1").ok);
  // Redis answers -1 for a key without expiry and -2 for a missing key, so this also shows that
  // the key exists.
  EXPECT_EQ(raw_->Ttl(k), -1);
  auto got = c.Get(k);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, "v1");

  // An empty value is a real value: it must come back as ok with an empty string, not as
  // kRedisNil.
  ASSERT_TRUE(c.Set(k, "", 90s).ok);
  EXPECT_EQ(raw_->Get(k), "");
  int64_t ttl = raw_->Ttl(k);
  EXPECT_GT(ttl, 85);
  EXPECT_LE(ttl, 90);
  got = c.Get(k);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value, "");

  // A reply far longer than one read of the client.
  std::string big(200 * 1024, 'x');
  // Marks at every 997th byte differ from their neighbours (a, j, s, b and so on), so a lost or
  // swapped piece changes the string. As 997 is no divisor of a usual buffer size, the marks fall
  // at a different place in each piece.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(c.Set(k, big).ok);
  got = c.Get(k);
  ASSERT_TRUE(got.ok) << got.error;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 200 KiB strings.
  EXPECT_TRUE(got.value == big);
}

TEST_F(RedisClientTest, ListCommands) {
  RedisClient c(Shared());
  std::string k = prefix_ + "_l";

  // On a missing key LRANGE succeeds with no elements, while LPOP reports kRedisNil; callers have
  // to tell these apart.
  auto empty = c.LRange(k, 0, -1);
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.empty());
  EXPECT_TRUE(c.LPop(k).nil());
  auto ex = c.Expire(k, 60s);
  // ok says that the command was carried out and value says whether the key existed, so a missing
  // key gives ok with false.
  ASSERT_TRUE(ex.ok);
  EXPECT_FALSE(ex.value);  // no such key

  for (int i = 1; i <= 3; ++i) {
    auto n = c.RPush(k, "e" + std::to_string(i));
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.value, i);
  }
  ex = c.Expire(k, 60s);
  ASSERT_TRUE(ex.ok && ex.value);
  EXPECT_GT(raw_->Ttl(k), 55);

  auto all = c.LRange(k, 0, -1);
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.value, (std::vector<std::string>{"e1", "e2", "e3"}));
  auto tail = c.LRange(k, -2, -1);
  EXPECT_EQ(tail.value, (std::vector<std::string>{"e2", "e3"}));

  auto head = c.LPop(k);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.value, "e1");
  EXPECT_EQ(raw_->List(k), (std::vector<std::string>{"e2", "e3"}));
}

// Keys and values travel as arguments: spaces, CR LF and NUL bytes are data.
TEST_F(RedisClientTest, ArgumentsAreNeverCommandText) {
  RedisClient c(Shared());
  std::string victim = prefix_ + "_victim";
  // If the key were pasted into command text, the part after CR LF would run as a SET of its own
  // and create victim.
  std::string key = prefix_ + " x\r\nSET " + victim + " pwned\r\n";
  // The explicit length of 12 is needed because the plain constructor would stop at the NUL after
  // the first letter.
  std::string value("a\0b\r\nDEL *\r\n", 12);
  ASSERT_TRUE(c.Set(key, value).ok);
  EXPECT_FALSE(raw_->Exists(victim));
  auto got = c.Get(key);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value, value);
  ASSERT_TRUE(c.RPush(key + "l", value).ok);
  EXPECT_EQ(c.LRange(key + "l", 0, -1).value, std::vector<std::string>{value});
}

TEST_F(RedisClientTest, ServerErrorKeepsTheConnection) {
  RedisClient c(Shared());
  std::string k = prefix_ + "_wrongtype";
  ASSERT_TRUE(c.RPush(k, "x").ok);
  auto g = c.Get(k);
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.error, "WRONGTYPE Operation against a key holding the wrong kind of value");
  // An error reply is a complete reply, so the stream is still in step and the connection can
  // serve the LPOP below.
  EXPECT_EQ(c.OpenConnections(), 1u);
  EXPECT_TRUE(c.LPop(k).ok);
  EXPECT_EQ(c.OpenConnections(), 1u);
}

TEST_F(RedisClientTest, CloseFailsEveryLaterCall) {
  RedisClient c(Shared());
  std::string k = prefix_ + "_c";
  ASSERT_TRUE(c.Set(k, "1").ok);
  c.Close();
  c.Close();
  EXPECT_EQ(c.OpenConnections(), 0u);
  EXPECT_EQ(c.Get(k).error, kRedisClosed);
  EXPECT_EQ(c.Set(k, "2").error, kRedisClosed);
  EXPECT_EQ(c.Set(k, "2", 5s).error, kRedisClosed);
  EXPECT_EQ(c.RPush(k, "2").error, kRedisClosed);
  EXPECT_EQ(c.Expire(k, 5s).error, kRedisClosed);
  EXPECT_EQ(c.LPop(k).error, kRedisClosed);
  EXPECT_EQ(c.LRange(k, 0, -1).error, kRedisClosed);
  // The old value shows that the refused SETs never reached the server.
  EXPECT_EQ(raw_->Get(k), "1");
}

// The single calls and a batch send the same bytes; a batch sends all of
// its commands before it reads the first reply, and takes each reply for
// its own command.
TEST(RedisBatch, SendsEveryCommandBeforeTheFirstReplyAndReadsTheRepliesInOrder) {
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
    std::vector<std::string> want;  // "ok <value>" or the error
    // open_after is 1 while replies stay well formed, even if one has the wrong type, and 0 once
    // the stream is cut or unreadable. In the midway case ":3" lacks its CR LF, so RPUSH has no
    // complete reply and fails along with EXPIRE, while SET keeps its ok.
    size_t open_after;
  } cases[] = {
      {"all ok", "+OK\r\n:3\r\n:1\r\n", false, {"ok 0", "ok 3", "ok 1"}, 1},
      {"missing key", "+OK\r\n:1\r\n:0\r\n", false, {"ok 0", "ok 1", "ok 0"}, 1},
      {"error reply fails only its command",
       "+OK\r\n-WRONGTYPE Operation against a key holding the wrong kind of value\r\n:1\r\n",
       false,
       {"ok 0", "WRONGTYPE Operation against a key holding the wrong kind of value", "ok 1"},
       1},
      {"unexpected reply type", ":1\r\n+OK\r\n:1\r\n", false,
       {"redis: unexpected reply type", "redis: unexpected reply type", "ok 1"}, 1},
      {"connection closed midway", "+OK\r\n:3", true,
       {"ok 0", "redis: Server closed the connection", "redis: Server closed the connection"}, 0},
      {"protocol error", "+OK\r\n?\r\n", false,
       {"ok 0", "redis: Protocol error, got \"?\" as reply type byte",
        "redis: Protocol error, got \"?\" as reply type byte"},
       0},
  };
  for (const Case& tc : cases) {
    ScriptedRedis fake(kSetWire + kPushWire + kExpireWire, tc.reply, tc.close_after);
    RedisClient c(Fast(fake.addr()));
    std::vector<RedisResult<int64_t>> out;
    c.Run(ThreeCommands(), out);
    std::vector<std::string> got;
    for (const auto& r : out) got.push_back(r.ok ? "ok " + std::to_string(r.value) : r.error);
    EXPECT_EQ(got, tc.want) << tc.name;
    // This has to come before Close, which would bring the count to 0 in every case.
    EXPECT_EQ(c.OpenConnections(), tc.open_after) << tc.name;
    c.Close();
    EXPECT_EQ(fake.received(), kSetWire + kPushWire + kExpireWire) << tc.name;
  }
}

TEST(RedisBatch, SingleCallsSendTheSameBytes) {
  struct Case {
    const char* name;
    std::string wire, reply;
    std::function<bool(RedisClient&)> call;
  } cases[] = {
      {"SET EX", kSetWire, "+OK\r\n", [](RedisClient& c) { return c.Set("k", "v1", 60s).ok; }},
      {"RPUSH", kPushWire, ":1\r\n", [](RedisClient& c) { return c.RPush("l", "x").ok; }},
      {"EXPIRE", kExpireWire, ":1\r\n", [](RedisClient& c) { return c.Expire("l", 60s).ok; }},
  };
  for (const Case& tc : cases) {
    ScriptedRedis fake(tc.wire, tc.reply, false);
    RedisClient c(Fast(fake.addr()));
    EXPECT_TRUE(tc.call(c)) << tc.name;
    c.Close();
    EXPECT_EQ(fake.received(), tc.wire) << tc.name;
  }
}

// A peer that has gone away: the write fails with an error instead of
// raising SIGPIPE (which would end this test program).
TEST(RedisBatch, WriteToAClosedPeerFailsWithoutSigpipe) {
  // The stand-in accepts, reads nothing and closes: the rest of the 8 MiB
  // meets a reset connection.
  ScriptedRedis fake("", "", true);
  RedisClient c(Fast(fake.addr()));
  RedisBatch big;
  const std::string value(1024 * 1024, 'v');
  // The 8 MiB are meant to exceed what the socket buffers take in, so the write cannot finish
  // before the peer's close is noticed.
  for (int i = 0; i < 8; ++i) big.RPush("l", value);
  std::vector<RedisResult<int64_t>> out;
  c.Run(big, out);
  ASSERT_EQ(out.size(), 8u);
  for (const auto& r : out) EXPECT_FALSE(r.ok);
  // Only the start is compared, because the system's reason can vary with the moment at which the
  // close is noticed.
  EXPECT_EQ(out[0].error.rfind("redis: ", 0), 0u) << out[0].error;
  EXPECT_EQ(c.OpenConnections(), 0u);
}

TEST_F(RedisClientTest, BatchAgainstTheRealServer) {
  RedisClient c(Shared());
  const std::string k = prefix_ + "_bk", l = prefix_ + "_bl", w = prefix_ + "_bw";
  ASSERT_TRUE(c.Set(w, "text").ok);
  RedisBatch b;
  b.Set(k, "v", 90s);
  b.RPush(l, "a");
  b.RPush(w, "x");  // wrong type: fails alone
  b.RPush(l, "b");
  b.Expire(l, 60s);
  std::vector<RedisResult<int64_t>> out;
  c.Run(b, out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(out[0].ok);
  EXPECT_TRUE(out[1].ok && out[1].value == 1);
  EXPECT_FALSE(out[2].ok);
  EXPECT_EQ(out[2].error.rfind("WRONGTYPE", 0), 0u) << out[2].error;
  // A length of 2 shows that the server went on with the commands after the failed one; a batch is
  // not a transaction.
  EXPECT_TRUE(out[3].ok && out[3].value == 2);
  EXPECT_TRUE(out[4].ok && out[4].value == 1);
  EXPECT_EQ(raw_->Get(k), "v");
  EXPECT_EQ(raw_->List(l), (std::vector<std::string>{"a", "b"}));
  EXPECT_GT(raw_->Ttl(k), 85);
  EXPECT_GT(raw_->Ttl(l), 55);
  EXPECT_EQ(c.OpenConnections(), 1u);

  // Reused after Clear; an empty batch sends nothing.
  b.Clear();
  // out still holds five results from the previous run, so Run must empty it even when there is
  // nothing to send.
  c.Run(b, out);
  EXPECT_TRUE(out.empty());
  b.Expire(prefix_ + "_none", 60s);
  c.Run(b, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok);
  EXPECT_EQ(out[0].value, 0);
}

TEST(RedisClientAddress, BadAddressesFailEveryCall) {
  // These cover a missing colon, a missing port, ports outside 1 to 65535 and trailing letters
  // after a number. The constructor accepts them all, and the error appears in the call.
  for (const char* addr : {"nohost", "127.0.0.1:", ":", "[]:", "127.0.0.1:0", "127.0.0.1:70000",
                           "127.0.0.1:12ab"}) {
    RedisClient c(Fast(addr));
    auto r = c.Get("k");
    EXPECT_FALSE(r.ok) << addr;
    EXPECT_EQ(r.error.rfind("redis: invalid address", 0), 0u) << addr << ": " << r.error;
  }
}

// An empty host means the local host, as for the listen address.
TEST(RedisClientAddress, EmptyHostIsTheLocalHost) {
  const int port = testenv::Redis().port;
  for (const std::string& addr : {":" + std::to_string(port), "[]:" + std::to_string(port)}) {
    RedisClient c(Fast(addr));
    const std::string k = testenv::UniqueName("emptyhost");
    // The 5 s expiry does the clean-up, as this test has no fixture to delete its key.
    ASSERT_TRUE(c.Set(k, "v", 5s).ok) << addr;
    auto r = c.Get(k);
    EXPECT_TRUE(r.ok) << addr << ": " << r.error;
    EXPECT_EQ(r.value, "v") << addr;
  }
}

// A connect error names the address as host:port, an IPv6 host in brackets.
TEST(RedisClientAddress, ConnectErrorNamesTheAddress) {
  const int port = testenv::FreePort();
  const std::string p = std::to_string(port);
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:" + p, "redis: connect 127.0.0.1:" + p + ": "},
      {":" + p, "redis: connect 127.0.0.1:" + p + ": "},
      {"[::1]:" + p, "redis: connect [::1]:" + p + ": "},
  };
  for (const auto& [addr, prefix] : cases) {
    RedisClient c(Fast(addr));
    auto r = c.Get("k");
    EXPECT_FALSE(r.ok) << addr;
    EXPECT_EQ(r.error.rfind(prefix, 0), 0u) << addr << ": " << r.error;
  }
}

TEST(RedisClientAuth, PasswordAndDatabase) {
  testenv::PrivateRedis server({"--requirepass", "s3cret"});
  ASSERT_TRUE(server.Start());

  RedisOptions none = Fast(server.addr());
  RedisClient anon(none);
  // The connection itself opens without a password; it is the SET that the server refuses.
  auto r = anon.Set("k", "v");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("NOAUTH", 0), 0u) << r.error;

  RedisOptions wrong = Fast(server.addr());
  wrong.password = "nope";
  RedisClient bad(wrong);
  r = bad.Set("k", "v");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("WRONGPASS", 0), 0u) << r.error;
  // A connection whose AUTH failed must not stay in the pool, where a later call would pick it up.
  EXPECT_EQ(bad.OpenConnections(), 0u);

  RedisOptions good = Fast(server.addr());
  good.password = "s3cret";
  good.db = 3;
  RedisClient ok(good);
  ASSERT_TRUE(ok.Set("k", "in3").ok);
  testenv::RawRedis raw("127.0.0.1", server.port());
  raw.Do({"AUTH", "s3cret"});
  // The raw connection starts in database 0, so finding nothing here and the value after SELECT 3
  // proves that the client wrote to database 3.
  EXPECT_EQ(raw.Get("k"), "<nil>");
  raw.Do({"SELECT", "3"});
  EXPECT_EQ(raw.Get("k"), "in3");

  // The client above holds its own copy of the options, so this change affects only the next one.
  // A server has 16 databases by default, which makes 99 invalid.
  good.db = 99;
  RedisClient baddb(good);
  r = baddb.Set("k", "v");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "ERR DB index is out of range");
}

// Down: calls fail at once; back up: the client reconnects by itself.
TEST(RedisClientOutage, FailsFastAndReconnects) {
  testenv::PrivateRedis server;
  ASSERT_TRUE(server.Start());
  RedisClient c(Fast(server.addr()));
  ASSERT_TRUE(c.Set("k", "before").ok);

  server.Stop();
  // The pooled connection finds the server gone.
  auto r = c.Get("k");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(c.OpenConnections(), 0u);
  // Five rounds with 30 ms pauses last longer than the 100 ms backoff, so the loop meets both the
  // remembered error and a new connect attempt. The 1 s bound leaves room for the 500 ms connect
  // limit.
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto s = c.Set("k", "during");
    EXPECT_FALSE(s.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::this_thread::sleep_for(30ms);
  }
  auto s = c.Set("k", "during");
  EXPECT_EQ(s.error.rfind("redis: connect 127.0.0.1:" + std::to_string(server.port()) + ": ", 0),
            0u)
      << s.error;

  ASSERT_TRUE(server.Start());
  // The first calls may still get the remembered connect error until the backoff has passed, hence
  // the repeated tries.
  EXPECT_TRUE(Eventually([&] { return c.Set("k", "after").ok; }));
  auto g = c.Get("k");
  ASSERT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.value, "after");
}

// A restart behind idle pooled connections costs at most one failed call.
TEST(RedisClientOutage, RestartDropsStaleConnections) {
  testenv::PrivateRedis server;
  ASSERT_TRUE(server.Start());
  RedisOptions o = Fast(server.addr());
  // The pause below lasts about 300 ms, which is the whole command limit of Fast; 2 s lets the
  // held commands succeed.
  o.command_timeout = 2s;
  RedisClient c(o);
  // Several idle connections: commands held up by a paused server each take
  // a connection of their own, and all come back when it resumes.
  server.Pause();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE(c.Set("k", "x").ok); });
  std::this_thread::sleep_for(300ms);
  server.Resume();
  for (auto& t : ts) t.join();
  ASSERT_EQ(c.OpenConnections(), 4u);

  server.Stop();
  ASSERT_TRUE(server.Start());
  // The first SET may fail on a stale connection, which drops the idle ones as well. Dropping just
  // the failed one would let up to four of the five calls fail.
  int failures = 0;
  for (int i = 0; i < 5; ++i)
    if (!c.Set("k", "y").ok) ++failures;
  EXPECT_LE(failures, 1);
  EXPECT_EQ(c.OpenConnections(), 1u);
}

// A stalled server: each command gives up at the command time limit.
TEST(RedisClientOutage, StalledServerTimesOut) {
  testenv::PrivateRedis server;
  ASSERT_TRUE(server.Start());
  RedisClient c(Fast(server.addr()));
  ASSERT_TRUE(c.Set("k", "v").ok);

  server.Pause();
  auto start = std::chrono::steady_clock::now();
  auto r = c.Get("k");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("redis: ", 0), 0u) << r.error;
  // The lower bound sits a little under the 300 ms limit to allow for timer granularity, yet still
  // rules out an immediate failure.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  server.Resume();

  // The timed-out connection is gone by now. Reusing it could hand the late reply of the first GET
  // to a later command.
  EXPECT_TRUE(Eventually([&] { return c.Get("k").ok; }));
}

}  // namespace
}  // namespace utility
