// The block-detail writer task: rows of accepted shares, in the order the
// connection tasks handed them over, written one by one; a row is never
// dropped because the shares database is away.
#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/db/datetime.h"
#include "internal/db/liveness.h"
#include "internal/db/schema.h"
#include "internal/db/statements.h"
#include "internal/db/writers.h"
#include "internal/utility/log_mute.h"

namespace db {

namespace {

// The newest rows of the live table that a look-up reads at most: more
// than a batch, and the writer is the only one adding rows, so a batch it
// wrote is among them.
constexpr int kLookupRows = 2 * static_cast<int>(DetailBacklog::kBatchRows);

// Refusals for the row's own content: no retry can ever write it. Every
// other failure (an outage, a full table or disk, a missing privilege or
// table, an error not known here) keeps the row.
bool RefusedForContent(const OpError& e) {
  // Our own check before the statement: a coin that is no plain name.
  if (e.stage == Stage::Prepare && e.code == 0) return true;
  switch (e.code) {
    case ER_DATA_TOO_LONG:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case WARN_DATA_TRUNCATED:
    case ER_BAD_NULL_ERROR:
    case ER_WARN_NULL_TO_NOTNULL:
    case ER_INVALID_CHARACTER_STRING:
    case ER_DIVISION_BY_ZERO:
    case ER_DATETIME_FUNCTION_OVERFLOW:
    case ER_CONSTRAINT_FAILED:
      return true;
    default:
      return false;
  }
}

// The stored columns that tell one row from another, as the database
// gives them back.
std::string RowKey(const BlkDetail_db_msg& r) {
  constexpr char kSep = '\x1f';
  return DateText(r.Date) + kSep + std::to_string(r.Height) + kSep + r.Hash + kSep + r.User + kSep +
         r.Miner + kSep + r.Index + kSep + std::to_string(r.Success) + kSep + r.Nonce + kSep +
         std::to_string(r.SubIdx);
}

// The keys of the newest rows of the coin's live table, read by primary
// key from its end; empty when the table does not exist, nullopt when the
// database cannot tell.
std::optional<std::unordered_set<std::string>> NewestRows(DbContext& ctx, const std::string& coin) {
  const std::string table = coin + "_blk_detail";
  // The name is pasted into the statement: a plain identifier only (the
  // insert then refuses the row).
  if (!ValidName(coin) || !ValidName(table)) return std::unordered_set<std::string>{};
  std::shared_ptr<PoolDb> h = ctx.SharesHandle();
  if (!h) return std::nullopt;
  const std::string sql =
      "SELECT DATE_FORMAT(date, '%Y-%m-%d %H:%i:%S'), height, hash, user, miner, `refindex`, "
      "`success`, nonce, subidx FROM " + table + " ORDER BY id DESC LIMIT " +
      std::to_string(kLookupRows);
  Rows rows;
  OpError e = h->QueryOp(sql, {}, &rows);
  if (e.code == ER_NO_SUCH_TABLE) return std::unordered_set<std::string>{};
  if (e) {
    if (ctx.Logg) ctx.Logg->Error("[db]", {{"blk_detail row lookup err", e.err.text()}});
    return std::nullopt;
  }
  std::unordered_set<std::string> keys;
  for (const Row& row : rows.Data) {
    std::string key;
    for (size_t i = 0; i < row.size(); i++) {
      if (i > 0) key += '\x1f';
      if (row[i]) key += *row[i];
    }
    keys.insert(std::move(key));
  }
  return keys;
}

// An insert that failed after it reached the server may have been written;
// one refused before it ran (for want of a privilege or of the table)
// wrote nothing.
bool MaybeWritten(const OpError& e) {
  if (e.code == ER_NO_SUCH_TABLE || MysqlConn::AccessDenied(e.code)) return false;
  return e.stage == Stage::Execute || e.stage == Stage::Fetch;
}

// A failure that the database itself reported (a refusal), not one of
// reaching it.
bool Refusal(const OpError& e) { return e.code != 0 && !MysqlConn::ConnectionBroken(e.code); }

// A refusal of rows the database repeats, such as a privilege taken away:
// the first attempt that meets it logs its own lines; the next ones are
// muted, and the refusal is logged once a second.
class RefusalLog {
 public:
  // Whether the last attempt was refused: the next one is then muted.
  [[nodiscard]] bool Repeating() const { return !last_.empty(); }
  // The refusal an attempt met ("" for none).
  void Met(DbContext& ctx, const DetailBacklog& backlog, std::string refusal) {
    const auto now = Clock::now();
    if (!refusal.empty() && (last_.empty() || now - logged_ >= kEvery)) {
      if (!last_.empty() && ctx.Logg)
        ctx.Logg->Warn("[db]", {{"blk_detail rows refused", refusal},
                                {"blk_detail rows waiting", backlog.Waiting()}});
      logged_ = now;
    }
    last_ = std::move(refusal);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::seconds(1);

  std::string last_;
  Clock::time_point logged_{};
};

}  // namespace

DetailAttempt TryBlkDetailRows(DbContext& ctx, DetailBacklog& backlog,
                               const std::vector<BlkDetail_db_msg>& rows, int64_t unclear,
                               size_t max_rows, size_t* split, std::string* refused) {
  *split = 0;
  if (refused) refused->clear();
  utility::MutexLock lk(&ctx.BlkDetailLock);
  if (CheckSharesDbAlive(ctx) != 0) {
    LogDbDisconnected(ctx);
    backlog.Keep(0);
    return DetailAttempt::kKeep;
  }
  if (unclear > 0) {
    auto newest = NewestRows(ctx, rows.front().MinerType);
    if (!newest) {
      backlog.Keep(0);
      return DetailAttempt::kKeep;
    }
    (void)backlog.SkipWritten(
        [&](const BlkDetail_db_msg& r) { return newest->count(RowKey(r)) > 0; });
    return DetailAttempt::kWritten;  // the rest comes with the next batch
  }
  const std::span<const BlkDetail_db_msg> head(rows.data(), std::min(rows.size(), max_rows));
  size_t n = 0;
  OpError e = WriteBlkDetailRows(ctx, head, &n);
  Error made;
  if (e.code == ER_NO_SUCH_TABLE) {
    // A rotation renamed the table and the database went away (or refused
    // the creation) before the new one was made.
    made = CreateTable(ctx, rows.front().Msg, rows.front().MinerType);
    e = InsertBlkDetailRows(ctx, head.first(n));
  }
  if (!e) {
    backlog.Done(n);
    return DetailAttempt::kWritten;
  }
  if (RefusedForContent(e) && n == 1) {
    backlog.GiveUp(1);
    return DetailAttempt::kWritten;
  }
  if (RefusedForContent(e)) {
    // Nothing of the statement went in: its rows are tried one by one, so
    // that only the row at fault is given up.
    backlog.Done(0);
    *split = n;
    return DetailAttempt::kSplit;
  }
  if (refused && Refusal(e)) *refused = (e.code == ER_NO_SUCH_TABLE && made ? made : e.err).text();
  backlog.Keep(MaybeWritten(e) ? static_cast<int64_t>(n) : 0);
  return DetailAttempt::kKeep;
}

void RunBlkDetailWriter(DbContext& ctx, DetailBacklog& backlog,
                        std::chrono::milliseconds retry_pause) {
  using Clock = std::chrono::steady_clock;
  int64_t retries = 0;
  Clock::time_point last_try{};
  // Rows still to be written one at a time after a batch was refused.
  size_t single = 0;
  RefusalLog refusals;
  std::vector<BlkDetail_db_msg> rows;
  while (!backlog.stopped()) {
    int64_t unclear = 0;
    if (!backlog.Next(std::chrono::milliseconds(200), &rows, &unclear)) continue;
    if (rows.front().Msg != "blk_detail") {
      if (ctx.Logg) ctx.Logg->Error("[db]", {{"do_handle_blk_detail", "unkown msg " + rows.front().Msg}});
      backlog.GiveUp(1);
      continue;
    }
    if (retries > 0) {
      // Pace the retries of rows the database cannot take yet.
      auto due = last_try + retry_pause;
      while (Clock::now() < due && !backlog.stopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    last_try = Clock::now();
    const size_t max_rows = single > 0 ? 1 : DetailBacklog::kBatchRows;
    size_t split = 0;
    std::optional<utility::LogMute> mute;
    if (refusals.Repeating()) mute.emplace();
    std::string refused;
    const DetailAttempt got =
        TryBlkDetailRows(ctx, backlog, rows, unclear, max_rows, &split, &refused);
    mute.reset();
    refusals.Met(ctx, backlog, std::move(refused));
    switch (got) {
      case DetailAttempt::kWritten:
        if (retries > 0 && ctx.Logg)
          ctx.Logg->Info("[db]", {{"blk_detail rows written after retries", retries}});
        retries = 0;
        if (single > 0 && unclear == 0) --single;
        backlog.Compact();
        break;
      case DetailAttempt::kSplit:
        single = split;
        break;
      case DetailAttempt::kKeep:
        if (retries == 0 && ctx.Logg)
          ctx.Logg->Warn("[db]", {{"blk_detail rows waiting for the database", backlog.Waiting()}});
        ++retries;
        break;
    }
  }
}

bool QueueBlkDetail(DbContext& ctx, BlkDetail_db_msg rec) {
  return ctx.BlkDetailBacklog && ctx.BlkDetailBacklog->Offer(std::move(rec));
}

}  // namespace db
