// The block-detail writer task: rows of accepted shares, in the order the
// connection tasks handed them over, written one by one; a row is never
// dropped because the shares database is away.
#include <mysqld_error.h>

#include <string>
#include <thread>

#include "internal/db/liveness.h"
#include "internal/db/schema.h"
#include "internal/db/statements.h"
#include "internal/db/writers.h"

namespace db {

namespace {

// Failures that say nothing against the row: the database is unreachable,
// restarting, or busy. The row is tried again.
bool Transient(const OpError& e) {
  if (e.stage == Stage::Connect || MysqlConn::ConnectionBroken(e.code)) return true;
  switch (e.code) {
    case ER_CON_COUNT_ERROR:
    case ER_SERVER_SHUTDOWN:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_OPTION_PREVENTS_STATEMENT:  // read-only for maintenance
    case ER_QUERY_INTERRUPTED:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

enum class Presence { kPresent, kAbsent, kUnknown };

// Whether the live table holds this very row (every stored column equal).
Presence DetailRowPresent(DbContext& ctx, const BlkDetail_db_msg& rec) {
  // The name is pasted into the statement: a plain identifier only (the
  // insert then refuses the row).
  const std::string table = rec.MinerType + "_" + rec.Msg;
  if (!ValidName(rec.MinerType) || !ValidName(table)) return Presence::kAbsent;
  std::shared_ptr<PoolDb> h = ctx.SharesHandle();
  if (!h) return Presence::kUnknown;
  const std::string sql = "SELECT id FROM " + table +
                          " WHERE date = ? AND height = ? AND hash = ? AND user = ? AND "
                          "miner = ? AND `refindex` = ? AND `success` = ? AND nonce = ? AND "
                          "subidx = ? LIMIT 1";
  std::vector<Value> args = InsertArgs(rec);
  args.erase(args.begin());  // id
  // date, height, hash, user, miner, refindex, success, [diffs], nonce, subidx
  std::vector<Value> where = {args[0], args[1], args[2], args[3], args[4],
                              args[5], args[6], args[9], args[10]};
  Row row;
  Error err = h->QueryRow(sql, where, &row);
  if (!err) return Presence::kPresent;
  if (err.text() == kErrNoRows) return Presence::kAbsent;
  if (ctx.Logg) ctx.Logg->Error("[db]", {{"blk_detail row lookup err", err.text()}});
  return Presence::kUnknown;
}

}  // namespace

DetailAttempt TryBlkDetailRow(DbContext& ctx, const BlkDetail_db_msg& rec, bool* unclear) {
  utility::MutexLock lk(&ctx.BlkDetailLock);
  if (CheckSharesDbAlive(ctx) != 0) {
    LogDbDisconnected(ctx);
    return DetailAttempt::kKeep;
  }
  if (*unclear) {
    switch (DetailRowPresent(ctx, rec)) {
      case Presence::kPresent:
        *unclear = false;
        if (ctx.Logg) ctx.Logg->Info("[db]", {{"blk_detail row found written", 1}});
        return DetailAttempt::kWritten;
      case Presence::kAbsent:
        *unclear = false;
        break;
      case Presence::kUnknown:
        return DetailAttempt::kKeep;
    }
  }
  OpError e = WriteBlkDetailRow(ctx, rec);
  if (e.code == ER_NO_SUCH_TABLE) {
    // A rotation renamed the table and the database went away before the
    // new one was made.
    (void)CreateTable(ctx, rec.Msg, rec.MinerType);  // the insert below reports a failure
    e = InsertBlkDetailRow(ctx, rec);
  }
  if (!e) return DetailAttempt::kWritten;
  if (!Transient(e)) return DetailAttempt::kRefused;
  if (e.stage == Stage::Execute || e.stage == Stage::Fetch) *unclear = true;
  return DetailAttempt::kKeep;
}

void RunBlkDetailWriter(DbContext& ctx, DetailBacklog& backlog,
                        std::chrono::milliseconds retry_pause) {
  using Clock = std::chrono::steady_clock;
  int64_t retries = 0;
  Clock::time_point last_try{};
  while (!backlog.stopped()) {
    // Whether the row may be in the table already: an earlier attempt, in
    // this run or one before, left it open.
    bool unclear = false;
    std::optional<BlkDetail_db_msg> rec = backlog.Next(std::chrono::milliseconds(200), &unclear);
    if (!rec) continue;
    if (rec->Msg != "blk_detail") {
      if (ctx.Logg) ctx.Logg->Error("[db]", {{"do_handle_blk_detail", "unkown msg " + rec->Msg}});
      backlog.Done();
      continue;
    }
    if (retries > 0) {
      // Pace the retries of a row the database cannot take yet.
      auto due = last_try + retry_pause;
      while (Clock::now() < due && !ctx.DbExit.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    last_try = Clock::now();
    switch (TryBlkDetailRow(ctx, *rec, &unclear)) {
      case DetailAttempt::kWritten:
        if (retries > 0 && ctx.Logg)
          ctx.Logg->Info("[db]", {{"blk_detail row written after retries", retries}});
        retries = 0;
        backlog.Done();
        break;
      case DetailAttempt::kRefused:
        retries = 0;
        backlog.Done();
        break;
      case DetailAttempt::kKeep:
        if (retries == 0 && ctx.Logg)
          ctx.Logg->Warn("[db]", {{"blk_detail rows waiting for the database", backlog.Waiting()}});
        ++retries;
        backlog.Keep(unclear);
        break;
    }
  }
}

void QueueBlkDetail(DbContext& ctx, BlkDetail_db_msg rec) {
  if (ctx.BlkDetailBacklog) ctx.BlkDetailBacklog->Offer(std::move(rec));
}

}  // namespace db
