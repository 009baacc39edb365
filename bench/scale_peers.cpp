/*
 * Provides the peer processes of the benchmark, each driven by text commands on stdin and
 * answering in lines on stdout. The Holder keeps many loopback connections open from one epoll
 * loop, times when marked notify lines reach them, and generates share load. The floor runs do
 * comparable work with bare means: one thread writing a line to all sockets, one thread per
 * connection, or plain Redis and MySQL calls per row. A peer prints its port or readiness first,
 * and the driver has to wait for that before sending commands.
 */
#include "bench/scale_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/server/listener.h"
#include "tests/support/testenv.h"

namespace scalebench {

// The monotonic clock is shared by all processes of the host, so a time taken here can be compared
// with one taken in another process, and clock adjustments cannot make an interval jump.
int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void RaiseFileLimit() {
  std::string err;
  if (!server::RaiseOpenFileLimit(&err)) std::fprintf(stderr, "RLIMIT_NOFILE: %s\n", err.c_str());
}

namespace {

void Answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Stdout into a pipe is fully buffered; without the flush a driver waiting for this line would
  // hang.
  std::fflush(stdout);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer that has closed
// into a false return instead of a SIGPIPE that would end the process. The sockets used here are
// blocking, so a full send buffer makes the caller wait.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The text after key up to the next '"' ("" when absent).
std::string After(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  size_t end = line.find('"', at);
  return end == std::string_view::npos ? "" : std::string(line.substr(at, end - at));
}

// State of one held connection. Its index in conns_ is also its epoll tag and the number in its
// worker name, so entries must keep their positions.
struct HeldConn {
  int fd = -1;
  std::string partial;
  std::string job_id;
  bool authorized = false;
  bool notified = false;
  bool marked = false;     // got the marked notify of the current round
  bool in_flight = false;  // a share awaits its answer
  // Goes up before each share and is not reset between phases, so a later "shares" command does
  // not repeat earlier nonces.
  uint64_t nonce = 0;
};

// Runs on a single thread, so no member needs a lock: lines are handled only inside Poll, and a
// command that waits for something does so by calling Poll itself. Commands arriving meanwhile
// collect in in_ and run afterwards.
class Holder {
 public:
  Holder(int port, int n, std::string coin, std::string mode)
      : port_(port), n_(n), coin_(std::move(coin)), mode_(std::move(mode)) {}

  int Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    AddFd(STDIN_FILENO, -1);
    if (!OpenAll()) return 1;
    Answer("ready " + std::to_string(Ready()));
    std::string cmd;
    for (;;) {
      Poll(200);
      while (NextCommand(cmd)) {
        if (cmd == "quit") return 0;
        if (cmd.rfind("fan ", 0) == 0) Fan(cmd.substr(4));
        if (cmd == "wave") Wave();
        if (cmd.rfind("shares ", 0) == 0) Shares(std::atoi(cmd.c_str() + 7));
      }
      // Tested after the queue is empty, so complete commands that came before the end of input
      // still run.
      if (stdin_closed_) return 0;
    }
  }

 private:
  void AddFd(int fd, int index) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Stdin is registered as -1, which survives the trip through the unsigned field and is
    // negative again in Poll; connections use their index from 0 up.
    ev.data.u64 = static_cast<uint64_t>(static_cast<int64_t>(index));
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  // What counts as ready depends on the mode: "server" needs the authorize answer and a first job,
  // "auth" the answer alone, and for other modes being connected is enough.
  bool Done(const HeldConn& c) const {
    if (mode_ == "server") return c.authorized && c.notified;
    if (mode_ == "auth") return c.authorized;
    return true;
  }
  int Ready() const {
    int k = 0;
    for (const HeldConn& c : conns_) k += Done(c) ? 1 : 0;
    return k;
  }

  // Connects in batches and lets each batch be served before the next, so
  // the server's accept backlog never overflows into SYN retries.
  bool OpenAll() {
    const int batch = 200;
    for (int i = 0; i < n_; i++) {
      int fd = ConnectLoopback(port_);
      if (fd < 0) {
        std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
        return false;
      }
      // Growing conns_ moves its elements. That is harmless here because Poll, whose handlers hold
      // references into it, runs only between two insertions.
      conns_.push_back(HeldConn{});
      conns_.back().fd = fd;
      AddFd(fd, i);
      if (mode_ != "bare") {
        SendAll(fd, "{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"usr" +
                        std::to_string(i) + ".r\",\"x\"]}\n");
      }
      // Waits after each full batch and after the last connection: with n_ = 450 that is after
      // 200, 400 and 450. Each wait has its own limit of 120 seconds.
      if ((i + 1) % batch == 0 || i + 1 == n_) {
        int64_t until = NowNs() + 120 * 1000000000LL;
        while (Ready() < i + 1 && NowNs() < until) Poll(50);
        if (Ready() < i + 1) {
          std::fprintf(stderr, "only %d of %d ready\n", Ready(), i + 1);
          for (const HeldConn& c : conns_) {
            if (!Done(c)) {
              std::fprintf(stderr, "  fd %d: authorized %d notified %d, pending \"%s\"\n", c.fd,
                           c.authorized, c.notified, c.partial.c_str());
            }
          }
          return false;
        }
      }
    }
    return true;
  }

