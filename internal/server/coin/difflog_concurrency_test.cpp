#include "internal/server/coin/difflog.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/difflog_testutil.h"

namespace coin {
namespace {

using difflogtest::ReadRows;
using difflogtest::Row;
using difflogtest::StderrCapture;
using difflogtest::StripPrefix;

constexpr int kThreads = 8;
constexpr int kPerThread = 40;

class DiffLogConcurrencyTest : public difflogtest::DiffLogFixture {};

// Every connection task inserts at once; no row may be lost or mixed up.
TEST_F(DiffLogConcurrencyTest, ConcurrentInsertsAllArrive) {
  Init_diff_db();
  StderrCapture err;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &go] {
      while (!go.load()) std::this_thread::yield();
      std::string user = "user" + std::to_string(t);
      for (int i = 0; i < kPerThread; i++)
        New_diff_into_db(user, "rig", "0", t, i, 0, i * 0.5, t * 1000 + i, -i);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_TRUE(err.Lines().empty());

  std::vector<Row> rows = ReadRows(DbPath());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::pair<std::string, int>> seen;
  for (const Row& r : rows) {
    int t = static_cast<int>(r.diff);
    int i = static_cast<int>(r.next);
    // All values of one row come from the same call.
    EXPECT_EQ(r.user, "user" + std::to_string(t));
    EXPECT_EQ(r.interval, i * 0.5);
    EXPECT_EQ(r.mhs, t * 1000 + i);
    EXPECT_EQ(r.mhs_est, -i);
    seen.emplace(r.user, i);
  }
  EXPECT_EQ(seen.size(), rows.size());
}

// A stop in the middle of the inserts: each insert either lands or writes
// exactly one error line, and nothing crashes.
TEST_F(DiffLogConcurrencyTest, StopWhileInserting) {
  Init_diff_db();
  StderrCapture err;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &done] {
      std::string user = "user" + std::to_string(t);
      for (int i = 0; i < kPerThread; i++) {
        New_diff_into_db(user, "rig", "0", t, i, 0, 1, 1, 1);
        done.fetch_add(1);
      }
    });
  }
  while (done.load() < kThreads * kPerThread / 4) std::this_thread::yield();
  DiffStop();
  for (auto& th : threads) th.join();

  std::vector<std::string> lines = err.Lines();
  for (const std::string& l : lines) {
    std::string text = StripPrefix(l);
    EXPECT_TRUE(text.starts_with("Error inserting data from diffs user") &&
                text.ends_with("rig_0: database is closed"))
        << l;
  }
  size_t rows = ReadRows(DbPath()).size();
  EXPECT_GE(rows, static_cast<size_t>(kThreads * kPerThread / 4));
  EXPECT_EQ(rows + lines.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace coin
