/*
 * Runs Create_db_tables against real databases and reads the outcome back from information_schema,
 * the log and the captured standard error. The tests cover a first and a repeated start, the exact
 * columns of each table, and a start in which one of the two databases is missing. Tables are
 * split between pool_ and shares_, and the expected lists follow that split.
 */
#include "internal/server/dbif/tables.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/schema.h"

namespace dbif {
namespace {

using db::testing::CountLines;

class CreateTablesTest : public db::testing::DbTest {
 protected:
  // Sorted by name, so the result can be compared with a fixed list whatever order the tables were
  // created in.
  std::vector<std::string> Tables(const std::string& dbname) {
    return Column(dbname, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                              dbname + "' ORDER BY TABLE_NAME");
  }
  // "name type nullable key extra" per column, in order.
  std::vector<std::string> Columns(const std::string& dbname, const std::string& table) {
    // CONCAT_WS skips NULL but keeps empty strings, so a column without key and extra ends in two
    // spaces, as in "date datetime NO  ". The trailing spaces in the expected texts are therefore
    // needed. Ordering by position makes the column order part of the check.
    return Column(dbname,
                  "SELECT CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, EXTRA) "
                  "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                      dbname + "' AND TABLE_NAME = '" + table + "' ORDER BY ORDINAL_POSITION");
  }
  // Counts over the whole log, so a test must compare with a count taken earlier.
  int Warnings(const std::string& table) {
    return CountLines(Log(), "warn", "check table existence failed:", table);
  }
};

// Both lists must stay in alphabetical order, because they are compared with the sorted result of
// Tables.
const char* kPoolTables[] = {"nexa_address", "nexa_miners", "nexa_miners_stats",
                             "nexa_pool_blkstats"};
const char* kSharesTables[] = {"nexa_blk_detail", "nexa_blk_height_detail", "nexa_blk_new"};

TEST_F(CreateTablesTest, FirstStartCreatesSevenTablesSecondCreatesNothing) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  // The log may already hold warnings, so the test checks the increase for each table and not the
  // total.
  std::map<std::string, int> before;
  for (auto t : kPoolTables) before[t] = Warnings(t);
  for (auto t : kSharesTables) before[t] = Warnings(t);

  ::testing::internal::CaptureStderr();
  Create_db_tables(*ctx, "nexa");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The closing message goes to standard error, which is why the output is captured around the
  // call.
  EXPECT_NE(err.find(" create tables!\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("create table err"), std::string::npos) << err;
  EXPECT_EQ(Tables(pool_), std::vector<std::string>(std::begin(kPoolTables), std::end(kPoolTables)));
  EXPECT_EQ(Tables(shares_),
            std::vector<std::string>(std::begin(kSharesTables), std::end(kSharesTables)));
  for (auto& [t, n] : before) EXPECT_EQ(Warnings(t), n + 1) << t;  // one existence warning each
  Finish(*ctx);

  // Second start on the same databases.
  auto again = Init();
  ASSERT_TRUE(again);
  // Taken after Init and before the creation, so entries that Init writes do not count as output
  // of the second run.
  size_t lines = Log().size();
  ::testing::internal::CaptureStderr();
  Create_db_tables(*again, "nexa");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" create tables!\n"), std::string::npos) << err;
  auto log = Log();
  // Only the entries added since then. They must be empty altogether: tables that exist cause
  // neither a warning nor another entry.
  std::vector<utility::json::Value> fresh(log.begin() + static_cast<long>(lines), log.end());
  EXPECT_EQ(CountLines(fresh, "warn", "check table existence failed:"), 0);
  EXPECT_TRUE(fresh.empty());
}

TEST_F(CreateTablesTest, ColumnDefinitions) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  Create_db_tables(*ctx, "nexa");
  using V = std::vector<std::string>;
  // Shared by the tables below, except that the address table has its own id definition.
  const std::string id = "id int(10) NO PRI auto_increment", date = "date datetime NO  ";
  // For nullable decimals; the two spaces at the end stand for the empty key and extra.
  auto dec = [](const std::string& n) { return n + " decimal(32,6) YES  "; };
  V miners = {id,
              date,
              "fromip varchar(64) YES  ",
              "state varchar(64) YES  ",
              "online datetime YES  ",
              "offline datetime YES  ",
              "retry int(10) YES  ",
              "duration decimal(12,6) YES  ",
              "protocol varchar(64) YES  ",
              "user varchar(128) YES  ",
              "miner varchar(128) YES  ",
              "refindex varchar(128) YES  ",
              dec("diff"),
              "height int(10) YES  "};
  for (auto n : {"accepts", "rejects", "ratio", "staleds", "lows", "duplicates", "formats", "others"})
    miners.push_back(dec(n));
  miners.push_back("is_disabled tinyint(1) YES  ");
  miners.push_back("last_submit datetime YES  ");
  for (auto n : {"submits", "blocks", "orphans"}) miners.push_back(std::string(n) + " int(10) YES  ");
  miners.push_back(dec("orphan_ratio"));
  EXPECT_EQ(Columns(pool_, "nexa_miners"), miners);

