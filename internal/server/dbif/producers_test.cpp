/*
 * Checks the row records field by field, then the hand-over to the queues, and last the rows that
 * arrive in real tables. The record tests call MinersRecord directly with a chosen time, so the
 * age of the last share is exact. The queue test sends and receives on one thread through a
 * context without a database. The database test creates the tables first, sends through the Notify
 * functions and polls until the writers have stored the rows.
 */
#include "internal/server/dbif/producers.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/context.h"
#include "internal/db/datetime.h"
#include "internal/db/db_testing.h"
#include "internal/db/schema.h"

namespace dbif {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A context with the three fed queues and no database.
std::shared_ptr<db::DbContext> QueuesOnly() {
  auto ctx = std::make_shared<db::DbContext>();
  // The capacity must exceed what a test sends before it receives: sender and receiver are the
  // same thread, so a Send on a full queue would never return. There is no block-detail queue, so
  // this context does not serve NotifyBlkDetailDb.
  ctx->Miners_ch = std::make_shared<utility::Queue<db::Miners_db_msg>>(4);
  ctx->MinersStats_ch = std::make_shared<utility::Queue<db::MinersStats_db_msg>>(4);
  ctx->PoolBlkStats_ch = std::make_shared<utility::Queue<db::PoolBlkStats_db_msg>>(4);
  return ctx;
}

// Sets the values that the later expectations repeat, so a change here must be made there too. A
// null server is enough for MinersRecord, which does not look at it; the Notify functions need a
// real one.
void FillMiner(coin::MinerObj& m, coin::ServerContext* server) {
  m.Server = server;
  m.Name = "nexa";
  m.FromIP = "10.0.0.1:3333";
  m.Status = "online";
  m.StartSubmitTime = Clock::time_point(seconds(1700000000));
  // The half second shows that the duration keeps its fraction: 90.5, not 90.
  m.LastSubmitime = m.StartSubmitTime + milliseconds(90500);
  m.OfflineTime = Clock::time_point(seconds(1600000000));
  m.Retry = 4;
  m.Protocol = "bzminer";
  m.User = "alice";
  m.Miner = "rig1";
  m.MinerIndex = 0;
  m.Diff.Difficulty = 32;
  m.JobState.CurHeight = 123456;
  // 10 rejects in 40 shares make the expected Ratio of 0.25.
  m.Accepts = 30;
  m.Rejects = 10;
  // The error counters run from 1 to 5, so two swapped columns would show.
  m.Errors.ErrStaleds = 1;
  m.Errors.ErrLowDiffs = 2;
  m.Errors.ErrDuplicates = 3;
  m.Errors.ErrFormats = 4;
  m.Errors.ErrOthers = 5;
  m.IsDisabled = true;
  // 1 orphan in 4 submits makes 0.25; an integer division would give 0 and fail the test.
  m.Submits = 4;
  m.Blocks = 3;
  m.Orphans = 1;
}

TEST(MinersRecordTest, FieldsFromTheLiveMiner) {
  coin::MinerObj m;
  FillMiner(m, nullptr);
  // Ten seconds after the last share is well inside the 300 s window, so the state stays "online".
  auto now = db::ZonedTime::Local(m.LastSubmitime + seconds(10));
  db::Miners_db_msg r = MinersRecord(m, now);
  // MinersRecord does not set Id, so the default remains; the table numbers its rows itself.
  EXPECT_EQ(r.Id, 0);
  EXPECT_EQ(r.Msg, "miners");
  EXPECT_EQ(r.MinerType, "nexa");
  EXPECT_TRUE(r.Date == now);
  EXPECT_EQ(r.Fromip, "10.0.0.1:3333");
  EXPECT_EQ(r.State, "online");
  EXPECT_EQ(r.Online.instant, m.StartSubmitTime);
  EXPECT_EQ(r.Offline.instant, m.OfflineTime);
  EXPECT_EQ(r.Retry, 4);
  EXPECT_DOUBLE_EQ(r.Duration, 90.5);
  EXPECT_DOUBLE_EQ(m.Duration, 90.5);  // written back into the miner
  EXPECT_DOUBLE_EQ(m.DurationTime, 90.5);
  EXPECT_EQ(r.Protocol, "bzminer");
  EXPECT_EQ(r.User, "alice");
  EXPECT_EQ(r.Miner, "rig1");
  EXPECT_EQ(r.Index, "0");
  EXPECT_EQ(r.Diff, 32);
  EXPECT_EQ(r.Height, 123456u);
  EXPECT_EQ(r.Accepts, 30);
  EXPECT_EQ(r.Rejects, 10);
  EXPECT_DOUBLE_EQ(r.Ratio, 0.25);
  EXPECT_EQ(r.Staleds, 1);
  EXPECT_EQ(r.Lows, 2);
  EXPECT_EQ(r.Duplicates, 3);
  EXPECT_EQ(r.Formats, 4);
  EXPECT_EQ(r.Others, 5);
  EXPECT_TRUE(r.Disabled);
  EXPECT_EQ(r.Last_submit.instant, m.LastSubmitime);
  EXPECT_EQ(r.Submits, 4);
  EXPECT_EQ(r.Blocks, 3);
  EXPECT_EQ(r.Orphans, 1);
  EXPECT_DOUBLE_EQ(r.Orphan_ratio, 0.25);
}

// Walks the edges of the online window and the zero guards of both ratios. At exactly 300 s the
// miner keeps its status, at 300.5 s it is offline. With only rejects the ratio is 5 / 5 = 1,
// while 3 orphans with 0 submits still give an orphan ratio of 0.
TEST(MinersRecordTest, StateAndRatiosTable) {
  struct Case {
    const char* name;
    milliseconds since_last;  // now minus LastSubmitime
    double accepts, rejects;
    int64_t submits, orphans;
    const char* state;
    double ratio, orphan_ratio;
  } cases[] = {
      {"fresh", milliseconds(0), 3, 1, 2, 1, "authorized", 0.25, 0.5},
      {"exactly 300 s", milliseconds(300000), 3, 1, 0, 0, "authorized", 0.25, 0},
      {"300.5 s", milliseconds(300500), 3, 1, 0, 0, "offline", 0.25, 0},
      {"no shares", milliseconds(1000), 0, 0, 0, 0, "authorized", 0, 0},
      {"only rejects", milliseconds(1000), 0, 5, 0, 3, "authorized", 1, 0},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since the expectations are shared by all cases.
    SCOPED_TRACE(c.name);
    coin::MinerObj m;
    m.Status = "authorized";
    m.LastSubmitime = Clock::time_point(seconds(1700000000));
    m.Accepts = c.accepts;
    m.Rejects = c.rejects;
    m.Submits = c.submits;
    m.Orphans = c.orphans;
    auto r = MinersRecord(m, db::ZonedTime::Local(m.LastSubmitime + c.since_last));
    EXPECT_EQ(r.State, c.state);
    EXPECT_DOUBLE_EQ(r.Ratio, c.ratio);
    EXPECT_DOUBLE_EQ(r.Orphan_ratio, c.orphan_ratio);
  }
}

TEST(ProducersTest, QueueRecordsOfTheMinersAndTheCandidates) {
  coin::ServerContext server;
  server.MinerType = "nexa";
  server.DbCtx = QueuesOnly();
  coin::MinerObj m;
  FillMiner(m, &server);
  // NotifyMinersDb uses the real clock, and the fixed time from FillMiner is far in the past, so
  // without this line the state would be "offline".
  m.LastSubmitime = Clock::now();

  auto before = Clock::now();
  NotifyMinersDb(m);
  db::Miners_db_msg mr = server.DbCtx->Miners_ch->Receive();
  EXPECT_EQ(mr.Msg, "miners");
  EXPECT_EQ(mr.State, "online");
  EXPECT_GE(mr.Date.instant, before);
  EXPECT_EQ(mr.Date.offset_seconds, db::ZonedTime::Local(mr.Date.instant).offset_seconds);

  // Kind by kind (Accepts, Rejects, Mhs, RejectRatio), window by window.
  double coin::WindowValues::*kinds[] = {&coin::WindowValues::Accepts, &coin::WindowValues::Rejects,
                                         &coin::WindowValues::Mhs,
                                         &coin::WindowValues::RejectRatio};
  // Gives each of the 4 x 9 values its own number: i % 9 picks the window and i / 9 the kind. For
  // i = 10 that is window 1 and kind 1, so Rejects of the 15-minute window becomes 110.
  for (int i = 0; i < 36; ++i) m.Windows[i % 9].*kinds[i / 9] = 100 + i;
  NotifyMinersStatsDb(m);
  db::MinersStats_db_msg sr = server.DbCtx->MinersStats_ch->Receive();
  EXPECT_EQ(sr.Msg, "miners_stats");
  EXPECT_EQ(sr.MinerType, "nexa");
  EXPECT_EQ(sr.User, "alice");
  EXPECT_EQ(sr.Miner, "rig1");
  EXPECT_EQ(sr.Index, "0");
  // Listed in the same order as the numbers were given out, nine windows per kind: got[10] is
  // Rejects15m and must be 110. An exchanged pair in the column table therefore fails at its own
  // index.
  const double got[] = {sr.Shares5m,  sr.Shares15m,  sr.Shares30m,  sr.Shares1h,  sr.Shares3h,
                        sr.Shares6h,  sr.Shares12h,  sr.Shares24h,  sr.Shares48h, sr.Rejects5m,
                        sr.Rejects15m, sr.Rejects30m, sr.Rejects1h, sr.Rejects3h, sr.Rejects6h,
                        sr.Rejects12h, sr.Rejects24h, sr.Rejects48h, sr.Mhs5m,    sr.Mhs15m,
                        sr.Mhs30m,    sr.Mhs1h,      sr.Mhs3h,      sr.Mhs6h,     sr.Mhs12h,
                        sr.Mhs24h,    sr.Mhs48h,     sr.Ratio5m,    sr.Ratio15m,  sr.Ratio30m,
                        sr.Ratio1h,   sr.Ratio3h,    sr.Ratio6h,    sr.Ratio12h,  sr.Ratio24h,
                        sr.Ratio48h};
  for (int i = 0; i < 36; ++i) EXPECT_EQ(got[i], 100 + i) << i;

  coin::PoolBlkMsg b;
  b.Height = 77;
  b.Hash = std::string(64, 'c');
  b.Pow = b.Hash;
  b.Net_target = "0fff";
  b.Submit = "y";
  b.Success = true;
  b.Accepts = 9;
  b.Rejects = 1;
  b.Reward = 2;
  b.Fee = 0.5;
  b.Nonce = "00ff";
  b.SubIdx = 12;
  NotifyPoolBlkStatsDb2(server, b);
  db::PoolBlkStats_db_msg pr = server.DbCtx->PoolBlkStats_ch->Receive();
  EXPECT_EQ(pr.Msg, "pool_blkstats");
  EXPECT_EQ(pr.MinerType, "nexa");
  // PoolBlkStatsRecord does not fill the two group fields, so they keep their default of 0.
  EXPECT_EQ(pr.FromGroup, 0u);
  EXPECT_EQ(pr.ToGroup, 0u);
  EXPECT_EQ(pr.Height, 77);
  EXPECT_EQ(pr.Hash, b.Hash);
  EXPECT_EQ(pr.Pow, b.Hash);
  EXPECT_EQ(pr.Net_target, "0fff");
  EXPECT_EQ(pr.Submit, "y");
  EXPECT_EQ(pr.Success, 1);
  EXPECT_EQ(pr.Accepts, 9);
  EXPECT_EQ(pr.Rejects, 1);
  EXPECT_EQ(pr.Reward, 2);
  EXPECT_EQ(pr.Fee, 0.5);
  EXPECT_EQ(pr.Nonce, "00ff");
  EXPECT_EQ(pr.SubIdx, 12);
  b.Success = false;
  EXPECT_EQ(PoolBlkStatsRecord(server, b, db::ZonedTime::Now()).Success, 0);

  // A closed queue drops the record; the producer does not block or fail.
  server.DbCtx->Miners_ch->Close();
  NotifyMinersDb(m);
  // The earlier record was already received, so a size of 0 shows that this one was not queued.
  EXPECT_EQ(server.DbCtx->Miners_ch->size(), 0u);
}

// Takes its databases and the Column query helper from DbTest; pool_ and shares_ name the two
// databases.
class ProducersDbTest : public db::testing::DbTest {};

// Against the real databases: the block-detail rows reach their table
// through the block-detail writer, and a candidate reaches its table
// through the pool-block-statistics writer.
TEST_F(ProducersDbTest, RowsInTheStatisticsTables) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  // CreateTable gives a false value on success, and without the tables the writers would have
  // nowhere to store the rows.
  for (std::string_view k : db::kTableKinds) ASSERT_FALSE(db::CreateTable(*ctx, k, "nexa"));
  coin::ServerContext server;
  server.MinerType = "nexa";
  server.DbCtx = ctx;
  coin::MinerObj m;
  FillMiner(m, &server);

