// A MariaDB server of a test's own: its own data directory, socket and TCP
// port on 127.0.0.1, so a test can stop and start it without disturbing
// the shared server other suites use. One user (user()/password()) with
// every privilege is created at the first start.
//
// Not thread-safe; one owner. The destructor stops the server and removes
// its files.
#pragma once

#include <string>

#include "tests/support/testenv.h"

namespace testenv {

class PrivateMariaDb {
 public:
  PrivateMariaDb();
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // Starts the server (installing the data directory the first time) and
  // waits until it answers over TCP. False with err set on failure.
  bool Start(std::string* err);
  // Stops the server and waits until its process has gone. Idempotent.
  void Stop();
  // Kills the server (SIGKILL, no shutdown) and waits until its process
  // has gone. Idempotent.
  void Kill();
  bool running() const;
  // Stops the process in place (SIGSTOP): connections stay open and hang
  // rather than being refused. Resume continues it (SIGCONT).
  void Pause();
  void Resume();
  // Runs statements as the server's root user over its socket (users,
  // grants); *out (when given) gets the output, tab-separated rows
  // without a header. False with *err set on failure.
  bool RootSql(const std::string& statements, std::string* out, std::string* err) const;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The server's error log (for failure messages).
  std::string ErrorLog() const;

 private:
  int Pid() const;

  TempDir dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_ = "ptest";
  std::string password_ = "ptest-secret-pw";
  bool installed_ = false;
};

}  // namespace testenv
