#include "internal/server/coin/difflog.h"

#include <sqlite3.h>

#include <atomic>
#include <limits>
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

// Rows that come in together go into the file together; a row the table
// refuses (a NaN is stored as NULL) is reported on its own and the rows
// around it still land, in each caller's order.
TEST_F(DiffLogConcurrencyTest, RefusedRowAmongConcurrentRows) {
  Init_diff_db();
  StderrCapture err;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, nan, &go] {
      while (!go.load()) std::this_thread::yield();
      std::string user = "user" + std::to_string(t);
      for (int i = 0; i < kPerThread; i++)
        New_diff_into_db(user, "rig", "0", t, i % 5 == 0 ? nan : i, 0, 1, 1, 1);
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  std::vector<std::string> lines = err.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread / 5));
  for (const std::string& l : lines) {
    std::string text = StripPrefix(l);
    EXPECT_TRUE(text.starts_with("Error inserting data from diffs user") &&
                text.ends_with("rig_0: NOT NULL constraint failed: diffs.next"))
        << l;
  }
  std::vector<Row> rows = ReadRows(DbPath());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kPerThread * 4 / 5));
  std::vector<int> last(kThreads, 0);
  for (const Row& r : rows) {
    int t = static_cast<int>(r.diff);
    int i = static_cast<int>(r.next);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_NE(i % 5, 0);
    EXPECT_GT(i, last[t]) << "rows of one caller out of order";
    last[t] = i;
  }
}

// While another program holds the file's write lock, every insert fails
// with its own line and none is stored; once the lock is gone they land.
TEST_F(DiffLogConcurrencyTest, LockedFileReportsEachRow) {
  Init_diff_db();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto burst = [](int round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t, round] {
        std::string user = "user" + std::to_string(t);
        for (int i = 0; i < kPerThread / 4; i++) New_diff_into_db(user, "rig", "0", t, round, 0, 1, 1, 1);
      });
    }
    for (auto& th : threads) th.join();
  };
  {
    StderrCapture err;
    burst(1);
    std::vector<std::string> lines = err.Lines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread / 4));
    for (const std::string& l : lines)
      EXPECT_TRUE(StripPrefix(l).ends_with("rig_0: database is locked")) << l;
  }
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(ReadRows(DbPath()).empty());
  StderrCapture err;
  burst(2);
  EXPECT_TRUE(err.Lines().empty());
  std::vector<Row> rows = ReadRows(DbPath());
  EXPECT_EQ(rows.size(), static_cast<size_t>(kThreads * kPerThread / 4));
  for (const Row& r : rows) EXPECT_EQ(r.next, 2);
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
