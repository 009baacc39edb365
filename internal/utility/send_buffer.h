// SendBuffer: the bytes a connection could not send yet, in order, in one
// anonymous mapping of its own, given back to the system whole once
// nothing is left. A connection's waiting output so holds one mapping
// however many lines wait, and its memory leaves with it: heap blocks of
// thousands of connections freed in another order than they came would
// stay in the allocator's heaps.
//
// The mapping starts with room for kFirstMapping bytes, of which only the
// pages written take memory, and doubles when that is not enough. Growing
// may move it, and a move, like every unmap, stops each CPU that runs one
// of the process's threads to flush its TLB: on a loaded virtual machine
// that costs milliseconds, so it must stay rare on the path that writes
// to thousands of miners.
//
// A mapping that the system refuses to unmap (at the process's limit of
// mappings, an unmap inside a merged neighbour needs one more) still gives
// its pages back at once, and its address range is unmapped at a later
// free.
//
// Move-only; not thread-safe (one owner at a time).
#pragma once

#include <cstddef>
#include <string_view>

namespace utility {

class SendBuffer {
 public:
  static constexpr size_t kFirstMapping = size_t{1} << 20;

  SendBuffer() = default;
  ~SendBuffer() { Clear(); }
  SendBuffer(SendBuffer&& o) noexcept;
  SendBuffer& operator=(SendBuffer&& o) noexcept;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  // Adds bytes at the end. False, with the buffer as it was, when no
  // memory could be had for them.
  [[nodiscard]] bool Append(std::string_view bytes);
  // The bytes not taken out yet.
  [[nodiscard]] std::string_view view() const { return {p_ + head_, tail_ - head_}; }
  [[nodiscard]] size_t size() const { return tail_ - head_; }
  [[nodiscard]] bool empty() const { return tail_ == head_; }
  // Takes out the first n bytes (n <= size()); the last of them frees the
  // mapping.
  void Consume(size_t n);
  // Drops every byte and frees the mapping.
  void Clear();
  // The memory mapped now (whole pages); 0 while empty.
  [[nodiscard]] size_t capacity() const { return cap_; }

 private:
  // Makes the mapping cap bytes: false, with it as it was, when refused.
  bool Resize(size_t cap);

  char* p_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;  // first byte not taken out
  size_t tail_ = 0;  // end of the bytes
};

}  // namespace utility
