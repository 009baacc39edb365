#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/schema.h"
#include "internal/db/writers.h"
#include "tests/support/private_mariadb.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::CountLines;
using V = std::vector<std::string>;

BlkDetail_db_msg Row(int64_t height, const std::string& nonce) {
  return testing::DetailRow(height, nonce);
}

// The block-detail writer of a context whose shares database is on the
// shared server.
class DetailWriterTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ctx_ = Init();
    ASSERT_TRUE(ctx_);
    for (std::string_view k : kTableKinds) ASSERT_FALSE(CreateTable(*ctx_, k, "nexa"));
  }
  // The nonces of the table's rows by id, once there are n (or after 10 s).
  V Nonces(size_t n, const std::string& table = "nexa_blk_detail") {
    V rows;
    for (int i = 0; i < 200; i++) {
      auto h = Admin(shares_);
      Rows got;
      rows.clear();
      if (!h->Query("SELECT nonce FROM " + table + " ORDER BY id", {}, &got))  // may be missing
        for (auto& r : got.Data) rows.push_back(r[0].value_or("NULL"));
      h->ClosePoolDb();
      if (rows.size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    return rows;
  }
  std::shared_ptr<DbContext> ctx_;
};

// A row the live database refuses for its content is given up, into the
// file of rows given up; the rows beside it go on, in one batch or not. A
// live table that went missing is made again.
TEST_F(DetailWriterTest, RefusedRowGivenUpMissingTableMade) {
  QueueBlkDetail(*ctx_, Row(1, "a"));
  QueueBlkDetail(*ctx_, Row(2, std::string(100, 'f')));  // longer than the column
  QueueBlkDetail(*ctx_, Row(3, "c"));
  EXPECT_EQ(Nonces(2), (V{"a", "c"}));
  EXPECT_EQ(CountLines(Log(), "warn", "blk_detail rows rejected"), 1);
  std::ifstream rejected(dir_.File(kBlkDetailRejectedFile));
  std::string line;
  ASSERT_TRUE(std::getline(rejected, line));
  EXPECT_NE(line.find(std::string(100, 'f')), std::string::npos);
  EXPECT_FALSE(std::getline(rejected, line));

  auto admin = Admin(shares_);
  ASSERT_FALSE(admin->Exec("DROP TABLE nexa_blk_detail", {}, nullptr));
  admin->ClosePoolDb();
  QueueBlkDetail(*ctx_, Row(4, "d"));
  EXPECT_EQ(Nonces(1), V{"d"});
}

// Rows whose earlier attempt may have written them are looked up first:
// found, they are not written again; not found, they are.
TEST_F(DetailWriterTest, UnclearRowsAreLookedUpFirst) {
  StopDb(*ctx_, "nexa", "server");  // the test runs the attempts itself
  ctx_->DbExit = false;
  auto [h, err] = OpenPoolDb("mysql", ctx_->sharesdbconnstr);
  ASSERT_FALSE(err);
  h->Logg = ctx_->Logg;
  {
    utility::MutexLock lk(&ctx_->DbHandleLock[kSharesDb]);
    ctx_->Shares_obj = h;
  }
  DetailBacklog b(dir_.File("own.jsonl"), ctx_->Logg);
  int64_t left = 0;
  std::string ferr;
  ASSERT_TRUE(b.Open(&left, &ferr)) << ferr;
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = 0;
  size_t split = 0;
  auto attempt = [&](int64_t pretend_unclear) {
    EXPECT_TRUE(b.Next(50ms, &rows, &unclear));
    if (pretend_unclear > 0) {
      b.Keep(pretend_unclear);
      EXPECT_TRUE(b.Next(50ms, &rows, &unclear));
      EXPECT_EQ(unclear, pretend_unclear);
    }
    return TryBlkDetailRows(*ctx_, b, rows, unclear, DetailBacklog::kBatchRows, &split);
  };
  b.Offer(Row(7, "in"));
  ASSERT_EQ(attempt(0), DetailAttempt::kWritten);
  b.Offer(Row(7, "in"));  // the same row again, as after an unclear insert
  b.Offer(Row(8, "out"));
  ASSERT_EQ(attempt(1), DetailAttempt::kWritten);  // "in" found
  ASSERT_EQ(attempt(1), DetailAttempt::kWritten);  // "out" not found
  ASSERT_EQ(attempt(0), DetailAttempt::kWritten);  // and written
  EXPECT_FALSE(b.Next(50ms, &rows, &unclear));
  EXPECT_EQ(Nonces(2), (V{"in", "out"}));
  EXPECT_EQ(CountLines(Log(), "info", "blk_detail rows found written"), 1);
  EXPECT_EQ(b.Stop(1s, 1s), 0);
}

// An insert waiting on a table another session has locked has neither
// succeeded nor failed when the stop comes: its row is left in the
// recovery file, marked as maybe written, and reaches the table once the
// lock goes. The next start does not write it again.
TEST_F(DetailWriterTest, InsertPendingAtStopIsNotWrittenTwice) {
  QueueBlkDetail(*ctx_, Row(1, "a"));
  ASSERT_EQ(Nonces(1), V{"a"});
  auto locker = Admin(shares_);
  ASSERT_FALSE(locker->Exec("LOCK TABLES nexa_blk_detail WRITE", {}, nullptr));
  QueueBlkDetail(*ctx_, Row(2, "b"));
  const std::string waiting =
      "SELECT COUNT(*) FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND "
      "state LIKE 'Waiting for table%'";
  bool blocked = false;
  for (int i = 0; i < 200 && !blocked; i++) {
    blocked = Column("", waiting) == V{"1"};
    if (!blocked) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(blocked);
  EXPECT_EQ(ctx_->BlkDetailBacklog->Stop(200ms, 200ms), 0);  // in the file, maybe written
  EXPECT_EQ(ctx_->BlkDetailBacklog->FileRows(), 1);
  StopDb(*ctx_, "nexa", "server");
  locker->ClosePoolDb();  // the lock goes with its session
  ASSERT_EQ(Nonces(2), (V{"a", "b"}));

  auto next = Init();
  ASSERT_TRUE(next);
  for (int i = 0; i < 200 && std::ifstream(dir_.File(kBlkDetailRecoveryFile)).good(); i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::ifstream(dir_.File(kBlkDetailRecoveryFile)).good());
  EXPECT_EQ(Column(shares_, "SELECT nonce FROM nexa_blk_detail ORDER BY id"), (V{"a", "b"}));
}

// The shares database on a private server that the test kills and starts
// again; the pool database on the shared one.
class DetailOutageTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string err;
    ASSERT_TRUE(priv_.Start(&err)) << err;
    priv_admin_ = PrivAdmin("");
    ASSERT_FALSE(priv_admin_->Exec("CREATE DATABASE " + shares_, {}, nullptr));
    auto ep = [](const std::string& host, int port, const std::string& user,
                 const std::string& pw, const std::string& name) {
      return "{\"ip\":\"" + host + "\",\"port\":" + std::to_string(port) + ",\"username\":\"" +
             user + "\",\"password\":\"" + pw + "\",\"dbname\":\"" + name + "\"}";
    };
    dir_.Write("db.conf", "{\"log\":{\"level\":\"info\",\"outputs\":[\"stdout\"]},\"db\":" +
                              ep(env_.host, env_.port, env_.user, env_.password, pool_) +
                              ",\"shares\":" +
                              ep(priv_.host(), priv_.port(), priv_.user(), priv_.password(),
                                 shares_) +
                              "}");
  }
  void TearDown() override {
    std::string err;
    if (!priv_.running()) {
      EXPECT_TRUE(priv_.Start(&err)) << err;
    }
    DbTest::TearDown();
  }
  std::shared_ptr<PoolDb> PrivAdmin(const std::string& db) {
    auto [h, err] = OpenPoolDb("mysql", priv_.user() + ":" + priv_.password() + "@tcp(" +
                                            priv_.host() + ":" + std::to_string(priv_.port()) +
                                            ")/" + db + "?charset=utf8");
    EXPECT_FALSE(err);
    return h;
  }
  V PrivColumn(const std::string& sql, size_t want) {
    V out;
    for (int i = 0; i < 300; i++) {
      auto h = PrivAdmin(shares_);
      Rows rows;
      out.clear();
      if (!h->Query(sql, {}, &rows))
        for (auto& r : rows.Data) out.push_back(r[0].value_or("NULL"));
      h->ClosePoolDb();
      if (out.size() >= want) break;
      std::this_thread::sleep_for(100ms);
    }
    return out;
  }
  testenv::PrivateMariaDb priv_;
  std::shared_ptr<PoolDb> priv_admin_;
};

