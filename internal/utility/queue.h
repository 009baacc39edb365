// Bounded multi-producer multi-consumer queue carrying records by value.
//
// Send waits while the queue is full; Receive waits while it is empty.
// After Close, a Receive returns an empty (value-initialised) record at
// once, also for a receiver already waiting, and every Send is refused
// (returns false, the record is dropped). Records still queued at Close are
// discarded. Close is idempotent.
//
// Thread-safe. Objects are normally held by shared_ptr so a task that still
// uses a queue after its owner stopped finds a valid, closed queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "internal/utility/mutex.h"

namespace utility {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks while full. Returns false when the queue is (or becomes) closed.
  [[nodiscard]] bool Send(T value) {
    {
      MutexLock lk(&mu_);
      while (!closed_ && items_.size() >= capacity_) WaitOn(not_full_, senders_waiting_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      if (receivers_waiting_ == 0) return true;
    }
    not_empty_.Signal();
    return true;
  }

  // Never blocks. False when full or closed.
  [[nodiscard]] bool TrySend(T value) {
    {
      MutexLock lk(&mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      if (receivers_waiting_ == 0) return true;
    }
    not_empty_.Signal();
    return true;
  }

  // Blocks while empty. Returns an empty record once the queue is closed.
  [[nodiscard]] T Receive() {
    std::optional<T> v = ReceiveOpt();
    return v ? std::move(*v) : T{};
  }

  // Like Receive, but tells an empty record from a closed queue: nullopt
  // when closed.
  [[nodiscard]] std::optional<T> ReceiveOpt() {
    std::optional<T> v;
    {
      MutexLock lk(&mu_);
      while (!closed_ && items_.empty()) WaitOn(not_empty_, receivers_waiting_);
      if (closed_) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
      if (senders_waiting_ == 0) return v;
    }
    not_full_.Signal();
    return v;
  }

  // Waits at most `timeout`; nullopt on timeout or when closed.
  template <typename Rep, typename Period>
  [[nodiscard]] std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<T> v;
    {
      MutexLock lk(&mu_);
      while (!closed_ && items_.empty()) {
        if (!WaitOnUntil(not_empty_, receivers_waiting_, deadline) && !closed_ && items_.empty())
          return std::nullopt;
      }
      if (closed_) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
      if (senders_waiting_ == 0) return v;
    }
    not_full_.Signal();
    return v;
  }

  void Close() {
    MutexLock lk(&mu_);
    if (closed_) return;
    closed_ = true;
    items_.clear();
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

  [[nodiscard]] bool closed() const {
    MutexLock lk(&mu_);
    return closed_;
  }
  [[nodiscard]] size_t size() const {
    MutexLock lk(&mu_);
    return items_.size();
  }
  [[nodiscard]] size_t capacity() const { return capacity_; }

 private:
  // A side is signalled only while a task waits on it, and after the lock
  // is released, so that the woken task does not at once block on the
  // lock: the waiters are counted.
  void WaitOn(CondVar& cv, int& waiting) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    ++waiting;
    cv.Wait(&mu_);
    --waiting;
  }
  template <typename Deadline>
  bool WaitOnUntil(CondVar& cv, int& waiting, Deadline deadline) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    ++waiting;
    const bool woken = cv.WaitUntil(&mu_, deadline);
    --waiting;
    return woken;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int receivers_waiting_ GUARDED_BY(mu_) = 0;  // tasks in a wait on not_empty_
  int senders_waiting_ GUARDED_BY(mu_) = 0;    // tasks in a wait on not_full_
};

}  // namespace utility
