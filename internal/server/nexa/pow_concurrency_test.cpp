// Many threads hashing at once through libnexa, with no lock, get the same
// hashes as one thread alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/server/nexa/pow.h"

namespace nexa {
namespace {

// The expected hashes come from the same library on a single thread, so this test shows only that
// calls don't disturb one another; pow_test.cpp checks the hash values themselves.
TEST(NexaPowConcurrency, ParallelCallsMatchSerialResults) {
  constexpr int kInputs = 64;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;

  std::vector<NexaBlockHeader> in16(kInputs);
  std::vector<NexaBlockHeader12> in12(kInputs);
  std::vector<PowHash> want16, want12;
  for (int i = 0; i < kInputs; ++i) {
    for (size_t b = 0; b < kHeaderSize; ++b) {
      // The cast keeps the low byte: input 63 starts at 441, stored as 185. The 64 starting bytes
      // all differ, so a result mixed up between inputs shows.
      in16[i].Header[b] = in12[i].Header[b] = static_cast<uint8_t>(i * 7 + b);
    }
    for (size_t b = 0; b < kNonceSize; ++b) in16[i].Nonce[b] = static_cast<uint8_t>(i + b);
    // b is unsigned, so i - b wraps below zero and the low byte is kept: i = 0, b = 1 stores 0xff.
    for (size_t b = 0; b < kNonceSize12; ++b) in12[i].Nonce[b] = static_cast<uint8_t>(i - b);
    want16.push_back(BuildPowHash(in16[i]));
    want12.push_back(BuildPowHash12(in12[i]));
  }

  // One slot for each thread, written by that thread alone and read only after the joins, so plain
  // ints are enough.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Thread 7 starts at 91 % 64 = 27 and wraps round, still covering all 64 inputs in a
        // round.
        for (int i = 0; i < kInputs; ++i) {
          // Threads walk the inputs from different starting points.
          int k = (i + t * 13) % kInputs;
          if (BuildPowHash(in16[k]) != want16[k]) ++mismatches[t];
          if (BuildPowHash12(in12[k]) != want12[k]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace nexa
