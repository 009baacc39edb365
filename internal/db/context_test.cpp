/*
 * Runs a context through its life against live databases: a test fills tables or rewrites db.conf,
 * makes a context with Init, and compares its start values, queues and handles with what the
 * databases and the configuration should give. The writers run in their own tasks, so their work
 * is seen through the log, a queue's size or RunningWriters, each polled for a bounded time. The
 * configuration tests at the end need no database.
 */
#include "internal/db/context.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/db/datetime.h"
#include "internal/db/db_testing.h"
#include "internal/db/schema.h"
#include "internal/db/statements.h"

namespace db {
namespace {

using testing::CountLines;

class ContextTest : public testing::DbTest {
 protected:
  // Tells a start value that fell back to the current time from one read out of a row. A time in
  // the future fails too, since the value was taken before this check runs.
  static bool NearNow(const utility::ZonedTime& t) {
    auto d = std::chrono::system_clock::now() - t.instant;
    return d >= std::chrono::seconds(0) && d < std::chrono::seconds(60);
  }
  // Waits until the log holds a line (the writers log from their tasks).
  bool WaitForLine(const std::string& level, const std::string& key, const std::string& value) {
    // 250 rounds of 20 ms bound the wait to about five seconds, and a line that is already there
    // returns without a sleep.
    for (int i = 0; i < 250; ++i) {
      if (CountLines(Log(), level, key, value) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(ContextTest, FirstStartOnEmptyDatabases) {
  ::testing::internal::CaptureStderr();
  // The capture has to be running before this call, because the process lines about opening the
  // databases go to standard error while the context is being made.
  auto ctx = Init();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ctx);
  EXPECT_NE(err.find(" open db!\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("open db err"), std::string::npos) << err;
  EXPECT_EQ(ctx->Coin, "nexa");
  EXPECT_EQ(ctx->Module, "server");
  EXPECT_EQ(ctx->dbconnstr, env_.user + ":" + env_.password + "@tcp(" + env_.host + ":" +
                                std::to_string(env_.port) + ")/" + pool_ + "?charset=utf8");
  // None of the five tables exists yet, so each of these times falls back to the current time.
  for (auto* t : {&ctx->LastMinersTime, &ctx->LastMinersStatsTime, &ctx->LastPoolBlkStatsTime,
                  &ctx->LastBlockNewTime, &ctx->LastAddressTime})
    EXPECT_TRUE(NearNow(*t));
  EXPECT_EQ(ctx->LastBlockDetailHeight, -1);

  // A missing table shows up in two ways: the five time values fail at the existence check, while
  // the height of the block-detail table fails at the read itself. Each gives exactly one warning.
  auto log = Log();
  for (const char* t : {"nexa_miners", "nexa_miners_stats", "nexa_pool_blkstats", "nexa_blk_new",
                        "nexa_address"})
    EXPECT_EQ(CountLines(log, "warn", "check table existence failed:", t), 1) << t;
  EXPECT_EQ(CountLines(log, "warn", "get failed:", "nexa_blk_detail"), 1);
  EXPECT_EQ(CountLines(log, "error", "Pool db "), 0);

  // The sizes are written out instead of using the constants of the header, so a change to a
  // constant fails here.
  EXPECT_EQ(ctx->AppExit->capacity(), 256u);
  EXPECT_EQ(ctx->Miners_ch->capacity(), 32768u);
  EXPECT_EQ(ctx->MinersStats_ch->capacity(), 32768u);
  EXPECT_EQ(ctx->PoolBlkStats_ch->capacity(), 32768u);
  EXPECT_EQ(ctx->BlkDetail_ch->capacity(), 32768u);
  EXPECT_EQ(ctx->BlkNew_ch->capacity(), 32768u);
  EXPECT_EQ(ctx->Address_ch->capacity(), 16u);
  // The count must already be full when Init returns, as nothing here waits for the writers to
  // come up.
  EXPECT_EQ(ctx->RunningWriters.load(), 6);
}

TEST_F(ContextTest, StartValuesComeFromTheNewestRows) {
  auto pool = Admin(pool_);
  auto shares = Admin(shares_);
  // Build the tables with the context of a first start, then fill them.
  {
    auto first = Init();
    ASSERT_TRUE(first);
    // CreateTable needs a context for its handles, which is why a first one is made and finished
    // before the start under test.
    for (std::string_view k : kTableKinds) ASSERT_FALSE(CreateTable(*first, k, "nexa"));
    Finish(*first);
  }
  // The later date goes in first and so gets the lower id. A read by greatest date would give
  // 2024-01-02, a read by highest id gives 2023-12-31.
  ASSERT_FALSE(pool->Exec("INSERT INTO nexa_miners (date) VALUES ('2024-01-02 03:04:05'),"
                          "('2023-12-31 23:59:59')", {}, nullptr));
  ASSERT_FALSE(pool->Exec("INSERT INTO nexa_miners_stats (date) VALUES ('2024-05-06 07:08:09')",
                          {}, nullptr));
  // Same order trick for heights: the greatest is 1200, but the newest row holds 0, which must
  // also stay distinct from the -1 that means no height.
  ASSERT_FALSE(shares->Exec("INSERT INTO nexa_blk_detail (date, height) VALUES "
                            "('2024-01-01 00:00:00', 1200), ('2024-01-01 00:00:00', 0)", {},
                            nullptr));
  // An all-zero date does not read as a time.
  ASSERT_FALSE(pool->Exec("SET STATEMENT sql_mode = '' FOR INSERT INTO nexa_pool_blkstats (date) "
                          "VALUES ('0000-00-00 00:00:00')",
                          {}, nullptr));
  pool->ClosePoolDb();
  shares->ClosePoolDb();

  auto ctx = Init();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(DateText(ctx->LastMinersTime), "2023-12-31 23:59:59");  // highest id, not latest
  EXPECT_EQ(DateText(ctx->LastMinersStatsTime), "2024-05-06 07:08:09");
  EXPECT_EQ(ctx->LastBlockDetailHeight, 0);  // height 0 is a height, not "none"
  EXPECT_TRUE(NearNow(ctx->LastBlockNewTime));  // empty table
  EXPECT_TRUE(NearNow(ctx->LastAddressTime));
  // The row is found but its date is refused by the parser, so the value falls back to the current
  // time.
  EXPECT_TRUE(NearNow(ctx->LastPoolBlkStatsTime));
  auto log = Log();
  EXPECT_EQ(CountLines(log, "warn", "get failed:", "nexa_blk_new"), 1);  // exists, no row
  // Only the all-zero date gets as far as parsing; the empty tables fail earlier, with no value to
  // parse. Hence exactly one such line.
  int parse = 0;
  for (auto& l : log) parse += l.contains("parse datetime error");
  EXPECT_EQ(parse, 1);
}

TEST_F(ContextTest, StopDbEndsWritersClosesQueuesAndHandles) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  // Own shares of both handles, taken before the stop, let the test look at the very objects that
  // StopDb closes.
  auto pool = ctx->PoolHandle();
  auto shares = ctx->SharesHandle();
  // Let every writer reach its wait on the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StopDb(*ctx, "nexa", "server");
  EXPECT_TRUE(ctx->DbExit.load());
  EXPECT_TRUE(pool->closed());
  EXPECT_TRUE(shares->closed());
  EXPECT_EQ(pool->Ping().text(), kErrClosed);
  EXPECT_TRUE(ctx->Miners_ch->closed());
  EXPECT_TRUE(ctx->Address_ch->closed());
  // Once a queue is closed, Send reports false and Receive returns a default record instead of
  // waiting. That default record is what wakes the writers.
  EXPECT_FALSE(ctx->Miners_ch->Send(Miners_db_msg{}));
  EXPECT_FALSE(ctx->PoolBlkStats_ch->Send(PoolBlkStats_db_msg{}));
  EXPECT_EQ(ctx->Miners_ch->Receive().Msg, "");
  EXPECT_FALSE(ctx->AppExit->closed());
  EXPECT_TRUE(ctx->AppExit->Send(true));

  // Waits up to about five seconds for the writers to leave their loops; the check after the loop
  // decides the result.
  for (int i = 0; i < 250 && ctx->RunningWriters.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ctx->RunningWriters.load(), 0);
  // Each writer waiting on its queue took the empty record and ended; the
  // block-detail writer ended with the stop of its backlog instead.
  auto log = Log();
  for (const char* w : {"do_handle_miners", "do_handle_miners_stats", "do_handle_pool_blkstats",
                        "do_handle_blk_new", "do_handle_address"})
    EXPECT_EQ(CountLines(log, "error", w, "unkown msg "), 1) << w;
  EXPECT_EQ(CountLines(log, "error", "do_handle_blk_detail", "unkown msg "), 0);
  EXPECT_TRUE(ctx->BlkDetailBacklog->stopped());
}

TEST_F(ContextTest, WriterDropsARecordOfAnotherKind) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  Miners_db_msg rec;
  // The record's Msg names another kind than the queue it is sent on, so the miners writer logs it
  // as unknown.
  rec.Msg = "miners_stats";
  ASSERT_TRUE(ctx->Miners_ch->Send(rec));
  EXPECT_TRUE(WaitForLine("error", "do_handle_miners", "unkown msg miners_stats"));
  BlkNew_db_msg nb;
  nb.Msg = "blk_new";
  nb.MinerType = "nexa";
  ASSERT_TRUE(ctx->BlkNew_ch->Send(nb));
  // Waits up to two seconds for the writer to take the record off its queue.
  for (int i = 0; i < 100 && ctx->BlkNew_ch->size() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(CountLines(Log(), "error", "Pool db "), 0);
}

TEST_F(ContextTest, RefusedConnectionTextGivesNoContext) {
  // The slash in the pool database name ends up in the connection text, where a slash also sets
  // off the name, and the text is refused as malformed.
  dir_.Write("db.conf", testing::DbConfJson(env_.host, env_.port, env_.user, env_.password,
                                            "a/b", shares_));
  ::testing::internal::CaptureStderr();
  auto ctx = Init();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ctx);
  EXPECT_NE(err.find(" [db],open db err: invalid DSN"), std::string::npos) << err;
  // This line is written even though one of the two opens failed, so it does not by itself mean
  // that both databases are open.
  EXPECT_NE(err.find(" open db!\n"), std::string::npos) << err;
  auto log = Log();
  int n = 0;
  for (auto& l : log) n += l.value("level", "") == "info" && l.contains("create db failed: ");
  EXPECT_EQ(n, 1);
}

TEST_F(ContextTest, MissingSharesEndpointOnlyFailsTheSharesDatabase) {
  // Without a "shares" member its fields stay empty and the port 0. The resulting text is still
  // well formed, so unlike a refused text it lets the context be made, and the failure only shows
  // when the database is pinged.
  dir_.Write("db.conf", "{\"log\":{\"level\":\"info\",\"outputs\":[\"stdout\"]},\"db\":{\"ip\":\"" +
                            env_.host + "\",\"port\":" + std::to_string(env_.port) +
                            ",\"username\":\"" + env_.user + "\",\"password\":\"" +
                            env_.password + "\",\"dbname\":\"" + pool_ + "\"}}");
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->sharesdbconnstr, ":@tcp(:0)/?charset=utf8");
  auto log = Log();
  EXPECT_EQ(CountLines(log, "error", "Pool db ", "disconnected"), 1);
  EXPECT_EQ(CountLines(log, "error", "reconnect ping db", "failed"), 1);
  EXPECT_EQ(ctx->LastBlockDetailHeight, -1);
  // A table that cannot be looked up counts as missing.
  EXPECT_EQ(CheckTableIsExist(*ctx, "nexa_blk_new"), false);
}

TEST(ConfigTest, DecodesMembersAndRefusesWrongKinds) {
  DbConfig cfg;
  std::string err;
  // Member names match in any letter case ("LOG", "Db"), the unknown "extra" is passed over, and
  // the absent shares section keeps its defaults.
  ASSERT_TRUE(DecodeDbConfig(
      "{\"LOG\":{\"level\":\"warn\",\"outputs\":[\"stdout\"]},\"Db\":{\"ip\":\"h\",\"port\":3306,"
      "\"username\":\"u\",\"password\":\"p\",\"dbname\":\"d\"},\"extra\":1,"
      "\"logrotate\":{\"maxsize\":5,\"compress\":true}}",
      cfg, &err))
      << err;
  EXPECT_EQ(cfg.Log.Level, "warn");
  EXPECT_EQ(cfg.Db.Ip, "h");
  EXPECT_EQ(cfg.Db.Port, 3306);
  EXPECT_EQ(cfg.Db.Dbname, "d");
  EXPECT_EQ(cfg.Shares.Ip, "");
  EXPECT_EQ(cfg.Logrotae.MaxSize, 5);
  EXPECT_TRUE(cfg.Logrotae.Compress);

  DbConfig bad;
  // A port given as text is the wrong kind: the decode reports failure but carries on with the
  // members after it.
  EXPECT_FALSE(DecodeDbConfig("{\"db\":{\"port\":\"3306\",\"ip\":\"h\"}}", bad, &err));
  EXPECT_EQ(bad.Db.Ip, "h");  // the other members are still read
  EXPECT_FALSE(DecodeDbConfig("{", bad, &err));
}

TEST(ConfigDeathTest, UnreadableOrInvalidFileEndsTheProcess) {
  // The threadsafe style starts the test program anew for each death check instead of only
  // forking, which matters when other tests have left threads in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DbConfig cfg;
  EXPECT_EXIT(InitConfig(cfg, "/nonexistent/db.conf"), ::testing::ExitedWithCode(1),
              "/nonexistent/db.conf");
  testenv::TempDir d;
  d.Write("db.conf", "{\"shares\":{\"port\":true}}");
  EXPECT_EXIT(InitConfig(cfg, d.File("db.conf")), ::testing::ExitedWithCode(1), "db.conf");
}

}  // namespace
}  // namespace db
