#include "tests/support/testenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace testenv {

std::string Env(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

MysqlEnv Mysql() {
  MysqlEnv m;
  m.host = Env("POOL_MYSQL_HOST");
  m.port = std::atoi(Env("POOL_MYSQL_PORT", "0").c_str());
  m.user = Env("POOL_MYSQL_USER");
  m.password = Env("POOL_MYSQL_PASSWORD");
  if (m.host.empty() || m.port == 0)
    ADD_FAILURE() << "MariaDB not configured: run scripts/services.sh start and source .run/env";
  return m;
}

RedisEnv Redis() {
  RedisEnv r;
  r.host = Env("POOL_REDIS_HOST");
  r.port = std::atoi(Env("POOL_REDIS_PORT", "0").c_str());
  r.addr = r.host + ":" + std::to_string(r.port);
  if (r.host.empty() || r.port == 0)
    ADD_FAILURE() << "Redis not configured: run scripts/services.sh start and source .run/env";
  return r;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

TempDir::TempDir() {
  std::string base = Env("TMPDIR", "/tmp");
  std::string tmpl = base + "/pooltest.XXXXXX";
  char* p = mkdtemp(tmpl.data());
  if (!p) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = p;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream f(File(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int Shell(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string o;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
  int st = pclose(p);
  if (out) *out = o;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

namespace {

// The first port of the kernel's range for the local ends of outgoing
// connections; 32768 when it cannot be read.
int EphemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  return in >> lo && lo > 0 ? lo : 32768;
}

bool Binds(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = LoopbackAddress(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int KernelPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// A port of the kernel's outgoing range can become the local end of any
// connection (a database client's, say) between this choice and the bind
// of the program under test, which then fails; below that range only an
// explicit bind takes a port. So ports are drawn at random from there, each
// handed out once per process, and kept when they bind now.
int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const int from = 10000, to = EphemeralStart();
  std::lock_guard<std::mutex> lk(mu);
  if (to - from >= 1000) {
    std::uniform_int_distribution<int> pick(from, to - 1);
    for (int tries = 0; tries < 200; tries++) {
      const int port = pick(rng);
      if (given.count(port) == 0 && Binds(port)) {
        given.insert(port);
        return port;
      }
    }
  }
  return KernelPort();
}

int ListenLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace testenv
