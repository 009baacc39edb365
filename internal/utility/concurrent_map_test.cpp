/*
 * Checks the map from a single thread: storing, loading and deleting by key, the two ways of
 * walking it, and a walk whose callback changes the map under it.
 */
#include "internal/utility/concurrent_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(ConcurrentMap, LoadStoreDelete) {
  utility::ConcurrentMap<std::string, int> m;
  EXPECT_FALSE(m.Load("a").has_value());
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Load("a").value(), 2);
  EXPECT_FALSE(m.StoreIfAbsent("a", 3));
  EXPECT_EQ(m.Load("a").value(), 2);
  EXPECT_TRUE(m.StoreIfAbsent("b", 4));
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_TRUE(m.Delete("a"));
  EXPECT_FALSE(m.Delete("a"));
  EXPECT_FALSE(m.Contains("a"));
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ConcurrentMap, RangeAndForEachLockedVisitAll) {
  utility::ConcurrentMap<int, int> m;
  for (int i = 0; i < 100; ++i) m.Store(i, i * i);
  std::set<int> seen;
  m.Range([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * k);
    seen.insert(k);
    return true;
  });
  EXPECT_EQ(seen.size(), 100u);
  int calls = 0;
  // The third call returns false because 3 < 3 fails, so the walk must end there with 97 entries
  // unvisited, not merely leave the current shard.
  m.Range([&](const int&, const int&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
  std::vector<int> values;
  m.ForEachLocked([&](const int& v) { values.push_back(v); });
  EXPECT_EQ(values.size(), 100u);
  // The squares of 0 to 99 are distinct, so equal sets plus the count of 100 rule out both a
  // missed and a repeated entry.
  EXPECT_EQ(std::set<int>(values.begin(), values.end()), [] {
    std::set<int> squares;
    for (int i = 0; i < 100; ++i) squares.insert(i * i);
    return squares;
  }());
}

// The stop sequence deletes entries from inside a walk of the same map.
TEST(ConcurrentMap, RangeCallbackMayUseTheSameMap) {
  utility::ConcurrentMap<int, std::shared_ptr<int>> m;
  for (int i = 0; i < 64; ++i) m.Store(i, std::make_shared<int>(i));
  m.Range([&](const int& k, const std::shared_ptr<int>& v) {
    EXPECT_TRUE(m.Load(k).has_value());
    m.Delete(k);
    // Key k + 1000 may fall into a shard the walk reaches later and then be moved again, to k +
    // 2000.
    m.Store(k + 1000, v);
    return true;
  });
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(m.Contains(i));
  EXPECT_GE(m.Size(), 64u);
}

}  // namespace
