// Ring: a double-ended sequence in one block, for short lists that gain at
// one end and lose at the other, one per connection (a miner's jobs).
//
// Unlike std::deque it holds nothing while empty and, when nearly empty,
// one block of a few elements instead of a map and a 512-byte node. The
// first element gets a block of its own size (most rings hold one for
// long); the second a block of kFirstGrowth, so the next few pushes move
// nothing; from there the block doubles when full. It halves when three
// quarters are unused (not below kFirstGrowth until it is empty), so the
// ends cost O(1) amortized; erase in the middle moves the shorter side.
//
// Index 0 is the front. Thread-safety: none; guard it as a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>

namespace utility {

template <typename T>
class Ring {
 public:
  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;
    using Owner = std::conditional_t<Const, const Ring, Ring>;

    Iter() = default;
    Iter(Owner* r, size_t i) : r_(r), i_(i) {}
    reference operator*() const { return (*r_)[i_]; }
    pointer operator->() const { return &(*r_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++i_;
      return t;
    }
    bool operator==(const Iter& o) const { return r_ == o.r_ && i_ == o.i_; }

   private:
    Owner* r_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  Ring() = default;
  ~Ring() { Reset(); }
  Ring(Ring&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  Ring& operator=(Ring&& o) noexcept {
    if (this != &o) {
      Reset();
      buf_ = std::exchange(o.buf_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Elements the block holds without growing.
  [[nodiscard]] size_t capacity() const { return cap_; }

  T& operator[](size_t i) { return buf_[Slot(i)]; }
  const T& operator[](size_t i) const { return buf_[Slot(i)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  static constexpr size_t kFirstGrowth = 8;

  void push_front(T v) {
    if (size_ == cap_) Reallocate(Grown());
    head_ = (head_ + cap_ - 1) & (cap_ - 1);
    std::construct_at(buf_ + head_, std::move(v));
    ++size_;
  }
  void push_back(T v) {
    if (size_ == cap_) Reallocate(Grown());
    std::construct_at(buf_ + Slot(size_), std::move(v));
    ++size_;
  }
  void pop_front() {
    std::destroy_at(buf_ + head_);
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    MaybeShrink();
  }
  void pop_back() {
    std::destroy_at(buf_ + Slot(size_ - 1));
    --size_;
    MaybeShrink();
  }
  // Removes element i, keeping the order of the rest.
  void erase(size_t i) {
    if (i < size_ / 2) {
      for (size_t k = i; k > 0; --k) (*this)[k] = std::move((*this)[k - 1]);
      pop_front();
    } else {
      for (size_t k = i; k + 1 < size_; ++k) (*this)[k] = std::move((*this)[k + 1]);
      pop_back();
    }
  }
  // Keeps the first n elements (n <= size()).
  void truncate(size_t n) {
    if (size_ <= n) return;
    while (size_ > n) {
      std::destroy_at(buf_ + Slot(size_ - 1));
      --size_;
    }
    MaybeShrink();
  }
  void clear() { truncate(0); }

 private:
  size_t Slot(size_t i) const { return (head_ + i) & (cap_ - 1); }

  size_t Grown() const { return cap_ == 0 ? 1 : cap_ == 1 ? kFirstGrowth : size_t{cap_} * 2; }

  // Halves the block while three quarters of it are unused, down to
  // kFirstGrowth (a ring that has held two holds a few more); an empty
  // ring frees it.
  void MaybeShrink() {
    if (size_ == 0) {
      Reset();
      return;
    }
    size_t cap = cap_;
    while (cap > kFirstGrowth && size_ <= cap / 4) cap /= 2;
    if (cap != cap_) Reallocate(cap);
  }

  // Moves the elements, in order, into a new block of cap (a power of two,
  // at least size_).
  void Reallocate(size_t cap) {
    std::allocator<T> a;
    T* nb = a.allocate(cap);
    for (size_t i = 0; i < size_; ++i) {
      T& from = (*this)[i];
      std::construct_at(nb + i, std::move(from));
      std::destroy_at(&from);
    }
    if (buf_ != nullptr) a.deallocate(buf_, cap_);
    buf_ = nb;
    cap_ = static_cast<uint32_t>(cap);
    head_ = 0;
  }

  void Reset() {
    for (size_t i = 0; i < size_; ++i) std::destroy_at(&(*this)[i]);
    if (buf_ != nullptr) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = nullptr;
    cap_ = head_ = size_ = 0;
  }

  // Thousands of connections hold rings: 32-bit counts keep one at 24
  // bytes.
  T* buf_ = nullptr;
  uint32_t cap_ = 0;  // zero or a power of two
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

}  // namespace utility
