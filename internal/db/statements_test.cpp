/*
 * Compares the INSERT texts with exact strings, then runs inserts, an update and both lookups on a
 * live database. The fixture gives each test its own context and creates the nexa tables before
 * the body starts. Rows written through the context are read back as text through separate Admin
 * handles. Log lines are counted after the calls that write them, so adding a call to a test can
 * change its counts.
 */
#include "internal/db/statements.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/schema.h"

namespace db {
namespace {

using testing::CountLines;

// Marks(3) gives "?,?,?". The column counts passed in below are written by hand, so they check the
// comma counting in InsertStatement independently.
std::string Marks(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

TEST(InsertStatementTest, ExactTexts) {
  struct Case {
    const char* kind;
    std::string want;
  } cases[] = {
      {"miners",
       "INSERT INTO nexa_miners(id,date,fromip,state,online,offline,retry,duration,protocol,user,"
       "miner,`refindex`,diff,height,accepts,rejects,ratio,staleds,lows,duplicates,formats,others,"
       "is_disabled,last_submit,submits,blocks,orphans,orphan_ratio) VALUES (" +
           Marks(28) + ")"},
      {"miners_stats",
       "INSERT INTO nexa_miners_stats(id,date,user,miner,`refindex`,shares5m,shares15m,shares30m,"
       "shares1h,shares3h,shares6h,shares12h,shares24h,shares48h,rejects5m,rejects15m,rejects30m,"
       "rejects1h,rejects3h,rejects6h,rejects12h,rejects24h,rejects48h,mhs5m,mhs15m,mhs30m,mhs1h,"
       "mhs3h,mhs6h,mhs12h,mhs24h,mhs48h,ratio5m,ratio15m,ratio30m,ratio1h,ratio3h,ratio6h,"
       "ratio12h,ratio24h,ratio48h) VALUES (" +
           Marks(41) + ")"},
      {"pool_blkstats",
       "INSERT INTO nexa_pool_blkstats(id,date,height,hash,pow,net_target,submit,`success`,"
       "accepts,rejects,reward,fee,nonce,subidx) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"},
      {"blk_detail",
       "INSERT INTO nexa_blk_detail(id,date,height,hash,user,miner,`refindex`,`success`,"
       "miner_diff,pool_diff,nonce,subidx) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"},
      {"blk_new",
       "INSERT INTO nexa_blk_new(id,date,height,hash,`success`,nonce,subidx) VALUES "
       "(?,?,?,?,?,?,?)"},
      {"address", "INSERT INTO nexa_address(id,date,addr,alias,valid) VALUES (?,?,?,?,?)"},
      {"blk_height_detail",
       "INSERT INTO nexa_blk_height_detail (id,date,`from`,`to`) VALUES (?,?,?,?)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InsertStatement(c.kind, std::string("nexa_") + c.kind), c.want) << c.kind;
  // An unknown kind gives empty text rather than an INSERT without columns.
  EXPECT_EQ(InsertStatement("blocks", "nexa_blocks"), "");
}

class StatementsTest : public testing::DbTest {
 protected:
  // The base set-up has to run before Init. A failed ASSERT in SetUp makes GoogleTest skip the
  // test body, so no test works with a null context or a missing table.
  void SetUp() override {
    DbTest::SetUp();
    ctx_ = Init();
    ASSERT_TRUE(ctx_);
    for (std::string_view k : kTableKinds) ASSERT_FALSE(CreateTable(*ctx_, k, "nexa"));
  }
  // Reads the first row over a handle of its own, opened and closed per call, so it sees what the
  // server stored. A failed query marks the test as failed and goes on.
  Row One(const std::string& db, const std::string& sql) {
    auto h = Admin(db);
    Row r;
    Error err = h->QueryRow(sql, {}, &r);
    EXPECT_FALSE(err) << sql << ": " << err.text();
    h->ClosePoolDb();
    return r;
  }
  std::shared_ptr<DbContext> ctx_;
};

TEST_F(StatementsTest, EveryKindIsWrittenAndLogged) {
  auto t = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  // InsertPoolDb writes to the database of the handle it is called on, so the test does the
  // routing: the three blk_ kinds go through shares, the other four through pool.
  auto pool = ctx_->PoolHandle();
  auto shares = ctx_->SharesHandle();

  Miners_db_msg m;
  m.Msg = "miners";
  m.MinerType = "nexa";
  m.Date = utility::ZonedTime::Utc(t);
  m.Fromip = "10.1.2.3";
  m.State = "online";
  m.Online = utility::ZonedTime{t, 8 * 3600};  // written as UTC whatever its zone
  m.Offline = utility::ZonedTime::Utc(t + std::chrono::seconds(60));
  m.Retry = 2;
  m.Duration = 12.5;
  m.Protocol = "bzminer";
  m.User = "nexa:qq";
  m.Miner = "rig1";
  m.Index = "0";
  m.Diff = 1.25;
  m.Height = 2000000000u;
  m.Accepts = 10;
  m.Rejects = 1;
  m.Ratio = 1.0 / 11;
  m.Disabled = true;
  m.Last_submit = utility::ZonedTime::Utc(t + std::chrono::seconds(5));
  m.Submits = 3;
  m.Blocks = 1;
  m.Orphans = 1;
  m.Orphan_ratio = 1.0 / 3;
  // The coin is passed separately; InsertPoolDb builds the table name from this argument and not
  // from m.MinerType.
  EXPECT_FALSE(pool->InsertPoolDb("miners", "nexa", m));
  Row r = One(pool_, "SELECT id,date,fromip,state,online,offline,retry,duration,protocol,user,"
                     "miner,refindex,diff,height,accepts,ratio,is_disabled,last_submit,"
                     "orphan_ratio FROM nexa_miners");
  // Id was not set, and the first row reads back as 1. Online was given a zone of plus eight hours
  // but reads 22:13:20, because only its instant is sent. Fractions come back with six decimals,
  // so 1/11 reads 0.090909.
  Row want = {"1", "2023-11-14 22:13:20", "10.1.2.3", "online", "2023-11-14 22:13:20",
              "2023-11-14 22:14:20", "2", "12.500000", "bzminer", "nexa:qq", "rig1", "0",
              "1.250000", "2000000000", "10.000000", "0.090909", "1", "2023-11-14 22:13:25",
              "0.333333"};
  EXPECT_EQ(r, want);

  MinersStats_db_msg s;
  s.Msg = "miners_stats";
  s.MinerType = "nexa";
  s.Date = utility::ZonedTime{t, 8 * 3600};  // local-zone text of the value's own zone
  s.User = "u";
  s.Miner = "m";
  s.Index = "0";
  // Different values are spread over the four groups of windows, so a slip of one place in the 41
  // arguments would show up in a neighbouring column.
  s.Shares5m = 1;
  s.Rejects15m = 2;
  s.Mhs30m = 3.5;
  s.Ratio48h = 0.25;
  EXPECT_FALSE(pool->InsertPoolDb("miners_stats", "nexa", s));
  r = One(pool_, "SELECT date,shares5m,rejects15m,mhs30m,ratio48h,shares48h FROM nexa_miners_stats");
  // Date keeps its own zone, unlike Online above: 22:13:20 UTC plus eight hours is 06:13:20 on the
  // next day. The unset shares48h is stored as zero.
  EXPECT_EQ(r, (Row{"2023-11-15 06:13:20", "1.000000", "2.000000", "3.500000", "0.250000",
                    "0.000000"}));

  PoolBlkStats_db_msg p;
  p.Msg = "pool_blkstats";
  p.MinerType = "nexa";
  p.Date = utility::ZonedTime::Utc(t);
  // There is no column for FromGroup, so the insert has to leave it out.
  p.FromGroup = 7;
  p.Height = 123;
  p.Hash = "ab";
  p.Pow = "ab";
  p.Net_target = "00ff";
  p.Submit = "y";
  p.Success = 1;
  p.Accepts = 5;
  p.Nonce = "0102";
  p.SubIdx = 9;
  EXPECT_FALSE(pool->InsertPoolDb("pool_blkstats", "nexa", p));
  r = One(pool_, "SELECT height,hash,pow,net_target,submit,success,accepts,nonce,subidx FROM "
                 "nexa_pool_blkstats");
  EXPECT_EQ(r, (Row{"123", "ab", "ab", "00ff", "y", "1", "5.000000", "0102", "9"}));

  BlkDetail_db_msg d;
  d.Msg = "blk_detail";
  d.MinerType = "nexa";
  d.Date = utility::ZonedTime::Utc(t);
  d.Height = 77;
  d.Hash = "cd";
  d.User = "u";
  d.Miner = "m";
  d.Index = "0";
  d.Miner_diff = 2;
  d.Pool_diff = 1;
  d.Nonce = "ff";
  // A negative subidx must survive the round trip with its sign.
  d.SubIdx = -1;
  EXPECT_FALSE(shares->InsertPoolDb("blk_detail", "nexa", d));
  r = One(shares_, "SELECT height,hash,user,miner,refindex,success,miner_diff,pool_diff,nonce,"
                   "subidx FROM nexa_blk_detail");
  // Success was left at its default and reads back as 0.
  EXPECT_EQ(r, (Row{"77", "cd", "u", "m", "0", "0", "2.000000", "1.000000", "ff", "-1"}));

  BlkNew_db_msg n;
  n.Msg = "blk_new";
  n.MinerType = "nexa";
  n.Date = utility::ZonedTime::Utc(t);
  n.Height = 5;
  n.Hash = "ee";
  n.Success = 1;
  n.Nonce = "01";
  n.SubIdx = 3;
  EXPECT_FALSE(shares->InsertPoolDb("blk_new", "nexa", n));
  r = One(shares_, "SELECT height,hash,success,nonce,subidx FROM nexa_blk_new");
  EXPECT_EQ(r, (Row{"5", "ee", "1", "01", "3"}));

  Address_db_msg a;
  a.Msg = "address";
  a.MinerType = "nexa";
  a.Date = utility::ZonedTime::Utc(t);
  a.Addr = "nexa:abc";
  // Sum is read back below from the alias column.
  a.Sum = "alias1";
  a.Valid = true;
  EXPECT_FALSE(pool->InsertPoolDb("address", "nexa", a));
  r = One(pool_, "SELECT id,addr,alias,valid FROM nexa_address");
  EXPECT_EQ(r, (Row{"1", "nexa:abc", "alias1", "1"}));

  BlkHeightDetail_db_msg h;
  h.Msg = "blk_height_detail";
  h.MinerType = "nexa";
  h.Date = utility::ZonedTime::Utc(t);
  h.From = 1000;
  // The lookup treats the upper end as exclusive, so this row covers heights 1000 to 1100.
  h.To = 1101;
  EXPECT_FALSE(shares->InsertPoolDb("blk_height_detail", "nexa", h));
  r = One(shares_, "SELECT date,`from`,`to` FROM nexa_blk_height_detail");
  EXPECT_EQ(r, (Row{"2023-11-14 22:13:20", "1000", "1101"}));

  auto log = Log();
  struct {
    const char* key;
    const char* kind;
  } ok[] = {{"insert miners table sucess,miner type", "miners"},
            {"insert miners stats table sucess,miner type", "miners_stats"},
            {"insert pool blkstats table sucess,miner type", "pool_blkstats"},
            {"insert block detail table sucess,miner type", "blk_detail"},
            {"insert block new table sucess,miner type", "blk_new"},
            {"insert address table sucess,miner type", "address"},
            {"insert block height detail table sucess,miner type", "blk_height_detail"}};
  for (auto& o : ok) {
    int n_ok = 0;
    for (auto& l : log)
      n_ok += l.value("level", "") == "info" && l.value(o.key, "") == "nexa" &&
              l.value("sql", "") == InsertStatement(o.kind, std::string("nexa_") + o.kind);
    EXPECT_EQ(n_ok, 1) << o.key;
  }
}

TEST_F(StatementsTest, FailuresAreLoggedUnderTheKindsKeys) {
  auto pool = ctx_->PoolHandle();
  Address_db_msg a;
  a.Msg = "address";
  a.MinerType = "nexa";
  a.Date = utility::ZonedTime::Now();
  a.Addr = "nexa:dup";
  ASSERT_FALSE(pool->InsertPoolDb("address", "nexa", a));
  // The statement prepares normally and fails only when run, so the error belongs under the Exec
  // key.
  Error dup = pool->InsertPoolDb("address", "nexa", a);  // addr is the key
  EXPECT_TRUE(dup);

  Miners_db_msg m;
  m.Msg = "miners";
  m.MinerType = "alph";
  // Here the table is absent, so the server refuses the statement while preparing it and the error
  // goes under the Prepare key.
  Error missing = pool->InsertPoolDb("miners", "alph", m);  // no alph tables
  EXPECT_TRUE(missing);
  EXPECT_FALSE(pool->InsertPoolDb("blocks", "nexa", m));  // unknown kind: logged, no error
  // Both names are valid and the table exists, but m is a miners record, so the call is refused
  // before it reaches the database.
  Error mismatch = pool->InsertPoolDb("address", "nexa", m);
  EXPECT_TRUE(mismatch);
  // The kind miners is known, so the refusal is logged under that kind's Prepare key.
  Error badcoin = pool->InsertPoolDb("miners", "nexa;DROP", m);
  EXPECT_TRUE(badcoin);

  auto log = Log();
  EXPECT_EQ(CountLines(log, "error", "db_handle_address,Exec err", dup.text()), 1);
  // Two lines carry this key, one for the missing table and one for the malformed coin; the error
  // text tells them apart.
  EXPECT_EQ(CountLines(log, "error", "db_handle_miners,Prepare err", missing.text()), 1);
  EXPECT_EQ(CountLines(log, "error", "inser table unkown table", "blocks"), 1);
  EXPECT_EQ(CountLines(log, "error", "db_handle_address,Prepare err", mismatch.text()), 1);
  EXPECT_EQ(CountLines(log, "error", "db_handle_miners,Prepare err", badcoin.text()), 1);
  // One row remains, from the first insert: neither the duplicate nor the mismatched record added
  // another.
  EXPECT_EQ(Column(pool_, "SELECT COUNT(*) FROM nexa_address"), std::vector<std::string>{"1"});
}

TEST_F(StatementsTest, RowLookupAndUpdate) {
  auto pool = Admin(pool_);
  // Two rows share the key u, m, 0, to show that the lookup accepts duplicates and that the update
  // reaches both. The insert leaves state unset, so setting it to "online" changes both rows.
  ASSERT_FALSE(pool->Exec("INSERT INTO nexa_miners (date,user,miner,refindex) VALUES "
                          "(NOW(),'u','m','0'),(NOW(),'u','m','0'),(NOW(),NULL,'n','0')",
                          {}, nullptr));
  EXPECT_TRUE(CheckUserMinerFromTable(ctx_.get(), "nexa_miners", "u", "m", "0"));
  EXPECT_FALSE(CheckUserMinerFromTable(ctx_.get(), "nexa_miners", "u", "m", "1"));
  // The quotes stay inside a bound parameter and are compared as plain text, so no user matches.
  EXPECT_FALSE(CheckUserMinerFromTable(ctx_.get(), "nexa_miners", "u' OR '1'='1", "m", "0"));
  EXPECT_FALSE(CheckUserMinerFromTable(nullptr, "nexa_miners", "u", "m", "0"));
  // The name is well formed but has no table, so the query itself fails and is logged.
  EXPECT_FALSE(CheckUserMinerFromTable(ctx_.get(), "nexa_nothing", "u", "m", "0"));
  auto [n, err] = ctx_->PoolHandle()->UpdatePoolDb(
      "UPDATE nexa_miners SET state = ? WHERE user = ? AND miner = ? AND `refindex` = ?",
      {std::string("online"), std::string("u"), std::string("m"), std::string("0")});
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 2);  // both rows of the key
  auto log = Log();
  // The one line comes from nexa_nothing. A lookup without a match or without a context answers
  // false and logs nothing.
  EXPECT_EQ(CountLines(log, "error", "failed to query %s"), 1);

  // The two ranges meet at 1101, which tests which of them owns the shared boundary.
  ASSERT_FALSE(Admin(shares_)->Exec("INSERT INTO nexa_blk_height_detail (date,`from`,`to`) "
                                    "VALUES (NOW(),1000,1101),(NOW(),1101,1300)",
                                    {}, nullptr));
  using P = std::pair<int64_t, int64_t>;
  EXPECT_EQ(CheckHeightRangeFromTable(ctx_.get(), "nexa_blk_height_detail", 1000), P(1000, 1101));
  // 1101 fails `to` > 1101 in the first row and passes `from` <= 1101 in the second, so just one
  // row matches.
  EXPECT_EQ(CheckHeightRangeFromTable(ctx_.get(), "nexa_blk_height_detail", 1101), P(1101, 1300));
  // 1300 is the exclusive end of the last range, so it lies in neither.
  EXPECT_EQ(CheckHeightRangeFromTable(ctx_.get(), "nexa_blk_height_detail", 1300), P(-1, -1));
  EXPECT_EQ(CheckHeightRangeFromTable(nullptr, "nexa_blk_height_detail", 1000), P(-1, -1));
}

}  // namespace
}  // namespace db
