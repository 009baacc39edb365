#include "internal/utility/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace utility {
namespace {

std::vector<std::string> Contents(const Ring<std::string>& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

// Every operation, across growth, wrap-around and shrinking, leaves the
// same sequence as a std::deque given the same operations.
TEST(Ring, MatchesADequeUnderMixedOperations) {
  const struct {
    const char* name;
    int push_front, push_back, pop_front, pop_back, erase, truncate;  // weights
  } mixes[] = {
      {"newest first, oldest dropped", 6, 0, 0, 4, 0, 0},
      {"queue", 0, 6, 4, 0, 0, 0},
      {"both ends", 3, 3, 2, 2, 0, 0},
      {"erase in the middle", 4, 2, 0, 0, 3, 0},
      {"grow then cut", 8, 0, 0, 0, 0, 1},
  };
  for (const auto& mix : mixes) {
    std::mt19937 rng(42);
    std::discrete_distribution<int> op(
        {double(mix.push_front), double(mix.push_back), double(mix.pop_front),
         double(mix.pop_back), double(mix.erase), double(mix.truncate)});
    Ring<std::string> r;
    std::deque<std::string> d;
    for (int step = 0; step < 1000; step++) {
      // Long enough to live on the heap, so a lost or doubled move shows.
      const std::string v = "value number " + std::to_string(step) + " of the ring test";
      switch (d.empty() ? 0 : op(rng)) {
        case 0:
          r.push_front(v);
          d.push_front(v);
          break;
        case 1:
          r.push_back(v);
          d.push_back(v);
          break;
        case 2:
          r.pop_front();
          d.pop_front();
          break;
        case 3:
          r.pop_back();
          d.pop_back();
          break;
        case 4: {
          const size_t i = rng() % d.size();
          r.erase(i);
          d.erase(d.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
        case 5: {
          const size_t n = rng() % (d.size() + 1);
          r.truncate(n);
          d.resize(n);
          break;
        }
      }
      ASSERT_EQ(r.size(), d.size()) << mix.name << " step " << step;
      ASSERT_EQ(Contents(r), std::vector<std::string>(d.begin(), d.end()))
          << mix.name << " step " << step;
      if (!d.empty()) {
        ASSERT_EQ(r.front(), d.front());
        ASSERT_EQ(r.back(), d.back());
        ASSERT_LE(r.size(), r.capacity());
      }
    }
  }
}

// Each element is destroyed once, by whatever removes it or by the ring's
// end, whatever moves it went through.
TEST(Ring, ElementsAreReleasedExactlyOnce) {
  auto token = std::make_shared<int>(0);
  {
    Ring<std::shared_ptr<int>> r;
    for (int i = 0; i < 100; i++) r.push_front(token);
    EXPECT_EQ(token.use_count(), 101);
    r.erase(10);
    r.erase(90);
    r.pop_back();
    r.pop_front();
    EXPECT_EQ(token.use_count(), 97);
    r.truncate(5);  // shrinks the block: the five are moved
    EXPECT_EQ(token.use_count(), 6);
    Ring<std::shared_ptr<int>> moved(std::move(r));
    EXPECT_EQ(token.use_count(), 6);
    EXPECT_TRUE(r.empty());
    r = std::move(moved);
    EXPECT_EQ(r.size(), 5u);
  }
  EXPECT_EQ(token.use_count(), 1);
}

// An empty ring holds no block; a ring emptied but for a few gives most of
// its block back.
TEST(Ring, BlockFollowsTheSize) {
  Ring<int> r;
  EXPECT_EQ(r.capacity(), 0u);
  r.push_front(1);
  EXPECT_EQ(r.capacity(), 1u);
  for (int i = 0; i < 300; i++) r.push_front(i);
  EXPECT_EQ(r.capacity(), 512u);
  while (r.size() > 3) r.pop_back();
  EXPECT_LE(r.capacity(), 16u);
  r.clear();
  EXPECT_EQ(r.capacity(), 0u);
}

// The second element gets a block that then takes the next few without
// growing.
TEST(Ring, SecondElementGetsRoomForSeveral) {
  Ring<int> r;
  r.push_back(0);
  EXPECT_EQ(r.capacity(), 1u);
  r.push_front(-1);
  ASSERT_EQ(r.capacity(), Ring<int>::kFirstGrowth);
  while (r.size() < Ring<int>::kFirstGrowth) r.push_front(static_cast<int>(-r.size()));
  EXPECT_EQ(r.capacity(), Ring<int>::kFirstGrowth);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i], static_cast<int>(i) - static_cast<int>(r.size()) + 1);
  }
  r.push_front(99);
  EXPECT_EQ(r.capacity(), 2 * Ring<int>::kFirstGrowth);
}

// A miner's job list pushes each job at the front and then truncates to
// the entries still live, mostly all of them: a truncate that removes
// nothing, or leaves a few in a block of kFirstGrowth, keeps that block
// and the order of what is left.
TEST(Ring, KeepsTheFirstGrowthBlockWhenNothingIsRemoved) {
  Ring<int> r;
  r.push_front(0);
  r.push_front(1);
  ASSERT_EQ(r.capacity(), Ring<int>::kFirstGrowth);
  while (r.size() < Ring<int>::kFirstGrowth) {
    r.truncate(r.size());
    ASSERT_EQ(r.capacity(), Ring<int>::kFirstGrowth) << "at size " << r.size();
    r.push_front(static_cast<int>(r.size()));
  }
  r.truncate(2);  // expiry leaves the two newest
  EXPECT_EQ(r.capacity(), Ring<int>::kFirstGrowth);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], static_cast<int>(Ring<int>::kFirstGrowth) - 1);
  EXPECT_EQ(r[1], static_cast<int>(Ring<int>::kFirstGrowth) - 2);
}

}  // namespace
}  // namespace utility
