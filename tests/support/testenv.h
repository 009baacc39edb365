// Test helpers: the local services started by scripts/services.sh (found
// through the POOL_* environment variables), temporary directories, and
// unique names so suites can run in parallel against one Redis and one
// MariaDB without seeing each other's data.
#pragma once

#include <netinet/in.h>

#include <string>

namespace testenv {

struct MysqlEnv {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

struct RedisEnv {
  std::string host;
  int port = 0;
  std::string addr;  // host:port
};

// Fail the current test (ADD_FAILURE) when the variables are missing.
MysqlEnv Mysql();
RedisEnv Redis();

// The value of an environment variable, or def.
std::string Env(const char* name, const std::string& def = "");

// A name unique to this process and call: prefix + pid + counter, letters,
// digits and '_' only (fit for database names and Redis keys).
std::string UniqueName(const std::string& prefix);

// A fresh directory under $TMPDIR (or /tmp), removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// Runs a shell command, returns its exit status (-1 when it could not run)
// and, when out is given, its standard output.
int Shell(const std::string& cmd, std::string* out = nullptr);

// 127.0.0.1:port as a socket address (port 0: any).
sockaddr_in LoopbackAddress(int port);

// A free TCP port on 127.0.0.1 (bound then released), below the kernel's
// range for outgoing connections and not handed out before by this
// process; one of the kernel's choice when none is found there.
int FreePort();

// A listening TCP socket on 127.0.0.1 with a port of the kernel's choice,
// stored in *port; the caller owns the descriptor. -1 on failure.
int ListenLoopback(int backlog, int* port);

}  // namespace testenv
