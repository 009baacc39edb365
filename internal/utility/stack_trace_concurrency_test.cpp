#include <execinfo.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/stack_trace.h"

namespace utility {

[[gnu::noinline]] int ConcurrentTraceAtCapture(void** frames, int max) {
  int n = backtrace(frames, max);
  asm volatile("" ::: "memory");  // keeps the frame: no tail call
  return n;
}

[[gnu::noinline]] int ConcurrentTraceAt(int depth, void** frames, int max) {
  int n = depth > 0 ? ConcurrentTraceAt(depth - 1, frames, max) : ConcurrentTraceAtCapture(frames, max);
  asm volatile("" ::: "memory");
  return n;
}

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
        int n = ConcurrentTraceAt((t + i) % 12, frames, 64);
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