  V stats = {id, date, "user varchar(128) YES  ", "miner varchar(128) YES  ",
             "refindex varchar(128) YES  "};
  // The quantity is the outer loop and the window the inner one, so the columns run shares5m to
  // shares48h, then rejects5m and so on: 4 x 9 = 36 after the first five.
  for (auto q : {"shares", "rejects", "mhs", "ratio"})
    for (auto w : {"5m", "15m", "30m", "1h", "3h", "6h", "12h", "24h", "48h"})
      stats.push_back(dec(std::string(q) + w));
  EXPECT_EQ(Columns(pool_, "nexa_miners_stats"), stats);

  EXPECT_EQ(Columns(pool_, "nexa_pool_blkstats"),
            (V{id, date, "height int(10) YES  ", "hash varchar(128) YES  ", "pow varchar(128) YES  ",
               "net_target varchar(128) YES  ", "submit varchar(64) YES  ",
               "success tinyint(1) YES  ", dec("accepts"), dec("rejects"), dec("reward"), dec("fee"),
               "nonce varchar(64) YES  ", "subidx int(10) YES  "}));
  EXPECT_EQ(Columns(shares_, "nexa_blk_detail"),
            (V{id, date, "height int(10) YES  ", "hash varchar(128) YES  ",
               "user varchar(128) YES  ", "miner varchar(128) YES  ", "refindex varchar(128) YES  ",
               "success tinyint(1) YES  ", dec("miner_diff"), dec("pool_diff"),
               "nonce varchar(64) YES  ", "subidx int(10) YES  "}));
  EXPECT_EQ(Columns(shares_, "nexa_blk_new"),
            (V{id, date, "height int(10) YES  ", "hash varchar(128) YES  ",
               "success tinyint(1) YES  ", "nonce varchar(64) YES  ", "subidx int(10) YES  "}));
  // Here addr is the primary key, so an address can occur once only; id still counts up and
  // therefore needs a unique key of its own.
  EXPECT_EQ(Columns(pool_, "nexa_address"),
            (V{"id int(10) NO UNI auto_increment", date, "addr varchar(128) NO PRI ",
               "alias varchar(128) YES  ", "valid tinyint(1) YES  "}));
  // FROM and TO are reserved words in MySQL, so SQL that names these two columns must quote them.
  EXPECT_EQ(Columns(shares_, "nexa_blk_height_detail"),
            (V{id, date, "from int(10) YES  ", "to int(10) YES  "}));
}

// The address table is created after blk_detail and blk_new, so finding it in the pool database
// shows that the loop went on after a failure.
TEST_F(CreateTablesTest, AFailedCreationLetsTheOthersRun) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  // The shares database is gone: its three creations fail, the pool's run.
  ASSERT_FALSE(admin_->Exec("DROP DATABASE " + shares_, {}, nullptr));
  ::testing::internal::CaptureStderr();
  Create_db_tables(*ctx, "nexa");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Tables(pool_), std::vector<std::string>(std::begin(kPoolTables), std::end(kPoolTables)));
  size_t fails = 0;
  // Moving p one past the start of a match keeps find from returning the same match again.
  for (size_t p = 0; (p = err.find("[db],create table err: result: ", p)) != std::string::npos; ++p)
    ++fails;
  // One failure for each name in kSharesTables; the log must show the same number.
  EXPECT_EQ(fails, 3u) << err;
  EXPECT_NE(err.find(" create tables!\n"), std::string::npos);
  EXPECT_EQ(CountLines(Log(), "info", "create table err: result:"), 3);
}

}  // namespace
}  // namespace dbif
