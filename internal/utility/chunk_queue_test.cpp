#include "internal/utility/chunk_queue.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace utility {
namespace {

struct Head {
  uint32_t n;
  char tag;
};

using Seen = std::vector<std::pair<uint32_t, std::string>>;

Seen Contents(const ChunkQueue<Head>& q) {
  Seen out;
  q.ForEach([&](const Head& h, std::string_view text) { out.emplace_back(h.n, std::string(text)); });
  return out;
}

// Records come back in order and whole, whatever their size: empty, odd
// lengths that leave a chunk's end unused, and one larger than a chunk.
TEST(ChunkQueue, KeepsOrderAndTextsAcrossChunks) {
  ChunkPool pool;
  ChunkQueue<Head> q;
  Seen want;
  for (uint32_t i = 0; i < 3000; i++) {
    std::string text(i % 97, static_cast<char>('a' + i % 26));
    if (i == 1500) text.assign(ChunkPool::kChunkBytes * 2 + 3, 'Z');
    q.Push(Head{i, 'x'}, text, pool);
    want.emplace_back(i, text);
  }
  ASSERT_EQ(q.size(), want.size());
  EXPECT_EQ(Contents(q), want);
}

// A drained queue's chunks hold the next records: the same volume again
// takes no chunk beyond those (had it made one, the pool would hold more
// once drained), and the oversized block is not kept.
TEST(ChunkQueue, DrainedChunksAreWrittenAgain) {
  ChunkPool pool;
  ChunkQueue<Head> q;
  auto fill = [&] {
    for (uint32_t i = 0; i < 2000; i++) q.Push(Head{i, 'y'}, std::string(200, 'q'), pool);
    q.Push(Head{0, 'b'}, std::string(ChunkPool::kChunkBytes + 1, 'b'), pool);
  };
  fill();
  q.DrainTo(pool);
  EXPECT_TRUE(q.empty());
  const size_t kept = pool.spare();
  EXPECT_GE(kept, 2000u * 200 / ChunkPool::kChunkBytes);
  EXPECT_LE(kept, 2000u * 256 / ChunkPool::kChunkBytes + 1);
  fill();
  EXPECT_EQ(pool.spare(), 0u);
  EXPECT_EQ(q.size(), 2001u);
  q.DrainTo(pool);
  EXPECT_EQ(pool.spare(), kept);
}

// The writer's pattern: callers fill one queue while the thread works
// through the other; swapping hands over the records, not copies.
TEST(ChunkQueue, SwapHandsOverTheRecords) {
  ChunkPool pool;
  ChunkQueue<Head> filling, taken;
  filling.Push(Head{1, 'a'}, "one", pool);
  filling.Push(Head{2, 'a'}, "two", pool);
  taken.swap(filling);
  EXPECT_TRUE(filling.empty());
  filling.Push(Head{3, 'a'}, "three", pool);
  EXPECT_EQ(Contents(taken), (Seen{{1, "one"}, {2, "two"}}));
  EXPECT_EQ(Contents(filling), (Seen{{3, "three"}}));
  taken.DrainTo(pool);
  EXPECT_EQ(Contents(filling), (Seen{{3, "three"}}));
}

}  // namespace
}  // namespace utility
