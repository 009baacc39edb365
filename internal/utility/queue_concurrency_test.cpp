#include "internal/utility/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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

// Timed waits that run out while records come and go mixed with untimed
// ones, through a queue of one and of a few places: a wake-up owed to an
// untimed waiter is never lost (it would hang), and every record arrives
// exactly once.
TEST(QueueConcurrency, TimedAndUntimedWaitsLoseNoWakeUp) {
  constexpr int kProducers = 6, kConsumers = 3, kPer = 3000;
  for (size_t capacity : {size_t{1}, size_t{4}}) {
    Queue<int> q(capacity);
    std::vector<std::atomic<int>> seen(kProducers * kPer);
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
      threads.emplace_back([&, c] {
        for (int n = 0;; ++n) {
          std::optional<int> v;
          if ((n + c) % 2 == 0) {
            v = q.ReceiveFor(std::chrono::microseconds(50));
            if (!v && q.closed()) return;
            if (!v) continue;
          } else {
            v = q.ReceiveOpt();
            if (!v) return;
          }
          seen[static_cast<size_t>(*v)].fetch_add(1);
          if (received.fetch_add(1) + 1 == kProducers * kPer) q.Close();
        }
      });
    for (int p = 0; p < kProducers; ++p)
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPer; ++i) {
          const int v = p * kPer + i;
          if (i % 2 == 0) {
            ASSERT_TRUE(q.Send(v));
          } else {
            while (!q.TrySend(v)) ASSERT_FALSE(q.closed());
          }
        }
      });
    for (auto& t : threads) t.join();
    for (auto& s : seen) ASSERT_EQ(s.load(), 1) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace utility
