// The block-detail writer at its edges, against real MariaDB: an insert
// whose outcome is unknown while it still waits on a lock, a look-up among
// the rows of several writers, statements the database keeps refusing,
// and texts on a table of another character set than the connection's.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/mysql_handle.h"
#include "internal/db/schema.h"
#include "internal/db/writers.h"
#include "tests/support/private_mariadb.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::CountLines;
using V = std::vector<std::string>;

BlkDetail_db_msg Row(const std::string& nonce) { return testing::DetailRow(5000, nonce); }

std::vector<BlkDetail_db_msg> Rows(const std::string& prefix, int n) {
  std::vector<BlkDetail_db_msg> v;
  for (int i = 0; i < n; i++) v.push_back(Row(prefix + std::to_string(i)));
  return v;
}

// nonce -> rows with it, in a column of nonces.
std::map<std::string, int> Count(const V& nonces) {
  std::map<std::string, int> m;
  for (const std::string& n : nonces) ++m[n];
  return m;
}

// A session of the test's own on one connection (a transaction needs one).
class Session {
 public:
  explicit Session(const ConnParams& p) { EXPECT_FALSE(MysqlConn::Connect(p, &c_)) << p.Host; }
  void Exec(const std::string& sql) {
    OpError e = c_.Run(sql, {}, nullptr, nullptr);
    EXPECT_FALSE(e) << sql << ": " << e.err.text();
  }
  std::string One(const std::string& sql) {
    db::Rows rows;
    OpError e = c_.Run(sql, {}, &rows, nullptr);
    EXPECT_FALSE(e) << sql << ": " << e.err.text();
    return rows.Data.empty() || !rows.Data[0][0] ? "" : *rows.Data[0][0];
  }

 private:
  MysqlConn c_;
};

