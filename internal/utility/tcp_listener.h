// TcpListener: a listening TCP socket.
//
// Close() shuts the socket down so that an Accept blocked in another
// thread returns with an error; the descriptor is released by the
// destructor only.
//
// Thread-safety: Accept is for one thread; Close() may be called from any
// thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/utility/tcp_conn.h"

namespace utility {

class TcpListener {
 public:
  // Listens on "host:port" (an empty host: every address; the port in
  // decimal, 0: any free port). Nothing with *err set on failure, also for
  // a port that is not a number 0-65535.
  [[nodiscard]] static std::shared_ptr<TcpListener> Listen(const std::string& addr,
                                                           std::string* err);

  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection, or nothing with *err set (also after Close()).
  [[nodiscard]] std::shared_ptr<TcpConn> Accept(std::string* err);
  // Idempotent.
  void Close();
  [[nodiscard]] bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The bound port.
  [[nodiscard]] int Port() const;

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace utility
