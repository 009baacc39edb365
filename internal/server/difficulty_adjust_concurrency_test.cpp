#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/coin/vardiff_testutil.h"
#include "internal/server/difficulty_adjust.h"

namespace server {
namespace {

using coin::vardifftest::At;
using coin::vardifftest::TestServer;

// The notify reads and resets DifficultyNext under TxLock; the silence
// adjustment must not write it while another task holds the lock.
TEST(SilenceAdjustConcurrency, WaitsForTxLock) {
  TestServer srv;
  auto m = srv.NewMiner(1000);
  utility::MutexLock held(&m->TxLock);
  std::atomic<bool> done{false};
  std::thread pong([&] {
    Miner_difficulty_adjust(*m, At(500));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(m->Diff.DifficultyNext, -1);
  held.Unlock();
  pong.join();
  utility::MutexLock lock(&m->TxLock);  // free again after the step
  EXPECT_EQ(m->Diff.DifficultyNext, 250);
}

}  // namespace
}  // namespace server
