#include "internal/server/coin/accepted_shares.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace coin {
namespace {

AcceptedShares::PowHash H(uint8_t b) {
  AcceptedShares::PowHash h{};
  h[0] = b;
  return h;
}

// Each case runs its steps on one fresh set, in order.
TEST(AcceptedShares, KeepsTheCurrentAndThePreviousHeight) {
  enum Op { kInsert, kContains };
  struct Step {
    Op op;
    uint32_t current, height;
    uint8_t hash;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t size_after;
  };
  const std::vector<Case> cases = {
      {"second insert of a hash loses",
       {{kInsert, 100, 100, 1, true},
        {kInsert, 100, 100, 1, false},
        {kContains, 100, 100, 1, true}},
       1},
      {"heights are kept apart",
       {{kInsert, 100, 100, 1, true}, {kInsert, 100, 99, 1, true}, {kContains, 100, 99, 2, false}},
       2},
      {"one step up keeps the old height as the previous",
       {{kInsert, 100, 100, 1, true},
        {kContains, 101, 100, 1, true},
        {kInsert, 101, 100, 1, false}},
       1},
      {"two steps up drop it",
       {{kInsert, 100, 100, 1, true}, {kInsert, 100, 99, 2, true}, {kContains, 102, 100, 1, false},
        {kInsert, 102, 100, 1, true}},
       0},
      {"a height going down drops the higher ones",
       {{kInsert, 100, 100, 1, true}, {kContains, 50, 50, 1, false}, {kInsert, 100, 100, 1, true}},
       1},
      {"heights outside the two are not kept",
       {{kInsert, 100, 98, 1, true}, {kInsert, 100, 98, 1, true}, {kInsert, 100, 101, 1, true},
        {kContains, 100, 98, 1, false}},
       0},
      {"height 0 has 4294967295 below it",
       {{kInsert, 0, 4294967295u, 1, true}, {kInsert, 0, 4294967295u, 1, false},
        {kInsert, 0, 0, 1, true}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptedShares set;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      bool got = s.op == kInsert ? set.Insert(s.current, s.height, H(s.hash))
                                 : set.Contains(s.current, s.height, H(s.hash));
      EXPECT_EQ(got, s.want);
    }
    EXPECT_EQ(set.Size(), c.size_after);
  }
}

TEST(AcceptedShares, EraseForgetsOneHash) {
  AcceptedShares set;
  ASSERT_TRUE(set.Insert(7, 7, H(1)));
  ASSERT_TRUE(set.Insert(7, 7, H(2)));
  set.Erase(7, H(1));
  set.Erase(6, H(2));  // another height: nothing
  EXPECT_FALSE(set.Contains(7, 7, H(1)));
  EXPECT_TRUE(set.Contains(7, 7, H(2)));
  EXPECT_TRUE(set.Insert(7, 7, H(1)));
}

// Hashes that differ only in their last bytes (the shape of accepted
// "alph" hashes, which begin with zeros) are told apart.
TEST(AcceptedShares, HashesDifferingAtTheEndAreDistinct) {
  AcceptedShares set;
  for (int i = 0; i < 1000; i++) {
    AcceptedShares::PowHash h{};
    h[30] = static_cast<uint8_t>(i >> 8);
    h[31] = static_cast<uint8_t>(i);
    ASSERT_TRUE(set.Insert(1, 1, h)) << i;
  }
  EXPECT_EQ(set.Size(), 1000u);
}

}  // namespace
}  // namespace coin
