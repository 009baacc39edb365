/*
 * Drives the difficulty log from a single thread, then reads diffs.db back over a separate SQLite
 * connection to see what reached the file. Failures surface only as lines on standard error, so
 * the tests capture descriptor 2 and compare the text left after the time prefix. The log handle
 * belongs to the whole process and the fixture closes it after a test, so a test that needs an
 * open log calls Init_diff_db itself. The last test uses a child process, because it needs one in
 * which that call has not happened.
 */
#include "internal/server/coin/difflog.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "internal/server/coin/difflog_testutil.h"

namespace coin {
namespace {

using difflogtest::ReadRows;
using difflogtest::Row;
using difflogtest::StderrCapture;
using difflogtest::StripPrefix;

// Uses the layout expected in the ts column. Its fields have fixed width and run from year to
// second, so comparing two such strings as text also compares their times.
std::string Now() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Column name and declared type of diffs, in table order.
std::vector<std::pair<std::string, std::string>> Columns(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA table_info(diffs)", -1, &st, nullptr), SQLITE_OK);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    // Field 3 of a table_info row is the NOT NULL flag. Folding it into the type lets one string
    // comparison check both, as in "REAL NOT NULL".
    if (sqlite3_column_int(st, 3)) type += " NOT NULL";
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), type);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class DiffLogTest : public difflogtest::DiffLogFixture {};

TEST_F(DiffLogTest, FirstStartCreatesTableSecondStartKeepsRows) {
  StderrCapture err;
  Init_diff_db();
  ASSERT_EQ(access(DbPath().c_str(), F_OK), 0);
  EXPECT_TRUE(ReadRows(DbPath()).empty());
  // The vectors are compared element by element, so a column that is added, renamed or moved fails
  // the test as surely as a changed type.
  std::vector<std::pair<std::string, std::string>> want = {
      {"id", "INTEGER"},          {"ts", "TEXT NOT NULL"},       {"user", "TEXT NOT NULL"},
      {"miner", "TEXT NOT NULL"}, {"minerid", "TEXT NOT NULL"},  {"diff", "REAL NOT NULL"},
      {"next", "REAL NOT NULL"},  {"kp", "REAL NOT NULL"},       {"interval", "REAL NOT NULL"},
      {"mhs", "REAL NOT NULL"},   {"mhs_est", "REAL NOT NULL"},
  };
  EXPECT_EQ(Columns(DbPath()), want);

  // The stamp is taken inside the insert, so it can't be predicted; the two readings around the
  // call bound it instead.
  std::string before = Now();
  New_diff_into_db("alice", "rig1", "0", 1024, 2048.5, 0, 12.25, 8, 40);
  std::string after = Now();
  DiffStop();

  // A second start, also one while the log is still open, keeps the rows.
  Init_diff_db();
  // This call finds the handle of the previous one still open, while the one above it follows a
  // DiffStop.
  Init_diff_db();
  New_diff_into_db("bob", "rig2", "0", 0.5, 0.25, 0.001, 3.5, 1.75, 7200);

  std::vector<Row> rows = ReadRows(DbPath());
  ASSERT_EQ(rows.size(), 2u);
  const Row& a = rows[0];
  EXPECT_EQ(a.id, 1);
  EXPECT_GE(a.ts, before);
  EXPECT_LE(a.ts, after);
  EXPECT_EQ(a.ts.size(), 19u);
  EXPECT_EQ(a.user, "alice");
  EXPECT_EQ(a.miner, "rig1");
  EXPECT_EQ(a.minerid, "0");
  EXPECT_EQ(a.diff, 1024);
  EXPECT_EQ(a.next, 2048.5);
  EXPECT_EQ(a.kp, 0);
  EXPECT_EQ(a.interval, 12.25);
  EXPECT_EQ(a.mhs, 8);
  EXPECT_EQ(a.mhs_est, 40);
  const Row& b = rows[1];
  // The id goes on from 1 to 2 across the stop and both reopenings, which shows that the table was
  // kept and not made anew.
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(b.user, "bob");
  EXPECT_EQ(b.kp, 0.001);
  EXPECT_EQ(b.mhs_est, 7200);
  EXPECT_TRUE(err.Lines().empty());
}

// Miner names come from the network; they are bound, never spliced in.
TEST_F(DiffLogTest, TextIsStoredVerbatim) {
  Init_diff_db();
  const std::string user = "o'brien\"); DROP TABLE diffs;--";
  // The explicit length counts bytes: r, two for the accented letter, g, the newline and 1 make 6.
  const std::string miner = std::string("r\xc3\xa9g\n1", 6);
  New_diff_into_db(user, miner, "0", 1, 2, 3, 4, 5, 6);
  std::vector<Row> rows = ReadRows(DbPath());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, user);
  EXPECT_EQ(rows[0].miner, miner);
}

