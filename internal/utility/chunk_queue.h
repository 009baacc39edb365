// ChunkQueue: a first-in first-out run of records (a fixed header and a
// text) written into chunks of 64 KiB, for a queue that callers append to
// and one thread takes whole.
//
// A record never moves once written, so a burst of appends never copies
// what is already queued (a single growing buffer copies it at every
// doubling and maps fresh pages for the copy). Chunks of a drained queue
// go back to a ChunkPool and are written again, so a steady flow touches no
// new memory once the pool holds its peak. A record larger than a chunk
// gets a block of its own, freed when drained.
//
// Thread-safety: none; the owner guards a queue and the pool it draws on
// together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace utility {

// Chunks given back by drained queues, kept for the next records. Holds
// the most that was ever queued and taken at once; nothing is returned to
// the system before the pool goes.
class ChunkPool {
 public:
  static constexpr size_t kChunkBytes = size_t{64} << 10;

  [[nodiscard]] std::unique_ptr<char[]> Take() {
    if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(kChunkBytes);
    std::unique_ptr<char[]> c = std::move(spare_.back());
    spare_.pop_back();
    return c;
  }
  void Give(std::unique_ptr<char[]> chunk) { spare_.push_back(std::move(chunk)); }
  [[nodiscard]] size_t spare() const { return spare_.size(); }

  // A new chunk whose pages are all mapped already: made ahead of need by
  // the thread that drains, so that appending to it costs a caller no page
  // faults.
  [[nodiscard]] static std::unique_ptr<char[]> NewMapped() {
    auto c = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    std::memset(c.get(), 0, kChunkBytes);
    return c;
  }

 private:
  std::vector<std::unique_ptr<char[]>> spare_;
};

template <typename Header>
class ChunkQueue {
  static_assert(std::is_trivially_copyable_v<Header>, "headers are copied as bytes");

 public:
  ChunkQueue() = default;
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // Appends a record; a new chunk, when one is needed, comes from pool.
  void Push(const Header& header, std::string_view text, ChunkPool& pool) {
    const size_t need = RecordBytes(text.size());
    if (chunks_.empty() || chunks_.back().cap - chunks_.back().used < need) AddChunk(need, pool);
    Chunk& c = chunks_.back();
    char* at = c.mem.get() + c.used;
    const uint64_t size = text.size();
    std::memcpy(at, &header, sizeof(Header));
    std::memcpy(at + kSizeAt, &size, sizeof size);
    if (!text.empty()) std::memcpy(at + kTextAt, text.data(), text.size());
    c.used += need;
    ++count_;
  }

  // f(const Header&, std::string_view text) for every record, oldest
  // first. The texts stay valid until the queue is drained.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Chunk& c : chunks_) {
      for (size_t off = 0; off < c.used;) {
        const char* at = c.mem.get() + off;
        Header h;
        uint64_t size;
        std::memcpy(&h, at, sizeof(Header));
        std::memcpy(&size, at + kSizeAt, sizeof size);
        f(static_cast<const Header&>(h), std::string_view(at + kTextAt, size));
        off += RecordBytes(size);
      }
    }
  }

  [[nodiscard]] size_t size() const { return count_; }
  // Chunks (and oversized blocks) the records take.
  [[nodiscard]] size_t chunks() const { return chunks_.size(); }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  // Chunks in use that DrainTo gives back to the pool.
  [[nodiscard]] size_t pooled_chunks() const {
    size_t n = 0;
    for (const Chunk& c : chunks_) n += c.cap == ChunkPool::kChunkBytes;
    return n;
  }

  // Empties the queue: its chunks go to pool, an oversized block is freed.
  void DrainTo(ChunkPool& pool) {
    for (Chunk& c : chunks_) {
      if (c.cap == ChunkPool::kChunkBytes) pool.Give(std::move(c.mem));
    }
    chunks_.clear();
    count_ = 0;
  }

  void swap(ChunkQueue& o) noexcept {
    chunks_.swap(o.chunks_);
    std::swap(count_, o.count_);
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> mem;
    size_t cap = 0;
    size_t used = 0;
  };

  static constexpr size_t kAlign = 8;
  static constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
  static constexpr size_t kSizeAt = RoundUp(sizeof(Header));
  static constexpr size_t kTextAt = kSizeAt + sizeof(uint64_t);
  static constexpr size_t RecordBytes(size_t text) { return RoundUp(kTextAt + text); }

  void AddChunk(size_t need, ChunkPool& pool) {
    Chunk c;
    if (need > ChunkPool::kChunkBytes) {
      c.mem = std::make_unique_for_overwrite<char[]>(need);
      c.cap = need;
    } else {
      c.mem = pool.Take();
      c.cap = ChunkPool::kChunkBytes;
    }
    chunks_.push_back(std::move(c));
  }

  std::vector<Chunk> chunks_;
  size_t count_ = 0;
};

}  // namespace utility
