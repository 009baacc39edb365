#include "internal/server/coin/accepted_shares.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace coin {
namespace {

// Connection tasks racing with the same work: each hash is won exactly
// once, also while the height moves under them.
TEST(AcceptedSharesConcurrency, EachHashIsWonOnce) {
  constexpr int kThreads = 8;
  constexpr int kHashes = 2000;
  AcceptedShares set;
  std::vector<std::atomic<int>> wins(kHashes);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kHashes; i++) {
        AcceptedShares::PowHash h{};
        h[0] = static_cast<uint8_t>(i);
        h[1] = static_cast<uint8_t>(i >> 8);
        // Hashes of height 10 while the current height is 10 or 11.
        const uint32_t current = i < kHashes / 2 ? 10 : 11;
        if (set.Insert(current, 10, h)) wins[i].fetch_add(1);
        (void)set.Contains(current, 10, h);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int i = 0; i < kHashes; i++) EXPECT_EQ(wins[i].load(), 1) << i;
  EXPECT_EQ(set.Size(), static_cast<size_t>(kHashes));
}

}  // namespace
}  // namespace coin
