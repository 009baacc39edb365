#include "internal/utility/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace utility {
namespace {

// Many producers and consumers through a small queue: every record arrives
// exactly once.
TEST(QueueConcurrency, NothingLostOrDuplicated) {
  constexpr int kProducers = 8, kConsumers = 4, kPer = 5000;
  Queue<int> q(16);
  std::vector<std::atomic<int>> seen(kProducers * kPer);
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&] {
      while (true) {
        auto v = q.ReceiveOpt();
        if (!v) return;
        seen[static_cast<size_t>(*v)].fetch_add(1);
        if (received.fetch_add(1) + 1 == kProducers * kPer) q.Close();
      }
    });
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(q.Send(p * kPer + i));
    });
  for (auto& t : threads) t.join();
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

}  // namespace
}  // namespace utility
