/*
 * Runs the miners and miners_stats row steps against a real database, then reads back both the
 * tables and the log lines they leave. Two builders make records with fixed values, and the
 * fixture supplies a context and the live tables of a coin. The tests set the context's mark
 * (LastMinersTime or LastMinersStatsTime) by hand before writing, because the distance from mark
 * to record date decides whether the live table is first copied to a dated archive. The last test
 * sends its records through the queues instead of calling the row steps itself.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/datetime.h"
#include "internal/db/db_testing.h"
#include "internal/db/schema.h"
#include "internal/db/writers.h"

namespace db {
namespace {

using testing::CountLines;
using testing::Local;
using V = std::vector<std::string>;

// The sum is rebuilt as a local time whatever zone t carried, so the row's date text comes out as
// local time.
ZonedTime Plus(const ZonedTime& t, std::chrono::milliseconds d) {
  return ZonedTime::Local(t.instant + d);
}

// Miner and index are fixed, so within one coin the user alone decides whether two records share a
// row key. Staleds to Others run from 1 to 5, so two of these columns bound in the wrong order
// would show in the row text.
Miners_db_msg MinersRec(const std::string& coin, const ZonedTime& date, const std::string& user,
                        double accepts) {
  Miners_db_msg r;
  r.Msg = "miners";
  r.MinerType = coin;
  r.Date = date;
  r.Fromip = "127.0.0.1:4000";
  r.State = "online";
  // A fixed UTC time, independent of date, so the expected text stays 2024-01-02 03:00:00 in
  // whatever zone the test runs.
  r.Online = ZonedTime::Utc(std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} +
                            std::chrono::hours(3));
  r.Offline = r.Online;
  r.Retry = 2;
  r.Duration = 12.5;
  r.Protocol = "standard";
  r.User = user;
  r.Miner = "rig1";
  r.Index = "0";
  r.Diff = 8;
  r.Height = 4000000;
  r.Accepts = accepts;
  r.Rejects = 1;
  r.Ratio = 0.25;
  r.Staleds = 1;
  r.Lows = 2;
  r.Duplicates = 3;
  r.Formats = 4;
  r.Others = 5;
  r.Disabled = true;
  // 90 seconds after Online gives 03:01:30, which tells the last_submit column apart from online
  // and offline.
  r.Last_submit = ZonedTime::Utc(r.Online.instant + std::chrono::seconds(90));
  r.Submits = 6;
  r.Blocks = 7;
  r.Orphans = 3;
  r.Orphan_ratio = 0.5;
  return r;
}

MinersStats_db_msg StatsRec(const std::string& coin, const ZonedTime& date, double base) {
  MinersStats_db_msg r;
  r.Msg = "miners_stats";
  r.MinerType = coin;
  r.Date = date;
  r.User = "alice";
  r.Miner = "rig1";
  r.Index = "0";
  // The pointers stand in the column order that the upsert test selects, so the field at position
  // i gets base + i. With base 1, Shares5m is 1, Rejects5m is 10 and Ratio48h is 36.
  double* f[] = {&r.Shares5m,  &r.Shares15m,  &r.Shares30m,  &r.Shares1h,  &r.Shares3h,
                 &r.Shares6h,  &r.Shares12h,  &r.Shares24h,  &r.Shares48h, &r.Rejects5m,
                 &r.Rejects15m, &r.Rejects30m, &r.Rejects1h, &r.Rejects3h, &r.Rejects6h,
                 &r.Rejects12h, &r.Rejects24h, &r.Rejects48h, &r.Mhs5m,    &r.Mhs15m,
                 &r.Mhs30m,   &r.Mhs1h,      &r.Mhs3h,      &r.Mhs6h,     &r.Mhs12h,
                 &r.Mhs24h,   &r.Mhs48h,     &r.Ratio5m,    &r.Ratio15m,  &r.Ratio30m,
                 &r.Ratio1h,  &r.Ratio3h,    &r.Ratio6h,    &r.Ratio12h,  &r.Ratio24h,
                 &r.Ratio48h};
  // The bound is the length of f written out, so it has to change together with the list.
  for (int i = 0; i < 36; ++i) *f[i] = base + i;
  return r;
}

// Each test gets its own context from SetUp. A fatal failure there keeps the test body from
// running, so the bodies use ctx_ without testing it.
class MinerWritersTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ctx_ = Init();
    ASSERT_TRUE(ctx_);
  }
  // Creates both live tables of a coin. CreateTable's result tests true on failure, hence
  // ASSERT_FALSE.
  void Make(const std::string& coin) {
    ASSERT_FALSE(CreateTable(*ctx_, "miners", coin));
    ASSERT_FALSE(CreateTable(*ctx_, "miners_stats", coin));
  }
  // Gives one string per row of the result. Tests that compare several columns join them with
  // CONCAT_WS, which skips NULL values, so an unexpected NULL shortens the text and fails the
  // comparison.
  V Pool(const std::string& sql) { return Column(pool_, sql); }
  std::shared_ptr<DbContext> ctx_;
};

TEST_F(MinerWritersTest, MinersRowIsInsertedThenUpdatedInPlace) {
  Make("nexa");
  const ZonedTime t0 = Local("2024-03-09 10:00:00");
  ctx_->LastMinersTime = t0;  // no copy for these records
  WriteMinersRow(*ctx_, MinersRec("nexa", t0, "alice", 10));
  // The table was empty, so the write must take the insert path and log no update.
  EXPECT_EQ(CountLines(Log(), "info", "update miners table count"), 0);
  EXPECT_EQ(CountLines(Log(), "info", "insert miners table sucess,miner type", "nexa"), 1);
  // Row times: date local text as stamped; online/last_submit in UTC.
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, date, fromip, state, online, offline, retry, duration, "
                 "protocol, user, miner, refindex, diff, height, accepts, rejects, ratio, staleds, "
                 "lows, duplicates, formats, others, is_disabled, last_submit, submits, blocks, "
                 "orphans, orphan_ratio) FROM nexa_miners"),
            V{"1|2024-03-09 10:00:00|127.0.0.1:4000|online|2024-01-02 03:00:00|2024-01-02 "
              "03:00:00|2|12.500000|standard|alice|rig1|0|8.000000|4000000|10.000000|1.000000|"
              "0.250000|1.000000|2.000000|3.000000|4.000000|5.000000|1|2024-01-02 03:01:30|6|7|3|"
              "0.500000"});

  // 60 s past the mark is too early for a copy, and user, miner and index are unchanged, so this
  // record must overwrite row 1.
  Miners_db_msg next = MinersRec("nexa", Plus(t0, std::chrono::seconds(60)), "alice", 20);
  next.State = "offline";
  next.Fromip = "127.0.0.1:5000";
  WriteMinersRow(*ctx_, next);
  // Another user makes another key, so this record becomes row 2 and leaves alice's row alone.
  WriteMinersRow(*ctx_, MinersRec("nexa", Plus(t0, std::chrono::seconds(61)), "bob", 3));
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, date, fromip, state, user, accepts) FROM nexa_miners "
                 "ORDER BY id"),
            (V{"1|2024-03-09 10:01:00|127.0.0.1:5000|offline|alice|20.000000",
               "2|2024-03-09 10:01:01|127.0.0.1:4000|online|bob|3.000000"}));
  // The logged statement is compared character by character, including the two spaces before
  // WHERE. The key columns user, miner and refindex appear only in the condition, never in the SET
  // list.
  const std::string sql =
      "UPDATE nexa_miners SET date = ?, fromip = ?, state = ?, online = ?, offline = ?, retry = ?, "
      "duration = ?, protocol = ?, diff = ?, height = ?, accepts = ?, rejects = ?, ratio = ?, "
      "staleds = ?, lows = ?, duplicates = ?, formats = ?, others = ?, is_disabled = ?, "
      "last_submit = ?, submits = ?, blocks = ?, orphans = ?, orphan_ratio = ?  WHERE user = ? "
      "AND miner = ? AND `refindex` = ?";
  auto log = Log();
  int updates = 0;
  for (auto& l : log) {
    // Log lines are JSON objects, and an update line is recognised by having this key. Its value
    // is the number of rows the statement touched.
    if (!l.contains("update miners table count")) continue;
    ++updates;
    EXPECT_EQ(l.value("level", ""), "info");
    EXPECT_EQ(l["update miners table count"].get<int64_t>(), 1);
    EXPECT_EQ(l.value("update miners table MinerType", ""), "nexa");
    EXPECT_EQ(l.value("sql", ""), sql);
  }
  EXPECT_EQ(updates, 1);
  // The records lie 0, 60 and 61 s past the mark, so no dated archive may exist.
  EXPECT_TRUE(Pool("SHOW TABLES LIKE 'nexa_miners_2%'").empty());
}

TEST_F(MinerWritersTest, UpdateTouchesEveryRowOfTheKey) {
  Make("nexa");
  const ZonedTime t0 = Local("2024-03-09 10:00:00");
  ctx_->LastMinersTime = t0;
  WriteMinersRow(*ctx_, MinersRec("nexa", t0, "alice", 1));
  auto pool = Admin(pool_);
  // Adds a second row with the key alice, rig1, 0 behind the writer's back. The table accepts it,
  // so nothing in its definition keeps the key unique.
  ASSERT_FALSE(pool->Exec("INSERT INTO nexa_miners (date, user, miner, refindex) VALUES "
                          "('2024-01-01 00:00:00', 'alice', 'rig1', '0')", {}, nullptr));
  pool->ClosePoolDb();
  WriteMinersRow(*ctx_, MinersRec("nexa", t0, "alice", 9));
  EXPECT_EQ(Pool("SELECT accepts FROM nexa_miners ORDER BY id"), (V{"9.000000", "9.000000"}));
  // The first write inserted and logged no update count, so exactly one line with a count of 2 is
  // expected.
  int found = 0;
  for (auto& l : Log())
    if (l.contains("update miners table count"))
      found += l["update miners table count"].get<int64_t>() == 2;
  EXPECT_EQ(found, 1);
}

// The snapshot test: a record at least 300 s past the mark copies the live
// table, as the previous records left it, before the record is written.
TEST_F(MinerWritersTest, SnapshotTimesTable) {
  // The limit is tested to the millisecond: 299999 ms must not copy and 300000 ms must. A record
  // older than the mark gives a negative distance and must not copy either. Each case has its own
  // coin, so its tables start empty.
  struct Case {
    const char* coin;
    std::chrono::milliseconds after;  // record date minus the mark
    bool copies;
  } cases[] = {
      {"c299", std::chrono::milliseconds(299000), false},
      {"c2999", std::chrono::milliseconds(299999), false},
      {"c300", std::chrono::milliseconds(300000), true},
      {"c301", std::chrono::milliseconds(301000), true},
      {"cneg", std::chrono::milliseconds(-1000), false},
  };
  const ZonedTime mark = Local("2024-03-09 10:00:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coin);
    Make(c.coin);
    // Set again for each case, because a case that copies moves the mark to its record's date.
    ctx_->LastMinersTime = mark;
    WriteMinersRow(*ctx_, MinersRec(c.coin, mark, "alice", 1));  // 0 s: no copy
    ZonedTime date = Plus(mark, c.after);
    WriteMinersRow(*ctx_, MinersRec(c.coin, date, "alice", 2));
    // The archive's name ends in the date of the mark, here 9 March 2024.
    std::string archive = std::string(c.coin) + "_miners_20240309";
    V tables = Pool("SHOW TABLES LIKE '" + archive + "'");
    if (!c.copies) {
      EXPECT_TRUE(tables.empty());
      // Without a copy the mark stays put, so the distance keeps growing from record to record
      // until it reaches 300 s.
      EXPECT_TRUE(ctx_->LastMinersTime.SameInstant(mark));
      continue;
    }
    ASSERT_EQ(tables, V{archive});
    EXPECT_TRUE(ctx_->LastMinersTime.SameInstant(date));
    // The copy holds the row as the first record left it, stamped with the
    // old mark; the record that triggered it is written after.
    EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, accepts, save_ts) FROM " + archive),
              V{"1|1.000000|2024-03-09 10:00:00"});
    // The copy leaves the live row in place, so the second record updates it and there is still
    // one row.
    EXPECT_EQ(Pool("SELECT accepts FROM " + std::string(c.coin) + "_miners"), V{"2.000000"});
  }
}

TEST_F(MinerWritersTest, CopiesAfterMidnightGoToTheMarksDateAndAppend) {
  Make("nexa");
  ctx_->LastMinersTime = Local("2024-03-09 23:58:00");
  WriteMinersRow(*ctx_, MinersRec("nexa", Local("2024-03-09 23:58:00"), "alice", 1));
  // The log keeps growing during the test, so its length is remembered and the checks look only at
  // lines added after this point.
  size_t before = Log().size();
  // 23:58:00 to 00:03:00 is exactly 300 s, so this record triggers a copy. It is dated 10 March,
  // but the archive takes the mark's date, 9 March.
  WriteMinersRow(*ctx_, MinersRec("nexa", Local("2024-03-10 00:03:00"), "alice", 2));
  auto log = Log();
  std::vector<utility::json::Value> first(log.begin() + static_cast<long>(before), log.end());
  EXPECT_EQ(CountLines(first, "warn", "check table existence failed:", "nexa_miners_20240309"), 1);
  EXPECT_EQ(CountLines(first, "error", "create miners table err"), 0);
  EXPECT_EQ(CountLines(first, "error", "add miners column table err"), 0);

  // Second copy of the same date: no existence warning, rows appended.
  ctx_->LastMinersTime = Local("2024-03-09 23:59:00");
  before = log.size();
  WriteMinersRow(*ctx_, MinersRec("nexa", Local("2024-03-10 00:05:00"), "alice", 3));
  log = Log();
  std::vector<utility::json::Value> second(log.begin() + static_cast<long>(before), log.end());
  EXPECT_EQ(CountLines(second, "warn", "check table existence failed:"), 0);
  // The live table holds a single row with id 1, yet its second copy gets id 2, so the archive
  // numbers its rows itself. Each copy shows the values from before its triggering record, and
  // save_ts is the mark at that time.
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, date, accepts, save_ts) FROM nexa_miners_20240309 "
                 "ORDER BY id"),
            (V{"1|2024-03-09 23:58:00|1.000000|2024-03-09 23:58:00",
               "2|2024-03-10 00:03:00|2.000000|2024-03-09 23:59:00"}));
  EXPECT_TRUE(Pool("SHOW TABLES LIKE 'nexa_miners_20240310'").empty());
  // The archive is the live table's definition with save_ts at the end.
  V cols = Pool("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                pool_ + "' AND TABLE_NAME = 'nexa_miners_20240309' ORDER BY ORDINAL_POSITION");
  // The 28 columns of the live table plus save_ts.
  ASSERT_EQ(cols.size(), 29u);
  EXPECT_EQ(cols.front(), "id");
  EXPECT_EQ(cols.back(), "save_ts");
}

TEST_F(MinerWritersTest, MinersStatsUpsertAndArchive) {
  Make("nexa");
  const ZonedTime mark = Local("2024-03-09 10:00:00");
  ctx_->LastMinersStatsTime = mark;
  WriteMinersStatsRow(*ctx_, StatsRec("nexa", mark, 1));
  const std::string cols =
      "shares5m, shares15m, shares30m, shares1h, shares3h, shares6h, shares12h, shares24h, "
      "shares48h, rejects5m, rejects15m, rejects30m, rejects1h, rejects3h, rejects6h, "
      "rejects12h, rejects24h, rejects48h, mhs5m, mhs15m, mhs30m, mhs1h, mhs3h, mhs6h, mhs12h, "
      "mhs24h, mhs48h, ratio5m, ratio15m, ratio30m, ratio1h, ratio3h, ratio6h, ratio12h, "
      "ratio24h, ratio48h";
  // Builds the text CONCAT_WS returns for a StatsRec row. std::to_string prints six decimals, so
  // base 1 gives 1.000000|2.000000 and so on up to 36.000000.
  auto expect_row = [](double base) {
    std::string s;
    for (int i = 0; i < 36; ++i) s += (i ? "|" : "") + std::to_string(base + i);
    return s;
  };
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', " + cols + ") FROM nexa_miners_stats"), V{expect_row(1)});
  EXPECT_EQ(CountLines(Log(), "info", "insert miners stats table sucess,miner type", "nexa"), 1);

  // Exactly 300 s past the mark, so the row with 1 to 36 is archived first and the live row then
  // changes to 100 to 135.
  WriteMinersStatsRow(*ctx_, StatsRec("nexa", Plus(mark, std::chrono::seconds(300)), 100));
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, date, user, miner, refindex) FROM nexa_miners_stats"),
            V{"1|2024-03-09 10:05:00|alice|rig1|0"});
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', " + cols + ") FROM nexa_miners_stats"),
            V{expect_row(100)});
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, date, shares5m, ratio48h, save_ts) FROM "
                 "nexa_miners_stats_20240309"),
            V{"1|2024-03-09 10:00:00|1.000000|36.000000|2024-03-09 10:00:00"});
  int updates = 0;
  for (auto& l : Log()) {
    if (!l.contains("update miners_stats table count")) continue;
    ++updates;
    EXPECT_EQ(l["update miners_stats table count"].get<int64_t>(), 1);
    EXPECT_EQ(l.value("update miners table MinerType", ""), "nexa");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(l.value("sql", "").rfind("UPDATE nexa_miners_stats SET date = ?, shares5m = ?,", 0),
              0u);
  }
  EXPECT_EQ(updates, 1);
}

TEST_F(MinerWritersTest, FailuresAreLoggedAndTheUpsertStillRuns) {
  Make("nexa");
  // An archive left without save_ts by an earlier failed column step:
  // every copy into it fails, the record is still written.
  auto pool = Admin(pool_);
  // LIKE copies the live table's definition, which has no save_ts. The name carries the mark's
  // date, so the copy finds this table already there.
  ASSERT_FALSE(pool->Exec("CREATE TABLE nexa_miners_20240309 LIKE nexa_miners", {}, nullptr));
  pool->ClosePoolDb();
  ctx_->LastMinersTime = Local("2024-03-09 10:00:00");
  WriteMinersRow(*ctx_, MinersRec("nexa", Local("2024-03-09 10:05:00"), "alice", 1));
  EXPECT_EQ(CountLines(Log(), "error", "add miners column table err"), 1);
  EXPECT_EQ(Pool("SELECT accepts FROM nexa_miners"), V{"1.000000"});
  // The mark moves on even though the copy failed, so the next attempt waits for a record 300 s
  // past the new mark.
  EXPECT_TRUE(ctx_->LastMinersTime.SameInstant(Local("2024-03-09 10:05:00")));

  // A missing live table: the lookup fails (answers no) and the insert
  // fails at its prepare step; both are logged, nothing is written.
  ctx_->LastMinersStatsTime = Local("2024-03-09 10:00:00");
  // Only 60 s past the mark, so no copy is due and the errors come from the upsert alone.
  WriteMinersStatsRow(*ctx_, StatsRec("nocoin", Local("2024-03-09 10:01:00"), 1));
  auto log = Log();
  EXPECT_EQ(CountLines(log, "error", "failed to query %s"), 1);
  EXPECT_EQ(CountLines(log, "error", "db_handle_miners_stats,Prepare err"), 1);
  EXPECT_EQ(CountLines(log, "error", "insert miners_stats table err"), 1);
}

TEST_F(MinerWritersTest, WriterTaskTakesRecordsFromTheQueue) {
  Make("nexa");
  // A mark of now keeps the miners record below 300 s, so no copy is mixed into this test.
  ctx_->LastMinersTime = ZonedTime::Now();
  ASSERT_TRUE(ctx_->Miners_ch->Send(MinersRec("nexa", ZonedTime::Now(), "alice", 4)));
  ASSERT_TRUE(ctx_->MinersStats_ch->Send(StatsRec("nexa", ZonedTime::Now(), 1)));
  V miners, stats;
  // The writer tasks run in their own threads, so the tables are polled until both have a row. The
  // pauses add up to at most 250 times 20 ms, or 5 s, before the checks fail.
  for (int i = 0; i < 250 && (miners.empty() || stats.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    miners = Pool("SELECT accepts FROM nexa_miners");
    stats = Pool("SELECT shares5m FROM nexa_miners_stats");
  }
  EXPECT_EQ(miners, V{"4.000000"});
  EXPECT_EQ(stats, V{"1.000000"});
}

}  // namespace
}  // namespace db
