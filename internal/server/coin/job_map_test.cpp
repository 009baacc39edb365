/*
 * Checks JobMap from a single thread against its public calls: storing, looking up, replacing and
 * deleting by id. Each case builds its own map and then compares Load, Contains and Size with what
 * the stores and deletes should have left. The lists of 300 match the most jobs a miner keeps.
 */
#include "internal/server/coin/job_map.h"

#include <gtest/gtest.h>

#include <string>

namespace coin {
namespace {

std::string Id(int i) { return "job" + std::to_string(i); }

TEST(JobMap, StoreLoadAndDeleteByIdAmongAFullList) {
  JobMap<int> m;
  for (int i = 0; i < 300; i++) EXPECT_TRUE(m.StoreIfAbsent(Id(i), i));
  EXPECT_EQ(m.Size(), 300u);
  for (int i = 0; i < 300; i++) {
    auto v = m.Load(Id(i));
    ASSERT_TRUE(v) << Id(i);
    EXPECT_EQ(*v, i);
  }
  EXPECT_FALSE(m.Load("job300"));
  EXPECT_FALSE(m.Load(""));
  EXPECT_FALSE(m.Contains("job"));  // a prefix of every id is none of them

  // The oldest, one in the middle and the newest go; the rest stay.
  for (int gone : {0, 150, 299}) EXPECT_TRUE(m.Delete(Id(gone)));
  EXPECT_FALSE(m.Delete(Id(150)));
  EXPECT_EQ(m.Size(), 297u);
  for (int i = 0; i < 300; i++) {
    const bool gone = i == 0 || i == 150 || i == 299;
    EXPECT_EQ(m.Contains(Id(i)), !gone) << Id(i);
    // No stored value is negative, so -1 can only mean the id is absent. A hash ring out of step
    // with the entries after an erase would make surviving ids fail here.
    EXPECT_EQ(m.Load(Id(i)).value_or(-1), gone ? -1 : i);
  }
}

TEST(JobMap, StoreReplacesAndStoreIfAbsentKeeps) {
  const struct {
    bool if_absent;
    int second;
    bool stored;
    int after;
  } cases[] = {
      {true, 2, false, 1},
      {false, 2, true, 2},
  };
  for (const auto& c : cases) {
    JobMap<int> m;
    m.Store("a", 1);
    bool stored = true;
    if (c.if_absent) {
      stored = m.StoreIfAbsent("a", c.second);
    } else {
      m.Store("a", c.second);
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(m.Load("a").value_or(-1), c.after);
    // Replacing must reuse the entry: a second one for "a" would still load 2, and only the size
    // would show it.
    EXPECT_EQ(m.Size(), 1u);
  }
}

TEST(JobMap, DeleteOldAndDeleteRemoveTheSameEntries) {
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "DeleteOld" : "Delete");
    JobMap<int> m;
    for (int i = 0; i < 300; i++) m.StoreNew(Id(i), i);  // ids known to be new
    for (int gone : {0, 1, 150, 299}) {
      EXPECT_TRUE(old ? m.DeleteOld(Id(gone)) : m.Delete(Id(gone)));
      // The repeat finds nothing because StoreNew added each id once; a duplicate would leave its
      // other copy to delete.
      EXPECT_FALSE(old ? m.DeleteOld(Id(gone)) : m.Delete(Id(gone)));
    }
    EXPECT_EQ(m.Size(), 296u);
    for (int i = 0; i < 300; i++) {
      const bool gone = i == 0 || i == 1 || i == 150 || i == 299;
      EXPECT_EQ(m.Load(Id(i)).value_or(-1), gone ? -1 : i) << Id(i);
    }
  }
}

TEST(JobMap, EmptiedMapTakesNewJobs) {
  JobMap<std::string> m;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 40; i++) m.Store(Id(i), "v" + Id(i));
    // Oldest first: job0 sits at the back, so each delete takes the last entry.
    for (int i = 0; i < 40; i++) EXPECT_TRUE(m.Delete(Id(i)));
    EXPECT_EQ(m.Size(), 0u);
    EXPECT_FALSE(m.Contains(Id(0)));
  }
}

}  // namespace
}  // namespace coin
