// TcpConn: one accepted TCP connection, owning its file descriptor.
//
// Close() shuts the connection down in both directions so that a reader or
// writer blocked in another thread returns at once. Release() also closes
// the descriptor, once no call on it is in progress; every use of the
// descriptor holds a shared lock on it, so a number that the system hands
// out again after Release() is never touched through this object. A
// record that outlives its connection therefore holds no descriptor.
//
// Writes never wait: a peer that stops reading cannot hold a writer, nor
// the send lock it holds. The descriptor itself stays blocking for the
// reader.
//
// Thread-safety: Close(), Release(), closed() and fd() may be called from
// any thread at any time. Read is for one reader thread; writers serialise
// among themselves (the miner's send lock) but may run beside the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/utility/mutex.h"

namespace utility {

class TcpConn {
 public:
  TcpConn(int fd, std::string remote_addr);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // The error of a write that the send buffer could not take whole.
  static constexpr std::string_view kSendBufferFull = "send buffer full";

  // Writes every byte now, without waiting. False with *err set when the
  // send buffer cannot take all of data at once (kSendBufferFull), on
  // another failure, or after Close(); some bytes may then have been
  // sent, so the caller must not go on using the stream. Never raises
  // SIGPIPE.
  [[nodiscard]] bool WriteAll(std::string_view data, std::string* err = nullptr);
  // Reads at most n bytes: the count, 0 at end of stream or after Close(),
  // -1 on an error (errno set).
  [[nodiscard]] ssize_t Read(char* buf, size_t n);
  // Idempotent; waits for no call in progress.
  void Close();
  // Close(), then closes the descriptor after the calls in progress on it
  // have returned (Close() makes them return at once). Idempotent.
  void Release();
  [[nodiscard]] bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The peer as "host:port" ("[v6]:port" for IPv6).
  [[nodiscard]] const std::string& RemoteAddr() const { return remote_; }
  // -1 after Release().
  [[nodiscard]] int fd() const {
    ReaderLock lk(&fd_lock_);
    return fd_;
  }

 private:
  mutable SharedMutex fd_lock_;  // shared: a call on fd_; exclusive: its close
  int fd_ GUARDED_BY(fd_lock_);
  const std::string remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace utility
