/*
 * Copies miner, window statistics and block data into database row records and passes them on.
 * Each Notify function looks for a DbContext first and returns without one; otherwise it has the
 * matching Record function build the row with the current time, then gives it to a queue or to
 * db::QueueBlkDetail. The Record functions get the time as an argument and touch no queue, so they
 * can run without a database. The miners row is built from the live miner and writes two fields
 * back into it, so that path takes TxLock.
 */
#include "internal/server/dbif/producers.h"

#include <array>
#include <string>

#include "internal/db/context.h"
#include "internal/db/writers.h"

namespace dbif {

namespace {

// A miner whose last accepted share is older than this is reported
// "offline".
constexpr auto kOnlineWindow = std::chrono::seconds(300);

// The returned pointer owns nothing: it stays valid only while the server keeps its DbCtx.
db::DbContext* DbOf(const coin::MinerObj& m) {
  return m.Server ? m.Server->DbCtx.get() : nullptr;
}

// Converting to double keeps the fraction of a second: 90500 ms becomes 90.5.
double Seconds(std::chrono::system_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The four columns of one window in the miners-statistics record.
struct StatsColumns {
  double db::MinersStats_db_msg::*shares;
  double db::MinersStats_db_msg::*rejects;
  double db::MinersStats_db_msg::*mhs;
  double db::MinersStats_db_msg::*ratio;
};

// Indexed by coin::Window.
using R = db::MinersStats_db_msg;
// The row order must follow coin::Window, because MinersStatsRecord uses one index for both
// arrays. A row too many does not compile, but a row too few does, and leaves null member pointers
// that must not be dereferenced.
constexpr std::array<StatsColumns, coin::kWindowCount> kStatsColumns = {{
    {&R::Shares5m, &R::Rejects5m, &R::Mhs5m, &R::Ratio5m},
    {&R::Shares15m, &R::Rejects15m, &R::Mhs15m, &R::Ratio15m},
    {&R::Shares30m, &R::Rejects30m, &R::Mhs30m, &R::Ratio30m},
    {&R::Shares1h, &R::Rejects1h, &R::Mhs1h, &R::Ratio1h},
    {&R::Shares3h, &R::Rejects3h, &R::Mhs3h, &R::Ratio3h},
    {&R::Shares6h, &R::Rejects6h, &R::Mhs6h, &R::Ratio6h},
    {&R::Shares12h, &R::Rejects12h, &R::Mhs12h, &R::Ratio12h},
    {&R::Shares24h, &R::Rejects24h, &R::Mhs24h, &R::Ratio24h},
    {&R::Shares48h, &R::Rejects48h, &R::Mhs48h, &R::Ratio48h},
}};

}  // namespace

db::Miners_db_msg MinersRecord(coin::MinerObj& m, const db::ZonedTime& now) {
  db::Miners_db_msg r;
  r.Msg = "miners";
  r.MinerType = m.Name;
  r.Date = now;
  r.Fromip = m.FromIP;
  // The comparison is strict: a last share exactly 300 s old still reports m.Status, one 300.5 s
  // old reports "offline". m.Status itself stays as it is.
  r.State = now.instant - m.LastSubmitime > kOnlineWindow ? "offline" : m.Status;
  r.Online = db::ZonedTime::Local(m.StartSubmitTime);
  r.Offline = db::ZonedTime::Local(m.OfflineTime);
  r.Retry = m.Retry;
  // Runs from the first time to the last share, not to now, so the value stands still while no
  // share arrives.
  r.Duration = Seconds(m.LastSubmitime - m.StartSubmitTime);
  m.Duration = r.Duration;
  m.DurationTime = r.Duration;
  r.Protocol = m.Protocol;
  r.User = m.User;
  r.Miner = m.Miner;
  r.Index = std::to_string(m.MinerIndex);
  r.Diff = m.Diff.Difficulty;
  r.Height = m.JobState.CurHeight;
  r.Accepts = m.Accepts;
  r.Rejects = m.Rejects;
  // Rejects as a part of the total: 10 rejects and 30 accepts give 10 / 40 = 0.25. Without shares
  // the result is 0, which avoids dividing 0 by 0.
  r.Ratio = m.Accepts + m.Rejects > 0 ? m.Rejects / (m.Accepts + m.Rejects) : 0;
  r.Staleds = static_cast<double>(m.Errors.ErrStaleds);
  r.Lows = static_cast<double>(m.Errors.ErrLowDiffs);
  r.Duplicates = static_cast<double>(m.Errors.ErrDuplicates);
  r.Formats = static_cast<double>(m.Errors.ErrFormats);
  r.Others = static_cast<double>(m.Errors.ErrOthers);
  r.Disabled = m.IsDisabled;
  r.Last_submit = db::ZonedTime::Local(m.LastSubmitime);
  r.Submits = m.Submits;
  r.Blocks = m.Blocks;
  r.Orphans = m.Orphans;
  // The casts keep the division in floating point: 1 orphan in 4 submits gives 0.25, where
  // integers would give 0. With no submits the ratio is 0, whatever Orphans holds.
  r.Orphan_ratio =
      m.Submits > 0 ? static_cast<double>(m.Orphans) / static_cast<double>(m.Submits) : 0;
  return r;
}

db::MinersStats_db_msg MinersStatsRecord(const coin::MinerObj& m, const db::ZonedTime& now) {
  db::MinersStats_db_msg r;
  r.Msg = "miners_stats";
  r.MinerType = m.Name;
  r.Date = now;
  // A temporary miner that only the statistics task sees.
  r.User = UNGUARDED_READ(m.User);
  r.Miner = UNGUARDED_READ(m.Miner);
  r.Index = std::to_string(m.MinerIndex);
  for (size_t i = 0; i < coin::kWindowCount; ++i) {
    const coin::WindowValues& w = m.Windows[i];
    const StatsColumns& c = kStatsColumns[i];
    // The Shares columns take accepted shares only; rejected ones have their own column.
    r.*c.shares = w.Accepts;
    r.*c.rejects = w.Rejects;
    r.*c.mhs = w.Mhs;
    r.*c.ratio = w.RejectRatio;
  }
  return r;
}

db::PoolBlkStats_db_msg PoolBlkStatsRecord(const coin::ServerContext& server,
                                           const coin::PoolBlkMsg& block,
                                           const db::ZonedTime& now) {
  db::PoolBlkStats_db_msg r;
  r.Msg = "pool_blkstats";
  r.MinerType = server.MinerType;
  r.Date = now;
  r.Height = block.Height;
  r.Hash = block.Hash;
  r.Pow = block.Pow;
  r.Net_target = block.Net_target;
  r.Submit = block.Submit;
  r.Success = block.Success ? 1 : 0;
  r.Accepts = block.Accepts;
  r.Rejects = block.Rejects;
  r.Reward = block.Reward;
  r.Fee = block.Fee;
  r.Nonce = block.Nonce;
  r.SubIdx = block.SubIdx;
  return r;
}

db::BlkDetail_db_msg BlkDetailRecord(const coin::MinerObj& m, int64_t height,
                                     std::string_view hash, bool success, double miner_diff,
                                     double pool_diff, std::string_view nonce, int64_t subidx,
                                     const db::ZonedTime& now) {
  db::BlkDetail_db_msg r;
  r.Msg = "blk_detail";
  r.MinerType = m.Name;
  r.Date = now;
  // The names change only at an authorization, in the calling connection
  // task.
  r.User = UNGUARDED_READ(m.User);
  r.Miner = UNGUARDED_READ(m.Miner);
  r.Index = std::to_string(m.MinerIndex);
  r.Height = height;
  r.Hash = std::string(hash);
  r.Success = success ? 1 : 0;
  r.Miner_diff = miner_diff;
  r.Pool_diff = pool_diff;
  r.Nonce = std::string(nonce);
  r.SubIdx = subidx;
  return r;
}

void NotifyMinersDb(coin::MinerObj& m) {
  db::DbContext* ctx = DbOf(m);
  if (!ctx) return;
  db::Miners_db_msg r;
  {
    // The lock covers the copying alone. Send can wait on a full queue, and waiting with TxLock
    // held would stall other tasks that need this miner.
    utility::MutexLock lk(&m.TxLock);
    r = MinersRecord(m, db::ZonedTime::Now());
  }
  // A closed queue drops the record: the persistence side has stopped.
  (void)ctx->Miners_ch->Send(std::move(r));
}

void NotifyMinersStatsDb(coin::MinerObj& m) {
  db::DbContext* ctx = DbOf(m);
  if (!ctx) return;
  (void)ctx->MinersStats_ch->Send(MinersStatsRecord(m, db::ZonedTime::Now()));  // as above
}

void NotifyPoolBlkStatsDb2(coin::ServerContext& server, const coin::PoolBlkMsg& block) {
  if (!server.DbCtx) return;
  // A closed queue drops the record: the persistence side has stopped.
  (void)server.DbCtx->PoolBlkStats_ch->Send(
      PoolBlkStatsRecord(server, block, db::ZonedTime::Now()));
}

void NotifyBlkDetailDb(coin::MinerObj& m, int64_t height, std::string_view hash, bool success,
                       double miner_diff, double pool_diff, std::string_view nonce,
                       int64_t subidx) {
  db::DbContext* ctx = DbOf(m);
  if (!ctx) return;
  // The date is fixed here, at the call, so a row that waits for the database still carries the
  // time of its share.
  db::QueueBlkDetail(*ctx, BlkDetailRecord(m, height, hash, success, miner_diff, pool_diff, nonce,
                                           subidx, db::ZonedTime::Now()));
}

}  // namespace dbif