  void Fan(const std::string& marker) {
    // All counters and marks are reset before "armed" is printed, since the driver may publish the
    // marked job as soon as it reads that answer.
    marker_ = marker;
    marked_ = 0;
    pings_ = 0;
    last_ns_ = 0;
    for (HeldConn& c : conns_) c.marked = false;
    Answer("armed");
    int64_t until = NowNs() + 60 * 1000000000LL;
    // Once the lines flow, read them in batches every half millisecond, as
    // a remote rig's host would see them: a holder that sleeps in epoll
    // between two lines makes each send wake it on another CPU (about 5 us
    // in this guest), a cost that appears only while the holder keeps pace
    // with the sender, so a slower sender paid it and a faster one not.
    while (marked_ < static_cast<int>(conns_.size()) && NowNs() < until) {
      Poll(20);
      if (marked_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // The fields are the read time of the last marked line, the connections that got it, the
    // line's size in bytes and the pings seen. After a timeout the count is below the number of
    // connections.
    Answer("done " + std::to_string(last_ns_) + " " + std::to_string(marked_) + " " +
           std::to_string(line_bytes_) + " " + std::to_string(pings_));
    // An empty marker stops OnLine from counting notifies outside a round.
    marker_.clear();
  }

  // Returns as soon as the server's next keepalive wave reaches the
  // holder, so that a job published right then meets the whole wave.
  void Wave() {
    pings_ = 0;
    const int64_t until = NowNs() + 30 * 1000000000LL;
    while (pings_ == 0 && NowNs() < until) Poll(1);
    Answer(pings_ > 0 ? "wave 1" : "wave 0");
  }

  // Keeps at most one share outstanding per connection: the loop below sends the first, and OnLine
  // sends the next whenever an answer arrives. The rate therefore follows the speed of the server.
  void Shares(int seconds) {
    acks_ = errors_ = 0;
    sharing_ = true;
    for (size_t i = 0; i < conns_.size(); i++) Submit(conns_[i], i);
    int64_t until = NowNs() + static_cast<int64_t>(seconds) * 1000000000LL;
    while (NowNs() < until) Poll(20);
    // Must be cleared before the drain, or OnLine would answer each result with a new share and
    // busy() would stay true. Answers that arrive during the drain still count.
    sharing_ = false;
    // Let the shares in flight come back so the next phase starts quiet.
    int64_t drain = NowNs() + 10 * 1000000000LL;
    auto busy = [&] {
      for (const HeldConn& c : conns_)
        if (c.in_flight) return true;
      return false;
    };
    while (busy() && NowNs() < drain) Poll(20);
    Answer("shares " + std::to_string(acks_) + " " + std::to_string(errors_));
  }

  void Submit(HeldConn& c, size_t i) {
    // Two 16-digit hex numbers and the terminating NUL. The upper half is the connection, the
    // lower its counter, so connections never share a nonce: the first share of connection 2 ends
    // its halves in 2 and 1.
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%016llx%016llx", static_cast<unsigned long long>(i),
                  static_cast<unsigned long long>(++c.nonce));
    // A failed send leaves in_flight false, so the drain does not wait for an answer that cannot
    // come.
    c.in_flight = SendAll(c.fd, "{\"id\":7,\"method\":\"mining.submit\",\"params\":{\"worker\":\"usr" +
                                    std::to_string(i) + ".r\",\"jobId\":\"" + c.job_id +
                                    "\",\"nonce\":\"" + nonce + "\"}}\n");
  }

  // Sorts lines by substring instead of parsing JSON, which keeps the holder's own cost low. The
  // ids are those this class sends: 1 for authorize, 7 for a share.
  void OnLine(HeldConn& c, size_t i, std::string_view line) {
    if (line.find("\"mining.notify\"") != std::string_view::npos) {
      c.notified = true;
      // Each notify replaces the job id, so the next share is for the newest job. With the
      // "params" key, a line containing "params":["42", gives 42.
      c.job_id = After(line, coin_ == "alph" ? "\"jobId\":\"" : "\"params\":[\"");
      // The marked flag counts a connection once even if the marker reaches it again, so marked_
      // cannot exceed the number of connections.
      if (!marker_.empty() && !c.marked && line.find(marker_) != std::string_view::npos) {
        c.marked = true;
        ++marked_;
        last_ns_ = NowNs();
        // Includes the newline, as does the byte count of RunFloorSend's "send" command, so this
        // figure can be used there unchanged.
        line_bytes_ = line.size();
      }
      return;
    }
    if (line.find("\"mining.ping\"") != std::string_view::npos) {
      ++pings_;
      SendAll(c.fd, "{\"id\":0,\"result\":\"pong\"}\n");
      return;
    }
    // Both endings are tested so that an id such as 70 does not match.
    if (line.find("\"id\":7,") != std::string_view::npos ||
        line.find("\"id\":7}") != std::string_view::npos) {
      c.in_flight = false;
      if (line.find("\"result\":true") != std::string_view::npos) {
        ++acks_;
      } else {
        ++errors_;
      }
      if (sharing_) Submit(c, i);
      return;
    }
    // A byte-for-byte comparison, newline included. FloorThread sends exactly this text; a change
    // in key order or spacing would leave the connection unready.
    if (line == "{\"result\":true,\"id\":1,\"error\":null}\n") c.authorized = true;
  }

  void ReadConn(size_t i) {
    HeldConn& c = conns_[i];
    char buf[65536];
    for (;;) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) {
        // The peer has closed. Epoll is level-triggered here and would report the descriptor on
        // every wait if it stayed registered.
        if (r == 0) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
          ++closed_;
        }
        return;
      }
      c.partial.append(buf, static_cast<size_t>(r));
      size_t start = 0;
      // Hands over each complete line and keeps the rest: "a\nb\nc" yields two lines and leaves
      // "c" for the next read. The views point into partial, so it may be trimmed only after the
      // loop.
      for (size_t nl; (nl = c.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        OnLine(c, i, std::string_view(c.partial).substr(start, nl + 1 - start));
      }
      c.partial.erase(0, start);
      // A short read means the socket was drained for now, which saves a further recv; data
      // arriving later triggers epoll again.
      if (static_cast<size_t>(r) < sizeof buf) return;
    }
  }

