// SendDrainer: the one thread that sends the output connections could not
// send at once, and the bounds on that output.
//
// A TcpConn whose socket did not take a whole write keeps the rest in its
// own queue and registers here; the drainer waits for the socket to become
// writable (epoll, EPOLLOUT) and then sends what the socket takes, never
// waiting on one connection. When a connection's queue empties it leaves
// the drainer and frees its queue. On a short tick the drainer also closes
// every connection whose oldest waiting line has waited longer than the
// time limit.
//
// The drainer counts the bytes that all its connections hold waiting; a
// connection takes its bytes from that budget before it queues them and
// gives them back as they leave or when it is closed.
//
// Ownership: the process has one (Process()), made at first use and never
// destroyed, since connection tasks may outlive exit. A drainer made for a
// test must outlive the connections that use it.
//
// Locks: mu_ guards the registry alone and is held for no call into a
// connection. A connection registers and leaves with its own output lock
// held, so that lock comes before mu_; the drainer takes a connection's
// output lock only with mu_ released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "internal/utility/mutex.h"

namespace utility {

class TcpConn;

class SendDrainer {
 public:
  struct Limits {
    // A connection whose oldest waiting line is older is closed.
    std::chrono::milliseconds time_limit{10000};
    // The bytes all connections together may hold waiting.
    size_t process_bytes = size_t{512} << 20;
    // How often the waiting times are checked.
    std::chrono::milliseconds tick{100};
  };

  explicit SendDrainer(Limits limits);
  // Stops the thread; no connection may use this drainer any more.
  ~SendDrainer();
  SendDrainer(const SendDrainer&) = delete;
  SendDrainer& operator=(const SendDrainer&) = delete;

  // The process's drainer, with the default limits.
  static SendDrainer& Process();

  const Limits& limits() const { return limits_; }

  // Takes n bytes from the budget: false, taking nothing, when they would
  // pass it.
  [[nodiscard]] bool Take(size_t n);
  void Give(size_t n);
  // Bytes held waiting now, by all connections.
  [[nodiscard]] size_t waiting_bytes() const { return used_.load(std::memory_order_relaxed); }
  // Connections registered now.
  [[nodiscard]] size_t registered() const LOCKS_EXCLUDED(mu_);

  // For TcpConn, with its output lock held. Add watches fd for conn and
  // returns the registration's id, or 0 when epoll refuses it. Remove
  // stops the watch (fd still open) and drops the registration; its caller
  // holds a reference of its own, so the connection outlives the call.
  [[nodiscard]] uint64_t Add(std::shared_ptr<TcpConn> conn, int fd) LOCKS_EXCLUDED(mu_);
  void Remove(uint64_t id, int fd) LOCKS_EXCLUDED(mu_);

 private:
  void Run() LOCKS_EXCLUDED(mu_);
  std::shared_ptr<TcpConn> Find(uint64_t id) const LOCKS_EXCLUDED(mu_);
  void CloseStale() LOCKS_EXCLUDED(mu_);

  const Limits limits_;
  int ep_ = -1;
  int wake_ = -1;  // eventfd: the destructor's stop
  std::atomic<size_t> used_{0};
  std::atomic<bool> stop_{false};
  mutable Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<TcpConn>> conns_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::thread thread_;
};

}  // namespace utility
