// A redis-server of a test's own on a free port of 127.0.0.1, for tests that
// stop, stall or restart Redis (the shared service must stay up for the
// other suites). No persistence; the process is ended by Stop or the
// destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace testenv {

class PrivateRedis {
 public:
  // extra: further redis-server arguments, e.g. {"--requirepass", "pw"}.
  explicit PrivateRedis(std::vector<std::string> extra = {});
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Starts the server (on the same port every time) and waits until it
  // accepts connections. False when it did not come up within 10 s.
  bool Start();
  // Ends the server and waits for it; idempotent.
  void Stop();
  // SIGSTOP / SIGCONT: the server keeps its socket but answers nothing.
  void Pause();
  void Resume();

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::string> extra_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testenv