  void Poll(int timeout_ms) {
    // At most 512 events are taken per call; further ready descriptors are reported by the next
    // one.
    epoll_event evs[512];
    int k = ::epoll_wait(ep_, evs, 512, timeout_ms);
    for (int j = 0; j < k; j++) {
      int64_t idx = static_cast<int64_t>(evs[j].data.u64);
      if (idx < 0) {
        ReadStdin();
      } else {
        ReadConn(static_cast<size_t>(idx));
      }
    }
  }

  void ReadStdin() {
    char buf[4096];
    // Reads once per event, because stdin may be blocking and a second read could stall the whole
    // loop.
    ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r <= 0) {
      stdin_closed_ = true;
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
      return;
    }
    in_.append(buf, static_cast<size_t>(r));
  }

  // Takes the oldest complete line out of in_, without its newline. An unfinished line stays until
  // the rest arrives.
  bool NextCommand(std::string& cmd) {
    size_t nl = in_.find('\n');
    if (nl == std::string::npos) return false;
    cmd = in_.substr(0, nl);
    in_.erase(0, nl + 1);
    return true;
  }

  const int port_;
  const int n_;
  const std::string coin_;
  const std::string mode_;
  int ep_ = -1;
  std::vector<HeldConn> conns_;
  std::string in_;
  bool stdin_closed_ = false;
  std::string marker_;
  int marked_ = 0;
  int pings_ = 0;  // keepalive pings answered during a fan-out round
  int64_t last_ns_ = 0;
  size_t line_bytes_ = 0;
  bool sharing_ = false;
  long acks_ = 0;
  long errors_ = 0;
  int closed_ = 0;
};

// Blocks for the next line and strips its line ending. False at end of input, which ends the floor
// loops just as "quit" does.
bool ReadCommand(std::string& cmd) {
  char buf[256];
  if (!std::fgets(buf, sizeof buf, stdin)) return false;
  cmd = buf;
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  return true;
}