// Rows handed over while the database is dead are kept, and written in
// their order once it is back; a rotation due meanwhile happens once.
TEST_F(DetailOutageTest, KilledDatabaseRowsWrittenInOrderOnceBack) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  for (std::string_view k : kTableKinds) ASSERT_FALSE(CreateTable(*ctx, k, "nexa"));
  {
    utility::MutexLock lk(&ctx->BlkDetailLock);
    ctx->LastBlockDetailHeight = 1000;
  }
  QueueBlkDetail(*ctx, Row(1000, "n0"));
  ASSERT_EQ(PrivColumn("SELECT nonce FROM nexa_blk_detail", 1), V{"n0"});

  priv_.Kill();
  V want = {"n0"};
  for (int i = 1; i <= 40; i++) {
    std::string n = "n" + std::to_string(i);
    QueueBlkDetail(*ctx, Row(i <= 20 ? 1050 : 1101 + i, n));
    want.push_back(n);
  }
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(CountLines(Log(), "warn", "blk_detail rows waiting for the database"), 1);
  std::string err;
  ASSERT_TRUE(priv_.Start(&err)) << err;

  V got = PrivColumn("SELECT nonce FROM nexa_block_detail_1000_1121 ORDER BY id", 21);
  V live = PrivColumn("SELECT nonce FROM nexa_blk_detail ORDER BY id", 20);
  got.insert(got.end(), live.begin(), live.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(PrivColumn("SELECT CONCAT_WS('|', `from`, `to`) FROM nexa_blk_height_detail", 1),
            V{"1000|1122"});
  auto log = Log();
  EXPECT_EQ(CountLines(log, "info", "blk_detail rows written after retries"), 1);
  EXPECT_GE(CountLines(log, "error", "Pool db ", "disconnected"), 1);
}

