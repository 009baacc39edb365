#include "internal/utility/concurrent_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writers, deleters and walkers at once: no lost store of a key nobody
// deletes, and walks always see whole values.
TEST(ConcurrentMapConcurrency, StoresDeletesAndWalks) {
  utility::ConcurrentMap<std::string, std::string> m;
  constexpr int kWriters = 4;
  constexpr int kKeys = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kKeys; ++i) {
        std::string k = std::to_string(w) + "_" + std::to_string(i);
        m.Store(k, k);
        if (i % 2 == 1) m.Delete(k);
      }
    });
  }
  std::thread walker([&] {
    while (!stop.load()) {
      m.Range([&](const std::string& k, const std::string& v) {
        EXPECT_EQ(k, v);
        return true;
      });
    }
  });
  for (auto& t : threads) t.join();
  stop.store(true);
  walker.join();
  EXPECT_EQ(m.Size(), static_cast<size_t>(kWriters * kKeys / 2));
}

}  // namespace
