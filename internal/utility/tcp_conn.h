// TcpConn: one accepted TCP connection, owning its file descriptor and the
// output it could not send yet.
//
// Close() shuts the connection down in both directions so that a reader or
// writer blocked in another thread returns at once. Release() also closes
// the descriptor, once no call on it is in progress; every use of the
// descriptor holds a shared lock on it, so a number that the system hands
// out again after Release() is never touched through this object. A
// record that outlives its connection therefore holds no descriptor.
//
// Writes never wait. What the socket does not take at once waits in this
// connection's own buffer (one mapping, see SendBuffer), in order, and the
// SendDrainer sends it as the socket drains; a line is never sent in part
// followed by another. The buffer exists only while bytes wait. A write
// fails, and closes the connection, when the bytes waiting would pass
// kMaxWaitingBytes (a line is always taken when nothing waits, so one line
// longer than the bound does not close a miner by itself) or the drainer's
// budget for all connections, or when no memory can be had for them; the
// drainer closes a connection whose oldest waiting line has waited past
// its time limit. send_close() then tells which of the four it was. The
// descriptor itself stays blocking for the reader.
//
// Made with std::make_shared: the drainer holds a reference while output
// waits.
//
// Thread-safety: Close(), Release(), closed(), send_close() and fd() may be
// called from any thread at any time. Read is for one reader thread;
// writers serialise among themselves (the miner's send lock) but may run
// beside the reader and the drainer. Locks, outermost first: the caller's
// send lock, out_lock_, then fd_lock_ (shared) or the drainer's registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/utility/mutex.h"
#include "internal/utility/ring.h"
#include "internal/utility/send_buffer.h"

namespace utility {

class SendDrainer;

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  // drainer: where output that must wait goes; null for the process's.
  TcpConn(int fd, std::string remote_addr, SendDrainer* drainer = nullptr);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // The bytes one connection may hold waiting: at least two of the
  // longest lines a job gives.
  static constexpr size_t kMaxWaitingBytes = size_t{4} << 20;

  // The errors of a write refused by the bounds.
  static constexpr std::string_view kSendBufferFull = "send buffer full";
  static constexpr std::string_view kSendBudgetFull = "process send buffers full";
  static constexpr std::string_view kSendNoMemory = "no memory for the send buffer";

  // Why the send side closed the connection.
  enum class SendClose : uint8_t {
    kNone,          // open, or closed for another reason
    kMinerBound,    // its waiting bytes would have passed kMaxWaitingBytes
    kProcessBound,  // all connections' waiting bytes would have passed the budget
    kTimedOut,      // its oldest waiting line waited past the time limit
    kNoMemory,      // no memory could be had for its waiting bytes
  };

  // Sends data now as far as the socket takes it and queues the rest
  // behind what already waits; never waits. False with *err set when the
  // bounds refuse it or no memory is left for it (kSendBufferFull,
  // kSendBudgetFull, kSendNoMemory; the connection is then closed), when
  // the socket fails, or after Close(); some bytes may then have been
  // sent, so the caller must not go on using the stream. Never raises
  // SIGPIPE.
  [[nodiscard]] bool WriteAll(std::string_view data, std::string* err = nullptr)
      LOCKS_EXCLUDED(out_lock_);
  // Reads at most n bytes: the count, 0 at end of stream or after Close(),
  // -1 on an error (errno set).
  [[nodiscard]] ssize_t Read(char* buf, size_t n);
  // Drops the waiting output. Idempotent; waits for no call in progress.
  void Close() LOCKS_EXCLUDED(out_lock_);
  // Close(), then closes the descriptor after the calls in progress on it
  // have returned (Close() makes them return at once). Idempotent.
  void Release() LOCKS_EXCLUDED(out_lock_);
  [[nodiscard]] bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Set before closed() turns true.
  [[nodiscard]] SendClose send_close() const { return send_close_.load(std::memory_order_acquire); }
  // The bytes waiting now.
  [[nodiscard]] size_t waiting_bytes() const LOCKS_EXCLUDED(out_lock_);
  // The peer as "host:port" ("[v6]:port" for IPv6).
  [[nodiscard]] const std::string& RemoteAddr() const { return remote_; }
  // -1 after Release().
  [[nodiscard]] int fd() const {
    ReaderLock lk(&fd_lock_);
    return fd_;
  }

 private:
  friend class SendDrainer;

  // The lines queued within one tick of the drainer: where the last of
  // them ends (counted from where the waiting began) and when it came.
  // Timed by the last, so no line is taken for older than it is.
  struct Mark {
    uint64_t end = 0;
    std::chrono::steady_clock::time_point at;
  };

  // For the drainer: sends what waits as far as the socket takes it; an
  // emptied queue leaves the drainer.
  void SendWaiting() LOCKS_EXCLUDED(out_lock_);
  // For the drainer: closes the connection when its oldest waiting line
  // was queued before cutoff.
  void CloseIfWaitingSince(std::chrono::steady_clock::time_point cutoff) LOCKS_EXCLUDED(out_lock_);

  bool Queue(std::string_view rest, std::string* err) EXCLUSIVE_LOCKS_REQUIRED(out_lock_);
  // Notes that bytes queued now end at end: false when no memory is left.
  bool AddMark(uint64_t end) EXCLUSIVE_LOCKS_REQUIRED(out_lock_);
  // Refuses a write: closes for why and sets *err.
  bool Refuse(SendClose why, std::string_view text, std::string* err)
      EXCLUSIVE_LOCKS_REQUIRED(out_lock_);
  // Sends from data without waiting: false on a socket error (errno set),
  // else *sent is what the socket took.
  bool SendSome(std::string_view data, size_t* sent);
  void CloseLocked(SendClose why) EXCLUSIVE_LOCKS_REQUIRED(out_lock_);
  void DropOutput() EXCLUSIVE_LOCKS_REQUIRED(out_lock_);

  mutable SharedMutex fd_lock_;  // shared: a call on fd_; exclusive: its close
  int fd_ GUARDED_BY(fd_lock_);
  const std::string remote_;
  SendDrainer* const drainer_;
  mutable Mutex out_lock_ ACQUIRED_BEFORE(fd_lock_);
  // All four empty or zero while nothing waits.
  SendBuffer out_ GUARDED_BY(out_lock_);
  Ring<Mark> marks_ GUARDED_BY(out_lock_);
  uint64_t gone_ GUARDED_BY(out_lock_) = 0;   // bytes sent since the waiting began
  uint64_t out_id_ GUARDED_BY(out_lock_) = 0;  // the drainer's registration
  std::atomic<bool> closed_{false};
  std::atomic<SendClose> send_close_{SendClose::kNone};
};

}  // namespace utility
