// ShareGate: lets the stop wait for the share checks in progress and
// refuse new ones, so that every share acknowledged has its rows handed to
// the persistence side before the final flush of the block-detail rows.
//
// A connection task enters before it checks a share and leaves once the
// share's rows are queued; the stop closes the gate and later waits for
// those inside. Thread-safety: every member from any task.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/utility/mutex.h"

namespace coin {

class ShareGate {
 public:
  // False once the gate is closed: the share must not be checked (nor
  // answered).
  [[nodiscard]] bool Enter() {
    utility::MutexLock lk(&mu_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    utility::MutexLock lk(&mu_);
    if (--inside_ == 0) left_.SignalAll();
  }
  // Opens the gate again (a new start).
  void Open() {
    utility::MutexLock lk(&mu_);
    closed_ = false;
  }
  // Refuses every share from now on.
  void Close() {
    utility::MutexLock lk(&mu_);
    closed_ = true;
  }
  // Waits up to `wait` for the checks inside to leave. Returns how many
  // are still inside.
  int64_t Drain(std::chrono::milliseconds wait) {
    utility::MutexLock lk(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (inside_ > 0 && left_.WaitUntil(&mu_, deadline)) {
    }
    return inside_;
  }

 private:
  utility::Mutex mu_;
  utility::CondVar left_;
  bool closed_ GUARDED_BY(mu_) = false;
  int64_t inside_ GUARDED_BY(mu_) = 0;
};

}  // namespace coin