// Serves one connection and owns its descriptor, which travels inside the pointer argument, so
// there is nothing to allocate or free.
void* FloorThread(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char buf[512];
  size_t have = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
    if (std::memchr(buf, '\n', have) != nullptr) {
      static const char kReply[] = "{\"result\":true,\"id\":1,\"error\":null}\n";
      SendAll(fd, std::string_view(kReply, sizeof kReply - 1));
      have = 0;
    }
    // A full buffer without a newline is dropped; otherwise the next recv would ask for zero
    // bytes, return 0 and look like a closed connection.
    if (have == sizeof buf) have = 0;
  }
  ::close(fd);
  return nullptr;
}

// Blocks in recv on its connection and discards what comes, as the server's
// connection thread waits on an idle miner. The descriptor stays open: the
// sending thread owns it.
void* DrainThread(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char buf[512];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  return nullptr;
}

// Passes lengths with the pointers, so values may contain spaces or quotes without escaping. The
// pointers refer to args, which outlives the call; the caller frees the reply.
redisReply* Redis(redisContext* rc, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return static_cast<redisReply*>(
      redisCommandArgv(rc, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

}  // namespace

int RunHolder(int port, int n, const std::string& coin, const std::string& mode) {
  // Has to come before the connections are opened, as each one takes a descriptor.
  RaiseFileLimit();
  Holder h(port, n, coin, mode);
  return h.Run();
}

// Announces its port, accepts n connections, then reports "ready". Each "send <marker> <bytes>"
// writes one notify line to the connections in order from this single thread. With readers set, a
// thread per connection also sits in recv.
int RunFloorSend(int n, bool readers) {
  RaiseFileLimit();
  int port = 0;
  int lfd = testenv::ListenLoopback(4096, &port);
  if (lfd < 0) return 1;
  Answer("port " + std::to_string(port));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With a thread per connection the stacks add up: at 256 KiB, 1000 of them reserve 250 MiB of
  // address space.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  std::vector<int> fds;
  while (static_cast<int>(fds.size()) < n) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 1;
    // Turns off Nagle's algorithm, so a small line leaves at once even while earlier data is
    // unacknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds.push_back(fd);
    pthread_t t;
    if (readers &&
        pthread_create(&t, &attr, DrainThread, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0)
      return 1;
  }
  pthread_attr_destroy(&attr);
  Answer("ready");
  std::string cmd;
  while (ReadCommand(cmd)) {
    if (cmd == "quit") break;
    if (cmd.rfind("send ", 0) != 0) continue;
    // For "send m7 400" the marker is "m7" and the number is read from offset 7, where strtoul
    // skips the space. Without a size the result is 0 and no padding is added.
    std::string marker = cmd.substr(5, cmd.find(' ', 5) - 5);
    size_t bytes = std::strtoul(cmd.c_str() + 5 + marker.size(), nullptr, 10);
    std::string line = "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"" + marker + "\"";
    const std::string tail = "]}\n";
    // Pads with spaces, which JSON allows between tokens. For "m7" and 400 the head is 50 bytes
    // and the tail 3, so 347 spaces are added. A size below the natural length leaves the line as
    // it is.
    if (line.size() + tail.size() < bytes) line.append(bytes - line.size() - tail.size(), ' ');
    line += tail;
    for (int fd : fds) SendAll(fd, line);
    Answer("sent");
  }
  return 0;
}

// Gives each of the n connections its own FloorThread, while the main thread only waits for "quit"
// or the end of input. Returning from here lets the process exit and takes the detached threads
// with it.
int RunFloorThreads(int n) {
  RaiseFileLimit();
  int port = 0;
  int lfd = testenv::ListenLoopback(4096, &port);
  if (lfd < 0) return 1;
  Answer("port " + std::to_string(port));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < n; i++) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 1;
    pthread_t t;
    if (pthread_create(&t, &attr, FloorThread, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0)
      return 1;
  }
  Answer("ready");
  std::string cmd;
  while (ReadCommand(cmd) && cmd != "quit") {
  }
  return 0;
}

// Measures the CPU time this client process spends per row on a fixed set of Redis and MySQL
// calls. The work of the database servers is not in the figure, since getrusage covers only the
// calling process.
int RunFloorDb(int rows) {
  const std::string rhost = testenv::Env("POOL_REDIS_HOST", "127.0.0.1");
  const int rport = std::atoi(testenv::Env("POOL_REDIS_PORT", "16379").c_str());
  redisContext* rc = redisConnect(rhost.c_str(), rport);
  if (rc == nullptr || rc->err) {
    std::fprintf(stderr, "redis connect failed\n");
    return 1;
  }
  MYSQL* m = mysql_init(nullptr);
  // Forces TCP, because the client library would otherwise use a Unix socket for a host named
  // "localhost".
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  // The process id keeps runs on the same host from colliding on one database.
  const std::string db = "floor_" + std::to_string(::getpid());
  if (!mysql_real_connect(m, testenv::Env("POOL_MYSQL_HOST", "127.0.0.1").c_str(),
                          testenv::Env("POOL_MYSQL_USER", "pool").c_str(),
                          testenv::Env("POOL_MYSQL_PASSWORD", "").c_str(), nullptr,
                          static_cast<unsigned>(std::atoi(testenv::Env("POOL_MYSQL_PORT", "13306").c_str())),
                          nullptr, 0)) {
    std::fprintf(stderr, "mysql connect failed: %s\n", mysql_error(m));
    return 1;
  }
  mysql_set_character_set(m, "utf8");
  std::string ddl = "CREATE DATABASE " + db;
  if (mysql_query(m, ddl.c_str()) != 0 || mysql_select_db(m, db.c_str()) != 0 ||
      mysql_query(m,
                  "CREATE TABLE rows_floor (id BIGINT AUTO_INCREMENT PRIMARY KEY, height BIGINT, "
                  "hash VARCHAR(128), user VARCHAR(64), miner VARCHAR(64), nonce VARCHAR(64), "
                  "date VARCHAR(32))") != 0) {
    std::fprintf(stderr, "mysql setup failed: %s\n", mysql_error(m));
    return 1;
  }
  const char* sql =
      "INSERT INTO rows_floor (height, hash, user, miner, nonce, date) VALUES (?, ?, ?, ?, ?, ?)";
  const std::string hash(64, 'a'), user = "u1", miner = "r", date = "2026-01-01 00:00:00";
  const std::string key = "pool_nexa_u1_r_0_";
  // The first reading comes after connecting and creating the table, so setup is not charged to
  // the rows.
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  for (int i = 0; i < rows; i++) {
    for (const char* name : {"accepts", "lastsubmit", "diff"}) {
      freeReplyObject(Redis(rc, {"SET", key + name, "12345.5", "EX", "604800"}));
    }
    freeReplyObject(Redis(rc, {"RPUSH", "mhs_nexa_u1_r_0_shares",
                               "{\"Tt\":\"2026-01-01T00:00:00Z\",\"diff\":1}"}));
    freeReplyObject(Redis(rc, {"EXPIRE", "mhs_nexa_u1_r_0_shares", "604800"}));
    mysql_ping(m);
    // The statement is prepared and closed anew for each row, so that cost is part of the figure.
    MYSQL_STMT* st = mysql_stmt_init(m);
    mysql_stmt_prepare(st, sql, std::strlen(sql));
    long long height = i;
    std::string nonce = std::to_string(i);
    MYSQL_BIND b[6];
    // Zeroed because unset fields are read too: a null is_null pointer, for one, means the value
    // is not NULL.
    std::memset(b, 0, sizeof b);
    b[0].buffer_type = MYSQL_TYPE_LONGLONG;
    // The bind stores addresses, not values, so height, nonce and lens must stay alive until the
    // execute below.
    b[0].buffer = &height;
    const std::string* texts[] = {&hash, &user, &miner, &nonce, &date};
    unsigned long lens[5];
    for (int k = 0; k < 5; k++) {
      lens[k] = texts[k]->size();
      // Shifted by one since b[0] holds the height; the order of texts has to match the column
      // list in sql.
      b[k + 1].buffer_type = MYSQL_TYPE_STRING;
      b[k + 1].buffer = const_cast<char*>(texts[k]->data());
      b[k + 1].buffer_length = lens[k];
      b[k + 1].length = &lens[k];
    }
    mysql_stmt_bind_param(st, b);
    mysql_stmt_execute(st);
    mysql_stmt_close(st);
  }
  ::getrusage(RUSAGE_SELF, &r1);
  auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000LL; };
  // User plus system time, each as the difference of the two readings.
  int64_t cpu = ns(r1.ru_utime) - ns(r0.ru_utime) + ns(r1.ru_stime) - ns(r0.ru_stime);
  freeReplyObject(Redis(rc, {"DEL", "mhs_nexa_u1_r_0_shares"}));
  std::string drop = "DROP DATABASE " + db;
  mysql_query(m, drop.c_str());
  mysql_close(m);
  redisFree(rc);
  Answer("cpu_ns_per_row " + std::to_string(rows > 0 ? cpu / rows : 0));
  return 0;
}

}  // namespace scalebench
