// Own row steps of the two miner-table writers: a dated archive copy of
// the live table at the first record of each five-minute period, then an
// update of the miner's row or the insert of a new one.
//
// Runs in the writer's own task; the snapshot time of each table is read
// and written only by its writer.
#include <chrono>
#include <string>
#include <vector>

#include "internal/db/datetime.h"
#include "internal/db/schema.h"
#include "internal/db/statements.h"
#include "internal/db/writers.h"

namespace db {

namespace {

constexpr auto kSnapshotPeriod = std::chrono::seconds(300);

// What differs between the miners and the miners-statistics writer.
struct MinerTable {
  const char* copy_columns;  // every column but id, as the copy names them
  const char* update_set;    // "SET ... WHERE ..." of the UPDATE
  const char* create_err;
  const char* column_err;  // the column step and the copy
  const char* update_err;
  const char* insert_err;
  const char* count_key;
  const char* kind;
};

const MinerTable kMiners = {
    "date, fromip, state, online, offline, retry, duration, protocol, user, miner, `refindex`, "
    "diff, height, accepts, rejects, ratio, staleds, lows, duplicates, formats, others, "
    "is_disabled, last_submit, submits, blocks, orphans, orphan_ratio",
    " SET date = ?, fromip = ?, state = ?, online = ?, offline = ?, retry = ?, duration = ?, "
    "protocol = ?, diff = ?, height = ?, accepts = ?, rejects = ?, ratio = ?, staleds = ?, "
    "lows = ?, duplicates = ?, formats = ?, others = ?, is_disabled = ?, last_submit = ?, "
    "submits = ?, blocks = ?, orphans = ?, orphan_ratio = ?  WHERE user = ? AND miner = ? AND "
    "`refindex` = ?",
    "create miners table err",
    "add miners column table err",
    "update miners table err",
    "insert miners table err",
    "update miners table count",
    "miners",
};

const MinerTable kMinersStats = {
    "date, user, miner, `refindex`, shares5m, shares15m, shares30m, shares1h, shares3h, "
    "shares6h, shares12h, shares24h, shares48h, rejects5m, rejects15m, rejects30m, rejects1h, "
    "rejects3h, rejects6h, rejects12h, rejects24h, rejects48h, mhs5m, mhs15m, mhs30m, mhs1h, "
    "mhs3h, mhs6h, mhs12h, mhs24h, mhs48h, ratio5m, ratio15m, ratio30m, ratio1h, ratio3h, "
    "ratio6h, ratio12h, ratio24h, ratio48h",
    " SET date = ?, shares5m = ?, shares15m = ?, shares30m = ?, shares1h = ?, shares3h = ?, "
    "shares6h = ?, shares12h = ?, shares24h = ?, shares48h = ?, rejects5m = ?, rejects15m = ?, "
    "rejects30m = ?, rejects1h = ?, rejects3h = ?, rejects6h = ?, rejects12h = ?, "
    "rejects24h = ?, rejects48h = ?, mhs5m = ?, mhs15m = ?, mhs30m = ?, mhs1h = ?, mhs3h = ?, "
    "mhs6h = ?, mhs12h = ?, mhs24h = ?, mhs48h = ?, ratio5m = ?, ratio15m = ?, ratio30m = ?, "
    "ratio1h = ?, ratio3h = ?, ratio6h = ?, ratio12h = ?, ratio24h = ?, ratio48h = ? WHERE "
    "user = ? AND miner = ? AND `refindex` = ?",
    "create miners_stats table err",
    "add miners_stats column table err",
    "update miners_stats table err",
    "insert miners_stats table err",
    "update miners_stats table count",
    "miners_stats",
};

// Runs a statement on the pool database; the error of the run, or of a
// missing handle.
Error PoolExec(DbContext& ctx, const std::string& sql, const std::vector<Value>& args = {}) {
  std::shared_ptr<PoolDb> h = ctx.PoolHandle();
  if (!h) return Error(kErrClosed);
  return h->Exec(sql, args, nullptr);
}

void LogErr(DbContext& ctx, const char* key, const Error& err) {
  if (ctx.Logg) ctx.Logg->Error("[db]", {{key, err.text()}});
}

// Copies the live table into the archive of the stamp's date when the
// record opens a new period. The mark moves before any statement runs, so
// a copy that fails is not tried again for the same period.
void SnapshotIfDue(DbContext& ctx, const MinerTable& t, const std::string& live,
                   const ZonedTime& date, ZonedTime& last) {
  if (date.instant - last.instant < kSnapshotPeriod) return;
  const ZonedTime stamp = last;
  last = date;
  const std::string archive = live + "_" + DateDigits(stamp);
  if (!CheckTableIsExist(ctx, archive)) {
    if (Error err = PoolExec(ctx, "CREATE TABLE " + archive + " LIKE " + live))
      LogErr(ctx, t.create_err, err);
    if (Error err = PoolExec(ctx, "ALTER TABLE " + archive +
                                      " ADD COLUMN save_ts TIMESTAMP DEFAULT CURRENT_TIMESTAMP"))
      LogErr(ctx, t.column_err, err);
  }
  const std::string copy = "INSERT INTO " + archive + " (" + t.copy_columns +
                           ", save_ts) SELECT " + t.copy_columns + ", ? FROM " + live;
  if (Error err = PoolExec(ctx, copy, {DateText(stamp)})) LogErr(ctx, t.column_err, err);
}

std::vector<Value> UpdateArgs(const Miners_db_msg& r) {
  return {DateText(ZonedTime::Local(r.Date.instant)),
          r.Fromip,
          r.State,
          r.Online.instant,
          r.Offline.instant,
          r.Retry,
          r.Duration,
          r.Protocol,
          r.Diff,
          static_cast<uint64_t>(r.Height),
          r.Accepts,
          r.Rejects,
          r.Ratio,
          r.Staleds,
          r.Lows,
          r.Duplicates,
          r.Formats,
          r.Others,
          r.Disabled,
          r.Last_submit.instant,
          r.Submits,
          r.Blocks,
          r.Orphans,
          r.Orphan_ratio,
          r.User,
          r.Miner,
          r.Index};
}

std::vector<Value> UpdateArgs(const MinersStats_db_msg& r) {
  return {DateText(ZonedTime::Local(r.Date.instant)),
          r.Shares5m, r.Shares15m, r.Shares30m, r.Shares1h, r.Shares3h, r.Shares6h,
          r.Shares12h, r.Shares24h, r.Shares48h,
          r.Rejects5m, r.Rejects15m, r.Rejects30m, r.Rejects1h, r.Rejects3h, r.Rejects6h,
          r.Rejects12h, r.Rejects24h, r.Rejects48h,
          r.Mhs5m, r.Mhs15m, r.Mhs30m, r.Mhs1h, r.Mhs3h, r.Mhs6h, r.Mhs12h, r.Mhs24h,
          r.Mhs48h,
          r.Ratio5m, r.Ratio15m, r.Ratio30m, r.Ratio1h, r.Ratio3h, r.Ratio6h, r.Ratio12h,
          r.Ratio24h, r.Ratio48h,
          r.User, r.Miner, r.Index};
}

template <typename Rec>
void WriteMinerTableRow(DbContext& ctx, const MinerTable& t, const Rec& rec, ZonedTime& last) {
  const std::string live = rec.MinerType + "_" + rec.Msg;
  // Table names are pasted into the statements: only plain identifiers.
  if (!ValidName(rec.MinerType) || !ValidName(live + "_YYYYMMDD"))
    return LogErr(ctx, t.insert_err, Error("invalid table name"));

  SnapshotIfDue(ctx, t, live, rec.Date, last);

  if (CheckUserMinerFromTable(&ctx, live, rec.User, rec.Miner, rec.Index)) {
    const std::string sql = "UPDATE " + live + t.update_set;
    std::shared_ptr<PoolDb> h = ctx.PoolHandle();
    std::pair<int64_t, Error> res{0, Error(kErrClosed)};
    if (h) res = h->UpdatePoolDb(sql, UpdateArgs(rec));
    if (res.second) {
      LogErr(ctx, t.update_err, res.second);
      res.first = 0;
    }
    if (ctx.Logg)
      ctx.Logg->Info("[db]", {{t.count_key, static_cast<long long>(res.first)},
                              {"update miners table MinerType", rec.MinerType},
                              {"sql", sql}});
    return;
  }
  std::shared_ptr<PoolDb> h = ctx.PoolHandle();
  Error err = h ? h->InsertPoolDb(t.kind, rec.MinerType, rec) : Error(kErrClosed);
  if (err) LogErr(ctx, t.insert_err, err);
}

}  // namespace

void WriteMinersRow(DbContext& ctx, const Miners_db_msg& rec) {
  WriteMinerTableRow(ctx, kMiners, rec, ctx.LastMinersTime);
}

void WriteMinersStatsRow(DbContext& ctx, const MinersStats_db_msg& rec) {
  WriteMinerTableRow(ctx, kMinersStats, rec, ctx.LastMinersStatsTime);
}

}  // namespace db
