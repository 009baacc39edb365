// Many threads hashing at once through libalph, with no lock, get the same
// hashes as one thread alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/server/alph/pow.h"

namespace alph {
namespace {

// Hashes are first computed on one thread, then 8 threads repeat all 64 inputs 50 times and count
// differences.
TEST(AlphPowConcurrency, ParallelCallsMatchSerialResults) {
  constexpr int kInputs = 64;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;

  std::vector<std::vector<uint8_t>> inputs;
  std::vector<PowHash> want;
  for (int i = 0; i < kInputs; ++i) {
    // Lengths run from the exact input size to 63 bytes more, and the first byte differs for each
    // input.
    std::vector<uint8_t> in(kHashInputSize + i);
    for (size_t b = 0; b < in.size(); ++b) in[b] = static_cast<uint8_t>(i * 31 + b);
    auto h = Hash(in);
    ASSERT_TRUE(h);
    want.push_back(*h);
    inputs.push_back(std::move(in));
  }

  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kInputs; ++i) {
          // Each thread starts 13 inputs further on, so different inputs are hashed at the same
          // moment.
          int k = (i + t * 13) % kInputs;
          auto h = Hash(inputs[k]);
          // Each thread writes its own element, and the counts are read after the joins, so no
          // lock is needed.
          if (!h || *h != want[k]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace alph