// StopDb while the database is dead leaves the rows in the recovery file;
// the next start writes them and removes the file.
TEST_F(DetailOutageTest, StopWhileDeadNextStartWrites) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  for (std::string_view k : kTableKinds) ASSERT_FALSE(CreateTable(*ctx, k, "nexa"));
  priv_.Kill();
  for (int i = 1; i <= 5; i++) QueueBlkDetail(*ctx, Row(2000 + i, "s" + std::to_string(i)));
  std::this_thread::sleep_for(500ms);
  StopDb(*ctx, "nexa", "server");
  QueueBlkDetail(*ctx, Row(2006, "s6"));  // a share after the stop
  EXPECT_EQ(ctx->BlkDetailBacklog->FileRows(), 6);
  EXPECT_EQ(CountLines(Log(), "warn", "blk_detail rows left in recovery file"), 1);

  std::string err;
  ASSERT_TRUE(priv_.Start(&err)) << err;
  auto next = Init();
  ASSERT_TRUE(next);
  EXPECT_EQ(PrivColumn("SELECT nonce FROM nexa_blk_detail ORDER BY id", 6),
            (V{"s1", "s2", "s3", "s4", "s5", "s6"}));
  for (int i = 0; i < 100 && std::ifstream(dir_.File(kBlkDetailRecoveryFile)).good(); i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::ifstream(dir_.File(kBlkDetailRecoveryFile)).good());
}

}  // namespace
}  // namespace db
