#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/stack_trace.h"
#include "internal/utility/stack_trace_testutil.h"

namespace utility {
namespace {

// Threads at different depths fill and read the kept texts at once; each
// trace matches a fresh lookup of its own frames.
TEST(StackTraceConcurrency, ThreadsShareTheKeptTexts) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        void* frames[64];
        int n = testutil::TraceAtDepth((t + i) % 12, frames, 64);
        if (StackTraceText(frames, n) != StackTraceTextUncached(frames, n))
          mismatches[static_cast<size_t>(t)]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace utility
