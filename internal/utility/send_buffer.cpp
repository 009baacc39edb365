#include "internal/utility/send_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/utility/mutex.h"

namespace utility {

namespace {

size_t Pages(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// Address ranges whose unmap the system refused; their pages went back
// already. Retried at each later free. A fixed table: the free path
// allocates nothing, for it runs when memory is short.
class Unmapped {
 public:
  void Add(void* p, size_t len) LOCKS_EXCLUDED(mu_) {
    MutexLock lk(&mu_);
    for (Range& r : ranges_) {
      if (r.p != nullptr) continue;
      r = {p, len};
      count_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Full: the range stays reserved, holding no memory.
  }
  void Retry() LOCKS_EXCLUDED(mu_) {
    if (count_.load(std::memory_order_relaxed) == 0) return;
    MutexLock lk(&mu_);
    for (Range& r : ranges_) {
      if (r.p == nullptr || ::munmap(r.p, r.len) != 0) continue;
      r = {};
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  struct Range {
    void* p = nullptr;
    size_t len = 0;
  };
  Mutex mu_;
  std::array<Range, 256> ranges_ GUARDED_BY(mu_);
  std::atomic<size_t> count_{0};
};

Unmapped& Pending() {
  static Unmapped* u = new Unmapped;  // never destroyed: frees may run at exit
  return *u;
}

void Unmap(void* p, size_t len) {
  if (::munmap(p, len) != 0) {
    // The pages at least go back now.
    (void)::madvise(p, len, MADV_DONTNEED);
    Pending().Add(p, len);
    return;
  }
  Pending().Retry();
}

}  // namespace

SendBuffer::SendBuffer(SendBuffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      cap_(std::exchange(o.cap_, 0)),
      head_(std::exchange(o.head_, 0)),
      tail_(std::exchange(o.tail_, 0)) {}

SendBuffer& SendBuffer::operator=(SendBuffer&& o) noexcept {
  if (this != &o) {
    Clear();
    p_ = std::exchange(o.p_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    head_ = std::exchange(o.head_, 0);
    tail_ = std::exchange(o.tail_, 0);
  }
  return *this;
}

bool SendBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return true;
  const size_t live = size();
  // Moving what waits to the front, once as much has gone, keeps the pages
  // written within twice what waits.
  if (head_ > 0 && (head_ >= live || bytes.size() > cap_ - tail_)) {
    std::memmove(p_, p_ + head_, live);
    head_ = 0;
    tail_ = live;
  }
  if (bytes.size() > cap_ - tail_) {
    if (bytes.size() > SIZE_MAX / 4 - live) return false;
    const size_t need = live + bytes.size();
    if (!Resize(Pages(std::max({need, 2 * cap_, kFirstMapping})))) return false;
  }
  std::memcpy(p_ + tail_, bytes.data(), bytes.size());
  tail_ += bytes.size();
  return true;
}

bool SendBuffer::Resize(size_t cap) {
  void* q = p_ == nullptr
                ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) return false;
  p_ = static_cast<char*>(q);
  cap_ = cap;
  return true;
}

void SendBuffer::Consume(size_t n) {
  head_ += n;
  if (head_ == tail_) Clear();
}

void SendBuffer::Clear() {
  if (p_ != nullptr) Unmap(p_, cap_);
  p_ = nullptr;
  cap_ = head_ = tail_ = 0;
}

}  // namespace utility
