/*
 * Builds a complete environment for one server process and drives it from outside. The constructor
 * picks names and ports, creates both databases, opens the bus sockets and writes the
 * configuration, so Start only has to fork and exec. Afterwards a test normally calls
 * WaitSubscribed before Publish, reads candidates with ReceiveBlock, and inspects output files,
 * logs and tables. pid_ and status_ hold the process state: a positive pid_ with a negative
 * status_ means the child has not been reaped, and only then may it be signalled.
 */
#include "tests/support/server_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/child.h"

namespace testenv {
namespace {

// A file that is missing or cannot be opened gives an empty string, so the polling methods can
// begin before the program has created its log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes one shell word of any text: a single quote closes the quoting, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') {
      r += "'\\''";
    } else {
      r += c;
    }
  }
  return r + "'";
}

// Escapes only quotes and backslashes, so a\b becomes "a\\b" with its quotes. Control characters
// are copied unchanged; values must not contain them.
std::string JsonText(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

// The condition is tested before the clock, so even a zero timeout checks once.
bool Poll(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

size_t CountOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

ServerFixture::ServerFixture(ServerOptions opts) : opts_(std::move(opts)) {
  if (opts_.redis_addr.empty()) opts_.redis_addr = Redis().addr;
  // An empty host replaces all four connection fields together; a port or user given without a
  // host is overwritten.
  if (opts_.mysql_host.empty()) {
    MysqlEnv m = Mysql();
    opts_.mysql_host = m.host;
    opts_.mysql_port = m.port;
    opts_.mysql_user = m.user;
    opts_.mysql_password = m.password;
  }
  pool_db_ = UniqueName("e2e_pool_");
  shares_db_ = UniqueName("e2e_shares_");
  listen_port_ = FreePort();
  job_port_ = FreePort();
  blk_port_ = FreePort();

  Sql("", "CREATE DATABASE " + pool_db_ + "; CREATE DATABASE " + shares_db_);

  zctx_ = zmq_ctx_new();
  // XPUB rather than PUB, because it hands subscription requests to the application as readable
  // messages, which WaitSubscribed relies on.
  job_pub_ = zmq_socket(zctx_, ZMQ_XPUB);
  // With no linger, unsent messages are dropped at close; otherwise zmq_ctx_term in the destructor
  // could block on them.
  int linger = 0;
  zmq_setsockopt(job_pub_, ZMQ_LINGER, &linger, sizeof linger);
  std::string ep = "tcp://127.0.0.1:" + std::to_string(job_port_);
  if (zmq_bind(job_pub_, ep.c_str()) != 0) ADD_FAILURE() << "bind " << ep;
  blk_sub_ = zmq_socket(zctx_, ZMQ_SUB);
  zmq_setsockopt(blk_sub_, ZMQ_LINGER, &linger, sizeof linger);
  // A SUB socket delivers nothing until it has a subscription, and it matches by prefix on the
  // first message part.
  std::string topic = "blk" + opts_.coin;
  zmq_setsockopt(blk_sub_, ZMQ_SUBSCRIBE, topic.data(), topic.size());
  std::string bep = "tcp://127.0.0.1:" + std::to_string(blk_port_);
  // The server has not bound this endpoint yet; ZeroMQ keeps retrying a TCP connect in the
  // background, so the order does not matter.
  zmq_connect(blk_sub_, bep.c_str());

  dir_.Write("server.conf", DefaultServerConf());
  // The fragment stops after the dbname key, so each use below appends its own database name and
  // the closing brace.
  std::string db = "{\"ip\":" + JsonText(opts_.mysql_host) +
                   ",\"port\":" + std::to_string(opts_.mysql_port) +
                   ",\"username\":" + JsonText(opts_.mysql_user) +
                   ",\"password\":" + JsonText(opts_.mysql_password) + ",\"dbname\":";
  dir_.Write("db.conf", "{\"log\":{\"level\":\"debug\",\"outputs\":[\"stdout\"]}," +
                            std::string("\"db\":") + db + JsonText(pool_db_) + "}," +
                            "\"shares\":" + db + JsonText(shares_db_) + "}," +
                            "\"logrotate\":{\"maxsize\":10,\"maxbackups\":2,\"maxage\":1,"
                            "\"compress\":false}}");
}

std::string ServerFixture::DefaultServerConf() const {
  return "{\"coin\":" + JsonText(opts_.coin) +
         ",\"host\":{\"listen\":\"127.0.0.1:" + std::to_string(listen_port_) +
         "\",\"auth\":false},"
         "\"diff\":{\"start_diff\":" + std::to_string(opts_.start_diff) +
         ",\"diff_min\":0.5,\"diff_max\":1000,\"diff_adjust_interval\":10,"
         "\"diff_adjust_percentage\":0.3,\"diff_adjust_time\":60,\"filter\":\"\",\"dbg\":false},"
         "\"zmq\":{\"pub\":\"tcp://127.0.0.1:" + std::to_string(blk_port_) +
         "\",\"sub\":\"tcp://127.0.0.1:" + std::to_string(job_port_) + "\"},"
         "\"redis\":{\"addr\":" + JsonText(opts_.redis_addr) +
         ",\"password\":" + JsonText(opts_.redis_password) +
         ",\"db\":" + std::to_string(opts_.redis_db) + "},"
         "\"log\":{\"level\":" + JsonText(opts_.log_level) + ",\"outputs\":[\"stdout\"]},"
         "\"logrotate\":{\"maxsize\":10,\"maxbackups\":2,\"maxage\":1,\"compress\":false}}";
}

ServerFixture::~ServerFixture() {
  // A status already collected means the pid was reaped and may belong to another process, so it
  // must not be killed here.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // zmq_ctx_term waits until the context's sockets are closed, so both must be closed before it.
  if (blk_sub_) zmq_close(blk_sub_);
  if (job_pub_) zmq_close(job_pub_);
  if (zctx_) zmq_ctx_term(zctx_);
  Sql("", "DROP DATABASE IF EXISTS " + pool_db_ + "; DROP DATABASE IF EXISTS " + shares_db_);
}

void ServerFixture::WriteServerConf(const std::string& text) const {
  dir_.Write("server.conf", text);
}

bool ServerFixture::Start(const std::string& folder) {
  if (opts_.binary.empty()) return false;
  std::string out = dir_.File("stdout.txt");
  std::string err = dir_.File("stderr.txt");
  // Taken before the fork so that the child can compare it with its current parent.
  const pid_t parent = ::getpid();
  // With die_with_starter, Start returns once the child has asked for its
  // signal (the pipe closes at its exec), so the starting thread may end
  // right after.
  int sync[2] = {-1, -1};
  if (opts_.die_with_starter && ::pipe2(sync, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    if (sync[0] >= 0) {
      ::close(sync[0]);
      ::close(sync[1]);
    }
    return false;
  }
  if (pid == 0) {
    // Past the fork the child leaves only through exec or _exit, which skips the exit handlers and
    // stdio buffers copied from the test. Start has no view of these failures: they reach the test
    // through Wait as status 126 for setup and 127 for a failed exec.
    if (::chdir(folder.empty() ? dir_.path().c_str() : folder.c_str()) != 0) ::_exit(126);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    // The test process may block signals in its threads; the program
    // starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The death signal covers only a parent that ends after the prctl call. If the parent ended
    // earlier, getppid already returns another pid, and the child exits by itself.
    if (opts_.die_with_starter &&
        (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
      ::_exit(126);
    const char* bin = opts_.binary.c_str();
    ::execl(bin, bin, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The parent's write end must be closed first, or read would never see end of file. Nothing is
  // ever written: read returns 0 once the child's copy closes, at exec or at exit.
  if (sync[0] >= 0) {
    ::close(sync[1]);
    char c;
    while (::read(sync[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(sync[0]);
  }
  pid_ = pid;
  status_ = -1;
  return true;
}

void ServerFixture::Signal(int sig) const {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

// A zero timeout makes Wait look once. This can reap the child, in which case the status is kept
// for later calls.
bool ServerFixture::Running() { return pid_ > 0 && Wait(std::chrono::milliseconds(0)) < 0; }

int ServerFixture::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // waitpid can report an exit only once, so later calls are answered from the stored status.
  if (status_ >= 0) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Both cases give a value of at least 0, which keeps -1 free for "still running". A child
      // killed by SIGKILL (9) yields 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ServerFixture::RawStderr() const { return ReadFile(dir_.File("stderr.txt")); }
std::string ServerFixture::Stderr() const { return StripProcessPrefixes(RawStderr()); }
std::string ServerFixture::Stdout() const { return ReadFile(dir_.File("stdout.txt")); }

std::string ServerFixture::ModuleLog(const std::string& module) const {
  return ReadFile(dir_.File("logs/" + opts_.coin + "/" + module + ".log"));
}

bool ServerFixture::WaitStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  // Each try rereads the whole file, so text written before the call also matches.
  return Poll([&] { return RawStderr().find(text) != std::string::npos; }, timeout);
}

bool ServerFixture::WaitLog(const std::string& module, std::string_view text,
                            std::chrono::milliseconds timeout) const {
  return Poll([&] { return ModuleLog(module).find(text) != std::string::npos; }, timeout);
}

bool ServerFixture::WaitSubscribed(std::chrono::milliseconds timeout) {
  // A subscription arrives as byte 1 followed by the topic, for coin "nexa" \x01jobnexa.
  // Unsubscriptions start with byte 0 and, like other topics, are read and dropped.
  const std::string want = std::string(1, '\x01') + "job" + opts_.coin;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    zmq_pollitem_t item{job_pub_, 0, ZMQ_POLLIN, 0};
    // Waits in slices of 100 ms, so the call can overrun its timeout by about that much.
    if (zmq_poll(&item, 1, 100) <= 0) continue;
    char buf[256];
    int n = zmq_recv(job_pub_, buf, sizeof buf, ZMQ_DONTWAIT);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == want) return true;
  }
  return false;
}

bool ServerFixture::Publish(const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    // Every part but the last carries SNDMORE, which joins them into one message; of three parts,
    // the first two have it. A publisher drops messages that have no subscriber, hence the need
    // for WaitSubscribed beforehand.
    int flags = i + 1 < parts.size() ? ZMQ_SNDMORE : 0;
    if (zmq_send(job_pub_, parts[i].data(), parts[i].size(), flags) < 0) return false;
  }
  return true;
}

std::vector<std::string> ServerFixture::ReceiveBlock(std::chrono::milliseconds timeout) {
  std::vector<std::string> parts;
  zmq_pollitem_t item{blk_sub_, 0, ZMQ_POLLIN, 0};
  // The timeout covers only the first part: ZeroMQ delivers a multi-part message whole, so the
  // remaining parts are ready once one is.
  if (zmq_poll(&item, 1, static_cast<long>(timeout.count())) <= 0) return parts;
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, blk_sub_, 0) < 0) {
      zmq_msg_close(&m);
      break;
    }
    parts.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
    bool more = zmq_msg_more(&m);
    zmq_msg_close(&m);
    if (!more) break;
  }
  return parts;
}

std::string ServerFixture::MysqlArgs() const {
  // The password follows -p without a space, because the client would take a separate word as the
  // database name.
  return "mysql --batch --skip-column-names -h " + Quote(opts_.mysql_host) + " -P " +
         std::to_string(opts_.mysql_port) + " -u " + Quote(opts_.mysql_user) + " -p" +
         Quote(opts_.mysql_password);
}

std::vector<std::string> ServerFixture::Sql(const std::string& database,
                                            const std::string& statement) const {
  std::string out;
  std::string cmd = MysqlArgs();
  // Without a database the client selects none, as needed to create and drop the databases
  // themselves.
  if (!database.empty()) cmd.append(" ").append(Quote(database));
  // Standard error is merged into the output so that the failure message shows what the client
  // reported. A failure is recorded without ending the test, and the output is still returned as
  // rows.
  cmd.append(" -e ").append(Quote(statement)).append(" 2>&1");
  int rc = Shell(cmd, &out);
  if (rc != 0) ADD_FAILURE() << "mysql failed (" << rc << "): " << statement << "\n" << out;
  std::vector<std::string> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

}  // namespace testenv