// The writer of a context, run on a backlog of the test's own (so the test
// chooses which rows form a batch, and when the writer starts).
class DetailEdgesTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    if (UsePrivate()) {
      std::string err;
      ASSERT_TRUE(priv_.Start(&err)) << err;
      ASSERT_FALSE(PrivAdmin("")->Exec("CREATE DATABASE " + shares_, {}, nullptr));
      ConnParams p = SharesParams();
      dir_.Write("db.conf", "{\"log\":{\"level\":\"info\",\"outputs\":[\"stdout\"]},\"db\":" +
                                Endpoint(env_.host, env_.port, env_.user, env_.password, pool_) +
                                ",\"shares\":" +
                                Endpoint(p.Host, p.Port, p.User, p.Password, shares_) + "}");
    }
  }
  void TearDown() override {
    StopWriter();
    DbTest::TearDown();
  }
  virtual bool UsePrivate() const { return false; }

  static std::string Endpoint(const std::string& host, int port, const std::string& user,
                              const std::string& pw, const std::string& name) {
    return "{\"ip\":\"" + host + "\",\"port\":" + std::to_string(port) + ",\"username\":\"" +
           user + "\",\"password\":\"" + pw + "\",\"dbname\":\"" + name + "\"}";
  }
  ConnParams SharesParams() const {
    ConnParams p;
    if (UsePrivate()) {
      p.Host = priv_.host();
      p.Port = priv_.port();
      p.User = priv_.user();
      p.Password = priv_.password();
    } else {
      p.Host = env_.host;
      p.Port = env_.port;
      p.User = env_.user;
      p.Password = env_.password;
    }
    p.Dbname = shares_;
    p.Charset = "utf8";
    return p;
  }
  std::shared_ptr<PoolDb> PrivAdmin(const std::string& db) {
    ConnParams p = SharesParams();
    p.Dbname = db;
    return std::make_shared<PoolDb>(p);
  }
  std::shared_ptr<PoolDb> SharesAdmin() { return std::make_shared<PoolDb>(SharesParams()); }
  void SharesExec(const std::string& sql) {
    Error err = SharesAdmin()->Exec(sql, {}, nullptr);
    EXPECT_FALSE(err) << sql << ": " << err.text();
  }
  // The first column of a query on the shares database, once it has n
  // rows (or after the timeout).
  V Shares(const std::string& sql, size_t n = 0, std::chrono::seconds timeout = 30s) {
    V out;
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
      db::Rows rows;
      out.clear();
      if (!SharesAdmin()->Query(sql, {}, &rows))
        for (auto& r : rows.Data) out.push_back(r[0].value_or("NULL"));
      if (out.size() >= n || std::chrono::steady_clock::now() > end) return out;
      std::this_thread::sleep_for(50ms);
    }
  }
  V Nonces(size_t n = 0, std::chrono::seconds timeout = 30s) {
    return Shares("SELECT nonce FROM nexa_blk_detail ORDER BY id", n, timeout);
  }

  // A context whose own writer is stopped, with a shares handle on params
  // (the test runs the block-detail writer itself).
  void MakeContext(const ConnParams& params) {
    ctx_ = Init();
    ASSERT_TRUE(ctx_);
    for (std::string_view k : kTableKinds) ASSERT_FALSE(CreateTable(*ctx_, k, "nexa"));
    StopDb(*ctx_, "nexa", "server");
    ctx_->DbExit = false;
    auto h = std::make_shared<PoolDb>(params);
    h->Logg = ctx_->Logg;
    utility::MutexLock lk(&ctx_->DbHandleLock[kSharesDb]);
    ctx_->Shares_obj = h;
  }
  void MakeContext() { MakeContext(SharesParams()); }

  // A backlog on a file of the test's own, holding what an earlier one
  // left there.
  std::unique_ptr<DetailBacklog> OpenBacklog(const std::string& name = "own.jsonl") {
    auto b = std::make_unique<DetailBacklog>(dir_.File(name), ctx_->Logg);
    int64_t left = 0;
    std::string err;
    EXPECT_TRUE(b->Open(&left, &err)) << err;
    return b;
  }
  // Runs the block-detail writer on b (which the test then holds) until
  // StopWriter.
  DetailBacklog* StartWriter(std::unique_ptr<DetailBacklog> b,
                             std::chrono::milliseconds pause = 100ms) {
    running_ = std::move(b);
    writer_ = std::thread([this, b = running_.get(), pause] { RunBlkDetailWriter(*ctx_, *b, pause); });
    return running_.get();
  }
  void StopWriter() {
    if (running_) {
      EXPECT_EQ(running_->Stop(2s, 20s), 0);
    }
    if (writer_.joinable()) writer_.join();
    running_.reset();
  }
  // Runs the attempts at b's batches in this task until none is left, or
  // at most `attempts` of them (no refusal expected).
  void Drain(DetailBacklog& b, int attempts = 100) {
    std::vector<BlkDetail_db_msg> rows;
    int64_t unclear = 0;
    size_t n = 0;
    for (int i = 0; i < attempts && b.Next(50ms, &rows, &unclear); i++)
      (void)TryBlkDetailRows(*ctx_, b, rows, unclear, DetailBacklog::kBatchRows, &n);
  }
  // Offers rows and makes them the batch of an attempt that failed after
  // reaching the server: all of them may be in the table.
  static void MakeUnclear(DetailBacklog& b, const std::vector<BlkDetail_db_msg>& rows) {
    for (const auto& r : rows) ASSERT_TRUE(b.Offer(r));
    std::vector<BlkDetail_db_msg> batch;
    int64_t unclear = 0;
    ASSERT_TRUE(b.Next(50ms, &batch, &unclear));
    ASSERT_EQ(batch.size(), rows.size());
    b.Keep(static_cast<int64_t>(rows.size()));
  }
  // Takes the gap at the end of the live table's index, so that every
  // insert into it waits until the session rolls back.
  std::unique_ptr<Session> HoldGapAtEnd() {
    auto s = std::make_unique<Session>(SharesParams());
    const std::string max = s->One("SELECT IFNULL(MAX(id), 0) FROM nexa_blk_detail");
    s->Exec("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    s->Exec("START TRANSACTION");
    (void)s->One("SELECT id FROM nexa_blk_detail WHERE id > " + max + " FOR UPDATE");
    return s;
  }
  // Inserts into the live table that wait on a lock.
  size_t WaitingInserts() {
    V n = Shares("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                 "'INSERT INTO nexa_blk_detail%'");
    return n.empty() ? 0 : std::stoul(n[0]);
  }
  bool WaitForWaitingInsert() {
    for (int i = 0; i < 200; i++) {
      if (WaitingInserts() > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testenv::PrivateMariaDb priv_;
  std::shared_ptr<DbContext> ctx_;
  std::unique_ptr<DetailBacklog> running_;
  std::thread writer_;
};

// An insert held by another session's gap lock for longer than the read
// time limit fails with its outcome unknown while it still waits. The
// look-up of its rows ends that statement first, so only one of the
// writer's attempts commits once the lock goes: as one batch and as one
// row (a prepared statement).
TEST_F(DetailEdgesTest, InsertTimedOutWhileWaitingOnALockIsNotWrittenTwice) {
  ConnParams quick = SharesParams();
  quick.ReadTimeoutSec = 2;
  MakeContext(quick);
  SharesExec("INSERT INTO nexa_blk_detail (date, height, nonce) VALUES (NOW(), 1, 'seed')");
  for (int rows : {3, 1}) {
    SCOPED_TRACE(rows);
    std::unique_ptr<DetailBacklog> b = OpenBacklog("own" + std::to_string(rows) + ".jsonl");
    const std::vector<BlkDetail_db_msg> batch = Rows("r" + std::to_string(rows) + "_", rows);
    std::unique_ptr<Session> locker = HoldGapAtEnd();
    for (const auto& r : batch) ASSERT_TRUE(b->Offer(r));
    StartWriter(std::move(b));
    ASSERT_TRUE(WaitForWaitingInsert());
    std::this_thread::sleep_for(5s);  // two read time limits and more
    locker->Exec("ROLLBACK");
    const size_t want = 1 + static_cast<size_t>(rows) + (rows == 1 ? 3 : 0);
    Nonces(want, 10s);
    std::this_thread::sleep_for(1s);  // an insert still held would go in now
    StopWriter();
    const std::map<std::string, int> got = Count(Nonces());
    for (const auto& r : batch) EXPECT_EQ(got.count(r.Nonce) ? got.at(r.Nonce) : 0, 1) << r.Nonce;
  }
  EXPECT_GE(CountLines(Log(), "error", "db_handle_block_detail,Exec err"), 2);
  EXPECT_GE(CountLines(Log(), "info", "blk_detail unclear insert ended, session"), 2);
}

// A start after a crash during an insert that still waits on a lock: the
// mark says its row may be written, and which session wrote it is not
// known. The look-up ends every insert of this user into the table that
// began before the start, so the row is written once.
TEST_F(DetailEdgesTest, InsertOfAnEarlierRunStillWaitingIsEndedBeforeTheLookUp) {
  MakeContext();
  SharesExec("INSERT INTO nexa_blk_detail (date, height, nonce) VALUES (NOW(), 1, 'seed')");
  const BlkDetail_db_msg row = Row("crash");
  {
    std::unique_ptr<DetailBacklog> before = OpenBacklog();
    MakeUnclear(*before, {row});
    EXPECT_EQ(before->Stop(1s, 1s), 0);
  }
  std::unique_ptr<Session> locker = HoldGapAtEnd();
  // The earlier run's insert, on a session of its own.
  std::thread earlier([&] {
    auto h = std::make_shared<PoolDb>(SharesParams());
    (void)h->InsertPoolDb("blk_detail", "nexa", row);
  });
  ASSERT_TRUE(WaitForWaitingInsert());
  std::this_thread::sleep_for(200ms);
  StartWriter(OpenBacklog());
  std::this_thread::sleep_for(2s);
  locker->Exec("ROLLBACK");
  earlier.join();
  Nonces(2, 10s);
  std::this_thread::sleep_for(1s);
  StopWriter();
  EXPECT_EQ(Count(Nonces())["crash"], 1);
}

// Several servers write one table: a batch whose outcome is unknown lies
// below thousands of other writers' rows when it is looked up after a
// restart. Found above the bound kept in the mark (or, the mark lost, in
// the whole table), it is not written again. The mark still reads as an
// earlier build reads it.
TEST_F(DetailEdgesTest, LookUpFindsABatchBelowOtherWritersRows) {
  MakeContext();
  for (bool lose_mark : {false, true}) {
    SCOPED_TRACE(lose_mark ? "mark lost" : "mark kept");
    const std::string file = lose_mark ? "lost.jsonl" : "kept.jsonl";
    const std::vector<BlkDetail_db_msg> batch = Rows(lose_mark ? "l" : "k", 5);
    {
      std::unique_ptr<DetailBacklog> b = OpenBacklog(file);
      for (const auto& r : batch) ASSERT_TRUE(b->Offer(r));
      Drain(*b);  // written, as the attempt that was cut short wrote it
      MakeUnclear(*b, batch);
      EXPECT_EQ(b->Stop(1s, 1s), 0);
    }
    // An earlier build reads the first three fields of the mark.
    unsigned long long ino = 0, off = 0;
    long long count = 0;
    EXPECT_EQ(std::sscanf(dir_.Read(file + ".pos").c_str(), "%llu %llu %lld", &ino, &off, &count), 3);
    EXPECT_EQ(count, 5);
    SharesExec("INSERT INTO nexa_blk_detail (date, height, user, nonce) SELECT NOW(), 5000, "
               "'other', CONCAT('o', seq) FROM seq_1_to_3000");
    if (lose_mark) {
      ASSERT_EQ(::unlink(dir_.File(file + ".pos").c_str()), 0);
    }
    std::unique_ptr<DetailBacklog> b = OpenBacklog(file);
    Drain(*b);
    std::map<std::string, int> got = Count(Nonces());
    for (const auto& r : batch) EXPECT_EQ(got[r.Nonce], 1) << r.Nonce;
    EXPECT_EQ(b->Stop(1s, 1s), 0);
  }
}

// Statements the database keeps refusing for a reason that says nothing
// against the rows' columns: here an operator's trigger refuses one row.
// The batch is cut down until the row is alone; the rows before it are
// written, it keeps its place (logged about once a second with the rows
// waiting), and once the trigger goes it and the rows behind it follow,
// each once and in order.
TEST_F(DetailEdgesTest, RefusedBatchIsCutDownToTheRowThatKeepsItsPlace) {
  MakeContext();
  SharesExec("CREATE TRIGGER nexa_refuse BEFORE INSERT ON nexa_blk_detail FOR EACH ROW "
             "IF NEW.nonce = 'r25' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
             "'refused by the operator'; END IF");
  const std::vector<BlkDetail_db_msg> rows = Rows("r", 40);
  std::unique_ptr<DetailBacklog> b = OpenBacklog();
  for (const auto& r : rows) ASSERT_TRUE(b->Offer(r));
  StartWriter(std::move(b), 50ms);
  V want;
  for (int i = 0; i < 25; i++) want.push_back("r" + std::to_string(i));
  EXPECT_EQ(Nonces(25), want);
  const auto log_from = Log().size();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Nonces(), want);  // the row keeps its place; those behind it wait
  auto log = Log();
  log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(log_from));
  const int refused = CountLines(log, "error", "blk_detail row refused");
  EXPECT_GE(refused, 2);
  EXPECT_LE(refused, 4);
  bool named = false;
  for (const auto& l : log) {
    if (!l.contains("blk_detail row refused")) continue;
    named = l.value("blk_detail row refused", "").find("refused by the operator") !=
                std::string::npos &&
            l.value("blk_detail rows waiting", 0) == 15;
  }
  EXPECT_TRUE(named);

  SharesExec("DROP TRIGGER nexa_refuse");
  for (int i = 25; i < 40; i++) want.push_back("r" + std::to_string(i));
  EXPECT_EQ(Nonces(40), want);
}

// A key an operator added refuses a row whose key the table already holds
// (1062): the row is given up into the file of rows given up, the rows
// beside it are written.
TEST_F(DetailEdgesTest, RowRefusedByAnOperatorsKeyIsGivenUp) {
  MakeContext();
  SharesExec("ALTER TABLE nexa_blk_detail ADD UNIQUE KEY by_nonce (nonce)");
  SharesExec("INSERT INTO nexa_blk_detail (date, height, nonce) VALUES (NOW(), 1, 'd4')");
  std::unique_ptr<DetailBacklog> b = OpenBacklog();
  for (const auto& r : Rows("d", 10)) ASSERT_TRUE(b->Offer(r));
  StartWriter(std::move(b));
  EXPECT_EQ(Nonces(10), (V{"d4", "d0", "d1", "d2", "d3", "d5", "d6", "d7", "d8", "d9"}));
  std::ifstream rejected(dir_.File(kBlkDetailRejectedFile));
  std::string line;
  ASSERT_TRUE(std::getline(rejected, line));
  EXPECT_NE(line.find("\"Nonce\":\"d4\""), std::string::npos) << line;
  EXPECT_FALSE(std::getline(rejected, line));
}

// The shares database on a private server.
class PrivateDetailEdgesTest : public DetailEdgesTest {
 protected:
  bool UsePrivate() const override { return true; }
};

// With max_allowed_packet at 256K a batch of 1,000 rows (about 0.4 MB as
// one statement) is more than the server takes: batches are sized under
// it, and every row goes in once.
TEST_F(PrivateDetailEdgesTest, BatchesFitTheServersLargestPacket) {
  ASSERT_FALSE(PrivAdmin("")->Exec("SET GLOBAL max_allowed_packet = 262144", {}, nullptr));
  MakeContext();
  std::vector<BlkDetail_db_msg> rows;
  for (int i = 0; i < 5000; i++) {
    BlkDetail_db_msg r = Row("");
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%016x%016x", 0xabcdu, static_cast<unsigned>(i));
    r.Nonce = nonce;
    r.Hash = std::string(64, 'e');
    rows.push_back(r);
  }
  std::unique_ptr<DetailBacklog> b = OpenBacklog();
  for (const auto& r : rows) ASSERT_TRUE(b->Offer(r));
  Drain(*b, 200);
  const std::map<std::string, int> got = Count(Nonces(rows.size(), 10s));
  EXPECT_EQ(got.size(), rows.size());
  for (const auto& r : rows) EXPECT_EQ(got.count(r.Nonce), 1u) << r.Nonce;
  EXPECT_EQ(b->Stop(1s, 1s), 0);
}

// The database's default character set latin1, the connection utf8: a
// text stored by a batch has the bytes a single row stores, and the
// look-up finds a row the batch wrote.
TEST_F(PrivateDetailEdgesTest, BatchStoresTheBytesASingleRowStoresOnLatin1) {
  auto root = PrivAdmin("");
  ASSERT_FALSE(root->Exec("SET GLOBAL character_set_server = latin1", {}, nullptr));
  ASSERT_FALSE(root->Exec("SET GLOBAL collation_server = latin1_swedish_ci", {}, nullptr));
  root = PrivAdmin("");  // a session that starts with the new default
  ASSERT_FALSE(root->Exec("DROP DATABASE " + shares_, {}, nullptr));
  ASSERT_FALSE(root->Exec("CREATE DATABASE " + shares_, {}, nullptr));
  MakeContext();
  ASSERT_EQ(Shares("SELECT CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE "
                   "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'nexa_blk_detail' AND "
                   "COLUMN_NAME = 'nonce'"),
            V{"latin1"});
  std::unique_ptr<DetailBacklog> b = OpenBacklog();
  ASSERT_TRUE(b->Offer(Row("one\xc3\xa9")));
  Drain(*b);
  const std::vector<BlkDetail_db_msg> batch = {Row("two\xc3\xa9"), Row("three\xc3\xa9")};
  for (const auto& r : batch) ASSERT_TRUE(b->Offer(r));
  Drain(*b);
  EXPECT_EQ(Shares("SELECT HEX(nonce) FROM nexa_blk_detail ORDER BY id"),
            (V{"6F6E65E9", "74776FE9", "7468726565E9"}));
  MakeUnclear(*b, batch);
  Drain(*b);
  EXPECT_EQ(Nonces().size(), 3u);
  EXPECT_EQ(b->Stop(1s, 1s), 0);
}

}  // namespace
}  // namespace db
