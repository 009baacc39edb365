/*
 * Runs redis-server as a child process of the test and steers it with signals. Start spawns it and
 * then polls with PING until something answers. Stop, Pause and Resume act on the stored pid,
 * which is positive from a successful spawn until Stop has reaped the child.
 */
#include "tests/support/private_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/testenv.h"

extern char** environ;

namespace testenv {

namespace {

// True when a PING on 127.0.0.1:port gets an answer.
bool Pings(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = testenv::LoopbackAddress(port);
  // 200000 microseconds, so a server that accepts but does not answer costs 0.2 s per try instead
  // of blocking recv.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    char buf[16] = {0};
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    // Any answer will do: with requirepass the reply is -NOAUTH.
    ok = n >= 1 && (buf[0] == '+' || buf[0] == '-');
  }
  close(fd);
  return ok;
}

}  // namespace

PrivateRedis::PrivateRedis(std::vector<std::string> extra)
    : extra_(std::move(extra)), port_(FreePort()) {}

PrivateRedis::~PrivateRedis() { Stop(); }

bool PrivateRedis::Start() {
  if (pid_ > 0) return true;
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_),
                                   "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                   "--dir", dir_.path(), "--logfile", dir_.File("redis.log")};
  args.insert(args.end(), extra_.begin(), extra_.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn; the
  // null entry ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  pid_ = pid;
  for (int i = 0; i < 200; ++i) {
    if (Pings(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PrivateRedis::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGKILL);
  int st;
  // Reaping leaves no zombie, and once pid_ is -1 a second Stop does nothing and Start can spawn
  // again.
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

void PrivateRedis::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void PrivateRedis::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace testenv