TEST_F(DiffLogTest, InsertsAfterStopWriteOneLineEach) {
  Init_diff_db();
  New_diff_into_db("alice", "rig1", "0", 1, 1, 0, 1, 1, 1);
  DiffStop();
  DiffStop();  // a second stop is harmless
  // Capture begins after both stops, so the two lines expected below can come only from the
  // inserts.
  StderrCapture err;
  New_diff_into_db("alice", "rig1", "0", 1, 2, 0, 1, 1, 1);
  New_diff_into_db("bob", "x", "0", 1, 2, 0, 1, 1, 1);
  std::vector<std::string> lines = err.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(StripPrefix(lines[0]), "Error inserting data from diffs alice.rig1_0: database is closed");
  EXPECT_EQ(StripPrefix(lines[1]), "Error inserting data from diffs bob.x_0: database is closed");
  // Only the row written before the stop is in the file; the refused ones are not kept for later.
  EXPECT_EQ(ReadRows(DbPath()).size(), 1u);
}

TEST_F(DiffLogTest, NoWritableDirectory) {
  // A removed working directory refuses new files even to root.
  std::string sub = dir_.File("gone");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // The process has to stand in the directory before it is removed, because the log opens its file
  // relative to the working directory.
  ASSERT_EQ(chdir(sub.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);

  StderrCapture err;
  Init_diff_db();
  for (int i = 0; i < 3; i++) New_diff_into_db("alice", "rig1", "0", 1, 2, 0, 1, 1, 1);
  std::vector<std::string> lines = err.Lines();
  // One line comes from the failed table creation and three from the inserts, since each insert
  // reports its own failure.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(StripPrefix(lines[0]), "Error creating table: unable to open database file");
  for (int i = 1; i < 4; i++)
    EXPECT_EQ(StripPrefix(lines[i]),
              "Error inserting data from diffs alice.rig1_0: unable to open database file");
}

TEST_F(DiffLogTest, FileThatIsNotADatabase) {
  // The file has to be in place before Init_diff_db, so that the log meets foreign content and not
  // a missing file.
  dir_.Write("diffs.db", std::string(4096, 'x'));
  StderrCapture err;
  Init_diff_db();
  New_diff_into_db("alice", "rig1", "0", 1, 2, 0, 1, 1, 1);
  std::vector<std::string> lines = err.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(StripPrefix(lines[0]), "Error creating table: file is not a database");
  EXPECT_EQ(StripPrefix(lines[1]),
            "Error inserting data from diffs alice.rig1_0: file is not a database");
  // The refused file must keep its bytes: the log may not overwrite or recreate something it can't
  // read.
  EXPECT_EQ(dir_.Read("diffs.db"), std::string(4096, 'x'));
}

// A Kalman step can produce NaN; the engine stores it as NULL, which the
// table refuses: that row is reported and the next one still goes in.
TEST_F(DiffLogTest, NanRowIsReportedAndLogGoesOn) {
  Init_diff_db();
  StderrCapture err;
  New_diff_into_db("alice", "rig1", "0", 1, std::numeric_limits<double>::quiet_NaN(), 0, 1, 1, 1);
  // Infinity, unlike NaN, is stored as a real number and so passes NOT NULL. This row must land,
  // which also shows that the failed insert before it left the connection usable.
  New_diff_into_db("alice", "rig1", "0", 1, 2, 0, 1, 1, std::numeric_limits<double>::infinity());
  std::vector<std::string> lines = err.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(StripPrefix(lines[0]),
            "Error inserting data from diffs alice.rig1_0: NOT NULL constraint failed: diffs.next");
  std::vector<Row> rows = ReadRows(DbPath());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::isinf(rows[0].mhs_est));
}

// Before the first Init there is no handle: inserts and stops do nothing.
// Run in a fresh process so that no earlier test has opened the log.
TEST_F(DiffLogTest, NoHandleBeforeInit) {
  // The threadsafe style starts the test binary again for the child instead of only forking, so no
  // handle is inherited from tests that ran earlier in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 2 if a call created diffs.db and with 0 otherwise. The pattern "^$"
  // demands that it wrote nothing to standard error, so silence is checked too.
  EXPECT_EXIT(
      {
        New_diff_into_db("alice", "rig1", "0", 1, 2, 0, 1, 1, 1);
        DiffStop();
        New_diff_into_db("alice", "rig1", "0", 1, 2, 0, 1, 1, 1);
        int rc = access("diffs.db", F_OK) == 0 ? 2 : 0;
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);  // _Exit skips the fixture
        std::_Exit(rc);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace coin
