// PageBuffer: a copy of some bytes in pages of its own, given back to the
// system when the buffer goes. For output that waits on a slow socket:
// thousands of large lines freed in another order than they came would
// otherwise stay in the allocator's heaps after the burst, well past what
// was counted.
//
// Move-only; not thread-safe (one owner at a time).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace utility {

class PageBuffer {
 public:
  PageBuffer() = default;
  // A copy of bytes; empty (ok() false) when no pages could be had.
  explicit PageBuffer(std::string_view bytes) {
    if (bytes.empty()) return;
    const size_t len = MappedFor(bytes.size());
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    std::memcpy(p, bytes.data(), bytes.size());
    p_ = static_cast<char*>(p);
    size_ = bytes.size();
    mapped_ = len;
  }
  ~PageBuffer() {
    if (p_) ::munmap(p_, mapped_);
  }
  PageBuffer(PageBuffer&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(std::exchange(o.mapped_, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(mapped_, o.mapped_);
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  [[nodiscard]] bool ok() const { return p_ != nullptr; }
  [[nodiscard]] std::string_view view() const { return {p_, size_}; }
  // The memory held: whole pages.
  [[nodiscard]] size_t mapped() const { return mapped_; }

  // The memory a copy of n bytes holds.
  [[nodiscard]] static size_t MappedFor(size_t n) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
  }

 private:
  char* p_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace utility
