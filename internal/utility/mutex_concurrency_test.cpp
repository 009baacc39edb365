#include "internal/utility/mutex.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace utility {
namespace {

using namespace std::chrono_literals;

// The note before a wait comes once, before the wait, and only when another
// thread holds the lock; the lock is held afterwards either way.
TEST(MutexLock, BeforeWaitRunsOnlyWhenTheLockIsHeldElsewhere) {
  Mutex mu;
  int guarded = 0;
  int notes = 0;
  {
    MutexLock lk(&mu, [&] { notes++; });
    guarded = 1;
  }
  EXPECT_EQ(notes, 0);

  std::atomic<bool> noted{false}, locked{false};
  mu.Lock();
  std::thread waiter([&] {
    MutexLock lk(&mu, [&] {
      notes++;
      noted = true;
    });
    guarded = 2;
    locked = true;
  });
  while (!noted) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(locked);  // noted, and still waiting
  guarded = 3;
  mu.Unlock();
  waiter.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(guarded, 2);
  EXPECT_EQ(notes, 1);
}

}  // namespace
}  // namespace utility