  // The two rows differ in success, in the sign of subidx and in a fractional difficulty, so each
  // of these is seen to survive the way into the table.
  NotifyBlkDetailDb(m, 5000, "ab01", false, 64, 1, "deadbeef", -1);
  NotifyBlkDetailDb(m, 5001, "ab02", true, 0.5, 1, "cafe", 7);
  std::vector<std::string> rows;
  // The writer stores rows on its own time, so the test polls: the first query runs at once, then
  // up to 249 waits of 20 ms follow, about 5 s in all.
  for (int i = 0; i < 250 && rows.size() < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(20));
    rows = Column(shares_, "SELECT CONCAT_WS('|', height, hash, user, miner, refindex, success, "
                           "miner_diff, pool_diff, nonce, subidx) FROM nexa_blk_detail ORDER BY id");
  }
  // The difficulty columns keep six decimals, so 64 reads back as 64.000000.
  EXPECT_EQ(rows, (std::vector<std::string>{"5000|ab01|alice|rig1|0|0|64.000000|1.000000|deadbeef|-1",
                                            "5001|ab02|alice|rig1|0|1|0.500000|1.000000|cafe|7"}));
  // date holds the local wall-clock time of the call.
  auto dates = Column(shares_, "SELECT date FROM nexa_blk_detail ORDER BY id LIMIT 1");
  ASSERT_EQ(dates.size(), 1u);
  db::ZonedTime stored;
  std::string err;
  ASSERT_TRUE(db::ParseLocalDateText(dates[0], &stored, &err)) << err;
  // One minute leaves room for a slow run but still catches a time that is off by whole hours.
  EXPECT_LT(std::chrono::abs(Clock::now() - stored.instant), seconds(60));

  coin::PoolBlkMsg b;
  b.Height = 5001;
  b.Hash = std::string(64, 'e');
  b.Pow = b.Hash;
  b.Net_target = "00ffff";
  b.Submit = "y";
  // Success is not set, and the expected row holds 0 for it.
  b.Accepts = 3;
  b.Nonce = "cafe";
  b.SubIdx = 1;
  NotifyPoolBlkStatsDb2(server, b);
  std::vector<std::string> blk;
  for (int i = 0; i < 250 && blk.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    blk = Column(pool_, "SELECT CONCAT_WS('|', height, submit, success, accepts, nonce, subidx) "
                        "FROM nexa_pool_blkstats");
  }
  EXPECT_EQ(blk, std::vector<std::string>{"5001|y|0|3.000000|cafe|1"});
}

}  // namespace
}  // namespace dbif
