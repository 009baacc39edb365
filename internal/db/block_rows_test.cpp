/*
 * Drives the block-table writers against test databases, both by direct calls and through the
 * queues that the writer tasks read. The fixture makes every kind of table for one coin. A test
 * then sets the rotation mark in the context by hand, writes records around it, and reads back the
 * tables, the mark and the log. The mark has to be set before the first write, since a record is
 * compared with it to decide whether the live table is renamed.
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

// Reward and fee stay unset, and the row test expects them back as 0.000000. The date decides
// whether the record rotates the table, so each test passes its own.
PoolBlkStats_db_msg BlkStats(const ZonedTime& date, int64_t height) {
  PoolBlkStats_db_msg r;
  r.Msg = "pool_blkstats";
  r.MinerType = "nexa";
  r.Date = date;
  r.FromGroup = 7;  // not stored
  r.Height = height;
  r.Hash = std::string(64, 'a');
  r.Pow = r.Hash;
  r.Net_target = "00ff";
  r.Submit = "y";
  r.Success = 0;
  r.Accepts = 12.5;
  r.Rejects = 2;
  r.Nonce = "0102030405060708";
  r.SubIdx = 3;
  return r;
}

// The date is fixed because the row and the range row are compared as whole texts. Success is left
// unset and is expected back as 0; the -1 in SubIdx shows that a negative number survives the
// trip.
BlkDetail_db_msg Detail(int64_t height, const std::string& user = "alice") {
  BlkDetail_db_msg r;
  r.Msg = "blk_detail";
  r.MinerType = "nexa";
  r.Date = Local("2024-03-09 10:00:00");
  r.Height = height;
  r.Hash = "beef";
  r.User = user;
  r.Miner = "rig1";
  r.Index = "0";
  r.Miner_diff = 16;
  r.Pool_diff = 1;
  r.Nonce = "aa55";
  r.SubIdx = -1;
  return r;
}

// Holds a started context together with helpers that read the pool and the shares database by
// plain SQL, so that results are checked in the tables and not through the writers under test.
class BlockWritersTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ctx_ = Init();
    ASSERT_TRUE(ctx_);
    // With all tables present from the start, a test can tell an empty table from a missing one,
    // and a rotation always has a live table to rename.
    for (std::string_view k : kTableKinds) ASSERT_FALSE(CreateTable(*ctx_, k, "nexa"));
  }
  V Pool(const std::string& sql) { return Column(pool_, sql); }
  V Shares(const std::string& sql) { return Column(shares_, sql); }
  // Ordering by id gives the order in which rows went in, which need not be the order of heights,
  // e.g. 1000, 1100, 999.
  V Heights(const std::string& table) {
    return Shares("SELECT height FROM " + table + " ORDER BY id");
  }
  // Uses a handle of its own and closes it, so the handles in ctx_ are not touched. The error is
  // returned for the caller to assert on.
  Error SharesExec(const std::string& sql) {
    auto h = Admin(shares_);
    Error err = h->Exec(sql, {}, nullptr);
    h->ClosePoolDb();
    return err;
  }
  std::shared_ptr<DbContext> ctx_;
};

TEST_F(BlockWritersTest, PoolBlkStatsRowAndDayRotation) {
  ctx_->LastPoolBlkStatsTime = Local("2024-03-09 08:00:00");
  // The same day as the mark: both give the digits 20240309, so there is no rename even one second
  // before midnight.
  WritePoolBlkStatsRow(*ctx_, BlkStats(Local("2024-03-09 23:59:59"), 100));
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, date, height, hash, pow, net_target, submit, success, "
                 "accepts, rejects, reward, fee, nonce, subidx) FROM nexa_pool_blkstats"),
            V{"1|2024-03-09 23:59:59|100|" + std::string(64, 'a') + "|" + std::string(64, 'a') +
              "|00ff|y|0|12.500000|2.000000|0.000000|0.000000|0102030405060708|3"});
  // An underscore is a wildcard in LIKE, so each is escaped to match literally. The last one keeps
  // the live table itself out of the result.
  EXPECT_TRUE(Pool("SHOW TABLES LIKE 'nexa\\_pool\\_blkstats\\_%'").empty());

  // The first record of the next day moves the table to the mark's date.
  auto next = BlkStats(Local("2024-03-10 00:00:01"), 101);
  WritePoolBlkStatsRow(*ctx_, next);
  EXPECT_TRUE(ctx_->LastPoolBlkStatsTime == next.Date);
  EXPECT_EQ(Pool("SELECT height FROM nexa_pool_blkstats_20240309"), V{"100"});
  // The id starts again at 1 because the live table is a new one, made after the rename.
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, height) FROM nexa_pool_blkstats"), V{"1|101"});
  WritePoolBlkStatsRow(*ctx_, BlkStats(Local("2024-03-10 18:00:00"), 102));
  EXPECT_EQ(Pool("SELECT height FROM nexa_pool_blkstats ORDER BY id"), (V{"101", "102"}));

  // Three days without a candidate: one archive, named after the mark.
  WritePoolBlkStatsRow(*ctx_, BlkStats(Local("2024-03-13 09:00:00"), 103));
  // The mark had moved to 10 March with the previous rotation, so both rows of that day are found
  // under that date, and the days between leave no tables.
  EXPECT_EQ(Pool("SELECT height FROM nexa_pool_blkstats_20240310 ORDER BY id"), (V{"101", "102"}));
  EXPECT_EQ(Pool("SHOW TABLES LIKE 'nexa\\_pool\\_blkstats\\_%'"),
            (V{"nexa_pool_blkstats_20240309", "nexa_pool_blkstats_20240310"}));

  // A clock set back also rotates: the test is only for a difference.
  WritePoolBlkStatsRow(*ctx_, BlkStats(Local("2024-03-12 09:00:00"), 104));
  // The archive takes the mark's date, 13 March, and not the date of the record that set off the
  // rename.
  EXPECT_EQ(Pool("SELECT height FROM nexa_pool_blkstats_20240313"), V{"103"});
  EXPECT_EQ(Pool("SELECT height FROM nexa_pool_blkstats"), V{"104"});
  EXPECT_EQ(CountLines(Log(), "warn", "pool_blkstats rename ", "failed"), 0);
}

TEST_F(BlockWritersTest, FailedDayRenameKeepsTheOldTable) {
  // The archive name is taken already: the rename fails, the mark still
  // moves and the record goes into the old live table.
  auto pool = Admin(pool_);
  ASSERT_FALSE(pool->Exec("CREATE TABLE nexa_pool_blkstats_20240309 (x INT)", {}, nullptr));
  pool->ClosePoolDb();
  ctx_->LastPoolBlkStatsTime = Local("2024-03-09 08:00:00");
  // Still the mark's day, so this row is in the live table before the rename is tried.
  WritePoolBlkStatsRow(*ctx_, BlkStats(Local("2024-03-09 09:00:00"), 1));
  WritePoolBlkStatsRow(*ctx_, BlkStats(Local("2024-03-10 09:00:00"), 2));
  EXPECT_EQ(CountLines(Log(), "warn", "pool_blkstats rename ", "failed"), 1);
  EXPECT_EQ(Pool("SELECT height FROM nexa_pool_blkstats ORDER BY id"), (V{"1", "2"}));
  // The mark moves before the rename is tried, so further records of 10 March would find the same
  // date and not try it again.
  EXPECT_EQ(DateText(ctx_->LastPoolBlkStatsTime), "2024-03-10 09:00:00");
}

TEST_F(BlockWritersTest, PoolBlkStatsWriterTaskWritesQueuedRecords) {
  // Today's mark and a record of today keep the rotation out of this test, which is only about the
  // way from the queue to the table.
  ctx_->LastPoolBlkStatsTime = ZonedTime::Now();
  auto rec = BlkStats(ZonedTime::Now(), 55);
  ASSERT_TRUE(ctx_->PoolBlkStats_ch->Send(rec));
  V rows;
  // The writer task runs on its own, so the table is polled: up to 250 waits of 20 ms, five
  // seconds of sleep in all, ending at the first row seen.
  for (int i = 0; i < 250 && rows.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rows = Pool("SELECT height FROM nexa_pool_blkstats");
  }
  EXPECT_EQ(rows, V{"55"});
}

// The height rotation: a table that began at the mark is archived by the
// first share more than 100 above it.
TEST_F(BlockWritersTest, BlockDetailHeightRotation) {
  ctx_->LastBlockDetailHeight = 1000;
  Save_blk_detail(*ctx_, Detail(1000));
  Save_blk_detail(*ctx_, Detail(1100));  // exactly 100: no rotation
  Save_blk_detail(*ctx_, Detail(999));   // below the mark: no rotation
  EXPECT_EQ(Heights("nexa_blk_detail"), (V{"1000", "1100", "999"}));
  EXPECT_EQ(ctx_->LastBlockDetailHeight, 1000);

  ::testing::internal::CaptureStderr();
  Save_blk_detail(*ctx_, Detail(1101, "bob"));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The archive name runs from the old mark to one below the new height: 1000 and 1101 - 1 = 1100.
  EXPECT_NE(err.find(" do_handle_blk_detail nexa_blk_detail nexa_block_detail_1000_1100\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(ctx_->LastBlockDetailHeight, 1101);
  EXPECT_EQ(Heights("nexa_block_detail_1000_1100"), (V{"1000", "1100", "999"}));
  EXPECT_EQ(Shares("SELECT CONCAT_WS('|', id, date, height, hash, user, miner, refindex, success, "
                   "miner_diff, pool_diff, nonce, subidx) FROM nexa_blk_detail"),
            V{"1|2024-03-09 10:00:00|1101|beef|bob|rig1|0|0|16.000000|1.000000|aa55|-1"});
  // The range row stores the new height itself as its end, 1101, while the archive name ends at
  // 1100.
  EXPECT_EQ(Shares("SELECT CONCAT_WS('|', id, date, `from`, `to`) FROM nexa_blk_height_detail"),
            V{"1|2024-03-09 10:00:00|1000|1101"});

  // The next table begins at 1101.
  Save_blk_detail(*ctx_, Detail(1201));
  EXPECT_EQ(Heights("nexa_blk_detail"), (V{"1101", "1201"}));
  Save_blk_detail(*ctx_, Detail(1202));
  EXPECT_EQ(Heights("nexa_block_detail_1101_1201"), (V{"1101", "1201"}));
  EXPECT_EQ(Shares("SELECT CONCAT_WS('|', `from`, `to`) FROM nexa_blk_height_detail ORDER BY id"),
            (V{"1000|1101", "1101|1202"}));
  EXPECT_EQ(CountLines(Log(), "warn", "pool_detail rename ", "failed"), 0);
}

// A mark of zero or below means that no start height is known, and -1 is what
// GetLastHeightFromTable returns when it fails. DetailRotates refuses such marks before it
// subtracts, so even a height of 5000000 renames nothing, and writing a row does not set the mark
// either.
TEST_F(BlockWritersTest, NoRotationWithoutAPositiveMark) {
  for (int64_t mark : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(mark);
    ctx_->LastBlockDetailHeight = mark;
    ::testing::internal::CaptureStderr();
    Save_blk_detail(*ctx_, Detail(5000000));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("do_handle_blk_detail"), std::string::npos);
    EXPECT_EQ(ctx_->LastBlockDetailHeight, mark);
  }
  // One row from each pass of the loop, both in the same live table.
  EXPECT_EQ(Heights("nexa_blk_detail"), (V{"5000000", "5000000"}));
  EXPECT_TRUE(Shares("SELECT id FROM nexa_blk_height_detail").empty());
}

TEST_F(BlockWritersTest, FailedDetailRenameStillWritesTheRangeRow) {
  auto shares = Admin(shares_);
  // Takes the name that the rotation from 1000 to 1101 will want, so the rename has to fail.
  ASSERT_FALSE(shares->Exec("CREATE TABLE nexa_block_detail_1000_1100 (x INT)", {}, nullptr));
  shares->ClosePoolDb();
  ctx_->LastBlockDetailHeight = 1000;
  Save_blk_detail(*ctx_, Detail(1000));
  Save_blk_detail(*ctx_, Detail(1101));
  EXPECT_EQ(CountLines(Log(), "warn", "pool_detail rename ", "failed"), 1);
  // The live table was not moved, so the row that set off the rotation joins the older one there.
  // The mark and the range row go on as if the rename had worked.
  EXPECT_EQ(Heights("nexa_blk_detail"), (V{"1000", "1101"}));
  EXPECT_EQ(Shares("SELECT CONCAT_WS('|', `from`, `to`) FROM nexa_blk_height_detail"),
            V{"1000|1101"});
  EXPECT_EQ(ctx_->LastBlockDetailHeight, 1101);
}

TEST_F(BlockWritersTest, SaveBlkDetailRefusesAnotherKind) {
  ctx_->LastBlockDetailHeight = 1000;
  // A height of 2000 would rotate the table, so an unchanged mark shows that the kind is refused
  // before the rotation step.
  auto rec = Detail(2000);
  rec.Msg = "blk_new";
  Save_blk_detail(*ctx_, rec);
  EXPECT_EQ(CountLines(Log(), "error", "save_blk_detail", "unkown msg blk_new"), 1);
  EXPECT_TRUE(Heights("nexa_blk_detail").empty());
  EXPECT_EQ(ctx_->LastBlockDetailHeight, 1000);
}

TEST_F(BlockWritersTest, SharesDatabaseDownDropsTheRow) {
  // Point the shares handle and its reconnect text at a port nobody
  // listens on.
  int port = testenv::FreePort();
  std::string conn = env_.user + ":" + env_.password + "@tcp(127.0.0.1:" + std::to_string(port) +
                     ")/" + shares_ + "?charset=utf8";
  // Opening succeeds although nobody listens there, because it only parses the text; the failure
  // shows at the first liveness check.
  auto [dead, err] = OpenPoolDb("mysql", conn);
  ASSERT_FALSE(err);
  {
    // SharesHandle copies the pointer under this same lock. The text is replaced along with the
    // handle so that a reconnect cannot reach the real database.
    utility::MutexLock lk(&ctx_->DbHandleLock[kSharesDb]);
    ctx_->sharesdbconnstr = conn;
    ctx_->Shares_obj = dead;
  }
  ctx_->LastBlockDetailHeight = 1000;
  // 200 above the mark, so this share would rotate. The liveness check comes first and returns,
  // which leaves the mark at 1000 for a later share.
  Save_blk_detail(*ctx_, Detail(1200));
  EXPECT_EQ(CountLines(Log(), "error", "Pool db ", "disconnected"), 1);
  EXPECT_EQ(ctx_->LastBlockDetailHeight, 1000);
  EXPECT_TRUE(Heights("nexa_blk_detail").empty());
}

TEST_F(BlockWritersTest, BlockDetailWriterTaskUsesTheSameSteps) {
  ctx_->LastBlockDetailHeight = 1000;  // before the record is queued
  ASSERT_TRUE(QueueBlkDetail(*ctx_, Detail(1101)));
  V rows;
  // The same bounded polling as for the pool statistics, here on the range row, which appears only
  // if the writer task went through the rotation.
  for (int i = 0; i < 250 && rows.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rows = Shares("SELECT CONCAT_WS('|', `from`, `to`) FROM nexa_blk_height_detail");
  }
  EXPECT_EQ(rows, V{"1000|1101"});
  // The range row goes in once the live table is made again, and the
  // detail row after it.
  V details;
  for (int i = 0; i < 250 && details.empty(); ++i) {
    details = Heights("nexa_blk_detail");
    if (details.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(details, V{"1101"});
}

// Rows written as one statement are stored exactly as rows written one by
// one: texts with quotes, backslashes, other scripts and nothing at all,
// small and large difficulties, negative numbers. A batch that a row's
// content spoils goes in not at all.
TEST_F(BlockWritersTest, BatchStoresWhatSingleRowsStore) {
  std::vector<BlkDetail_db_msg> rows;
  for (const char* user : {"o'hara", "back\\slash", "\xe7\x9f\xbf\xe5\xb7\xa5", "", "a\"b"}) {
    rows.push_back(Detail(1000 + static_cast<int64_t>(rows.size()), user));
  }
  rows[1].Miner_diff = 1e-9;
  rows[2].Pool_diff = 123456789.25;
  rows[3].SubIdx = 7;
  rows[4].Success = 1;
  const std::string all =
      "SELECT CONCAT_WS('|', date, height, hash, user, miner, refindex, success, miner_diff, "
      "pool_diff, nonce, subidx) FROM nexa_blk_detail ORDER BY id";
  size_t sent = 0;
  {
    // InsertBlkDetailRows is called directly here, without Save_blk_detail, which would take this
    // lock itself.
    utility::MutexLock lk(&ctx_->BlkDetailLock);
    // A span of one row takes the bound-parameter path through InsertPoolDb. What it stores is the
    // reference for the batch below, which is sent as SQL text.
    for (const auto& r : rows)
      ASSERT_FALSE(InsertBlkDetailRows(*ctx_, std::span<const BlkDetail_db_msg>(&r, 1), &sent));
  }
  const V single = Shares(all);
  ASSERT_EQ(single.size(), rows.size());
  ASSERT_FALSE(SharesExec("TRUNCATE TABLE nexa_blk_detail"));
  {
    utility::MutexLock lk(&ctx_->BlkDetailLock);
    ASSERT_FALSE(InsertBlkDetailRows(*ctx_, rows, &sent));
  }
  EXPECT_EQ(sent, rows.size());
  // The query leaves out the id, so only the contents and their order are compared.
  EXPECT_EQ(Shares(all), single);

  ASSERT_FALSE(SharesExec("TRUNCATE TABLE nexa_blk_detail"));
  rows[3].Nonce = std::string(100, 'f');  // longer than the column
  OpError e;
  {
    utility::MutexLock lk(&ctx_->BlkDetailLock);
    e = InsertBlkDetailRows(*ctx_, rows, &sent);
  }
  // 1406 is the MySQL error for data too long for a column. The four rows that would fit are
  // absent as well, since all five travel in one statement.
  EXPECT_EQ(e.code, 1406u) << e.err.text();
  EXPECT_TRUE(Shares(all).empty());
}

TEST_F(BlockWritersTest, AddressRowsAndNewBlocks) {
  Address_db_msg a;
  a.Msg = "address";
  a.MinerType = "nexa";
  a.Date = Local("2024-03-09 10:00:00");
  a.Addr = "nexa:qabc";
  a.Sum = "alias1";
  a.Valid = true;
  WriteAddressRow(*ctx_, a);
  WriteAddressRow(*ctx_, a);  // addr is the key: refused
  EXPECT_EQ(Pool("SELECT CONCAT_WS('|', id, date, addr, alias, valid) FROM nexa_address"),
            V{"1|2024-03-09 10:00:00|nexa:qabc|alias1|1"});
  auto log = Log();
  // One refused insert leaves two error lines: this one from the insert itself and the next from
  // WriteAddressRow.
  EXPECT_EQ(CountLines(log, "error", "db_handle_address,Exec err"), 1);
  EXPECT_EQ(CountLines(log, "error", "insert address table err"), 1);

  BlkNew_db_msg nb;
  nb.Msg = "blk_new";
  nb.MinerType = "nexa";
  nb.Height = 9;
  ASSERT_TRUE(ctx_->BlkNew_ch->Send(nb));
  a.Addr = "nexa:qdef";
  ASSERT_TRUE(ctx_->Address_ch->Send(a));
  V rows;
  // Waits for two rows because the first address is already stored; only the second comes through
  // the queue.
  for (int i = 0; i < 250 && rows.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rows = Pool("SELECT addr FROM nexa_address ORDER BY id");
  }
  EXPECT_EQ(rows, (V{"nexa:qabc", "nexa:qdef"}));
  // The record sent to BlkNew_ch is not expected to leave a row in its table.
  EXPECT_TRUE(Shares("SELECT id FROM nexa_blk_new").empty());
}

}  // namespace
}  // namespace db
