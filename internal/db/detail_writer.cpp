// The block-detail writer task: rows of accepted shares, in the order the
// connection tasks handed them over, written one by one; a row is never
// dropped because the shares database is away.
#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/db/datetime.h"
#include "internal/db/liveness.h"
#include "internal/db/schema.h"
#include "internal/db/statements.h"
#include "internal/db/writers.h"
#include "internal/utility/log_mute.h"

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

// The newest rows an earlier build's look-up read: more than a batch (that
// build wrote alone, so a batch it wrote is among them).
constexpr int64_t kNewestRows = 2 * static_cast<int64_t>(DetailBacklog::kBatchRows);
// Rows of the table read by one statement of a look-up.
constexpr size_t kLookupSlice = 10000;
// The bound is read again at most this often, so a look-up reads about this
// long of every writer's rows besides the attempt's own.
constexpr auto kBoundEvery = std::chrono::seconds(1);
// How long a look-up waits for an earlier insert's session to end before
// it gives up for now (the rows wait, and the look-up runs again).
constexpr auto kEndWait = std::chrono::seconds(10);
constexpr auto kEndPoll = std::chrono::milliseconds(50);
// A row refused again and again is logged at most this often.
constexpr auto kRefusalLogEvery = std::chrono::seconds(1);

// What a refusal says about the rows of the statement.
enum class Refusal {
  kContent,  // a row's own content: no retry can ever write it
  kNotNow,   // the database takes no row now (an outage, a full table or
             // disk, a missing privilege or table): keep the batch as it is
  kOther,    // this statement, for a reason that may stay (one too large,
             // an error without a number, one not known here): cut it down
};

Refusal Classify(const OpError& e) {
  // Our own check before the statement: a coin that is no plain name.
  if (e.stage == Stage::Prepare && e.code == 0) return Refusal::kContent;
  if (e.code == CR_NET_PACKET_TOO_LARGE) return Refusal::kOther;
  if (e.stage == Stage::Connect || MysqlConn::ConnectionBroken(e.code)) return Refusal::kNotNow;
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
    // A key of the operator's own: the table holds a row with the same key
    // (perhaps this very row). Given up like content, it stays on record in
    // the file of rows given up rather than holding up every row behind it.
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
      return Refusal::kContent;
    case ER_NO_SUCH_TABLE:
    case ER_NO_SUCH_TABLE_IN_ENGINE:
    case ER_BAD_DB_ERROR:
    case ER_BAD_FIELD_ERROR:
    case ER_ACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
    case ER_RECORD_FILE_FULL:
    case ER_DISK_FULL:
    case ER_OUTOFMEMORY:
    case ER_OUT_OF_RESOURCES:
    case ER_LOCK_TABLE_FULL:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_USER_LIMIT_REACHED:
    case ER_TOO_MANY_CONCURRENT_TRXS:
    case ER_SERVER_SHUTDOWN:
    case ER_QUERY_INTERRUPTED:
    case ER_CONNECTION_KILLED:
    case ER_STATEMENT_TIMEOUT:
    case ER_OPTION_PREVENTS_STATEMENT:
    case ER_READ_ONLY_MODE:
    case ER_CANT_LOCK:
    case ER_ERROR_ON_WRITE:
    case ER_GET_ERRNO:
    case ER_CRASHED_ON_USAGE:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return Refusal::kNotNow;
    default:
      return Refusal::kOther;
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

// A row key as two independent 64-bit hashes: a look-up may read a whole
// table, whose keys would not fit in memory as text.
using RowDigest = std::pair<uint64_t, uint64_t>;
RowDigest Digest(std::string_view key) {
  uint64_t fnv = 14695981039346656037ull;
  for (unsigned char c : key) {
    fnv ^= c;
    fnv *= 1099511628211ull;
  }
  return {std::hash<std::string_view>{}(key), fnv};
}

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The newest id of the table, 0 when it is empty or does not exist;
// nullopt when the database cannot tell.
std::optional<int64_t> NewestId(PoolDb& h, const std::string& table) {
  Rows rows;
  OpError e = h.QueryOp("SELECT MAX(id) FROM " + table, {}, &rows);
  if (e.code == ER_NO_SUCH_TABLE) return 0;
  if (e || rows.Data.empty()) return std::nullopt;
  const std::optional<std::string>& v = rows.Data[0][0];
  return v && Digits(*v) ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

// The digests of the table's rows with an id above `after`, sorted, read
// in slices by primary key; empty when the table does not exist, nullopt
// when the database cannot tell.
std::optional<std::vector<RowDigest>> RowsAbove(DbContext& ctx, PoolDb& h,
                                                const std::string& table, int64_t after) {
  std::vector<RowDigest> out;
  for (;;) {
    const std::string sql =
        "SELECT id, DATE_FORMAT(date, '%Y-%m-%d %H:%i:%S'), height, hash, user, miner, "
        "`refindex`, `success`, nonce, subidx FROM " + table + " WHERE id > " +
        std::to_string(after) + " ORDER BY id LIMIT " + std::to_string(kLookupSlice);
    Rows rows;
    OpError e = h.QueryOp(sql, {}, &rows);
    if (e.code == ER_NO_SUCH_TABLE) break;
    if (e) {
      if (ctx.Logg) ctx.Logg->Error("[db]", {{"blk_detail row lookup err", e.err.text()}});
      return std::nullopt;
    }
    std::string key;
    for (const Row& row : rows.Data) {
      if (row[0] && Digits(*row[0]))
        after = std::max<int64_t>(after, std::strtoll(row[0]->c_str(), nullptr, 10));
      key.clear();
      for (size_t i = 1; i < row.size(); i++) {
        if (i > 1) key += '\x1f';
        if (row[i]) key += *row[i];
      }
      out.push_back(Digest(key));
    }
    if (rows.Data.size() < kLookupSlice) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Ends the insert into table that may still be running from the unclear
// attempt: the one of `session` or, when that is not known (the rows came
// with the file at a start), every one of this user running since before
// the start. True once none of them can commit any more (its session is
// gone from the server); false when that cannot be told yet.
bool EndEarlierInserts(DbContext& ctx, PoolDb& h, const std::string& table, uint64_t session,
                       Clock::duration since_open) {
  const std::string stmt = "INSERT INTO " + table + "(";
  const std::string who =
      session > 0 ? "ID = " + std::to_string(session)
                  : "USER = SUBSTRING_INDEX(USER(), '@', 1) AND TIME_MS >= " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(since_open).count());
  Rows rows;
  OpError e = h.QueryOp("SELECT ID FROM information_schema.PROCESSLIST WHERE " + who +
                            " AND ID <> CONNECTION_ID() AND LEFT(INFO, " +
                            std::to_string(stmt.size()) + ") = '" + stmt + "'",
                        {}, &rows);
  if (e) {
    if (ctx.Logg) ctx.Logg->Error("[db]", {{"blk_detail row lookup err", e.err.text()}});
    return false;
  }
  std::string ids;
  for (const Row& row : rows.Data) {
    if (!row[0] || !Digits(*row[0])) continue;
    // Its own session a user may always end; one already gone is no error.
    (void)h.ExecOp("KILL CONNECTION " + *row[0], {}, nullptr);
    ids += (ids.empty() ? "" : ",") + *row[0];
  }
  if (ids.empty()) return true;
  if (ctx.Logg) ctx.Logg->Info("[db]", {{"blk_detail unclear insert ended, session", ids}});
  for (const auto end = Clock::now() + kEndWait;;) {
    Row left;
    if (!h.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + ids + ")",
                    {}, &left) &&
        left[0] == "0")
      return true;
    if (Clock::now() >= end || ctx.DbExit.load()) return false;
    std::this_thread::sleep_for(kEndPoll);
  }
}

// The rows of the live table that the unclear rows may be among, once the
// attempt that may have written them can no longer commit: those above
// the bound kept before it (the whole table when it is not known; the
// newest for a mark of an earlier build). nullopt when the database cannot
// tell yet.
std::optional<std::vector<RowDigest>> WrittenRows(DbContext& ctx, DetailBacklog& backlog,
                                                  PoolDb& h, const std::string& coin) {
  const std::string table = coin + "_blk_detail";
  // The name is pasted into the statements: a plain identifier only (the
  // insert then refuses the row).
  if (!ValidName(coin) || !ValidName(table)) return std::vector<RowDigest>{};
  if (!EndEarlierInserts(ctx, h, table, backlog.UnclearSession(),
                         Clock::now() - backlog.OpenedAt()))
    return std::nullopt;
  int64_t after = backlog.Bound();
  if (after == DetailBacklog::kBoundNewest) {
    std::optional<int64_t> newest = NewestId(h, table);
    if (!newest) return std::nullopt;
    after = std::max<int64_t>(0, *newest - kNewestRows);
  }
  return RowsAbove(ctx, h, table, std::max<int64_t>(after, 0));
}

// Before an insert: the rotation when it is due (every row of a new table
// lies above 0), else the table's newest id once the bound is older than
// kBoundEvery. Kept in the mark before the statement goes.
void SetBoundBeforeInsert(DbContext& ctx, DetailBacklog& backlog, PoolDb& h,
                          const BlkDetail_db_msg& first) EXCLUSIVE_LOCKS_REQUIRED(ctx.BlkDetailLock) {
  if (!ValidName(first.MinerType)) return;  // the insert refuses the row
  const int64_t mark = ctx.LastBlockDetailHeight;
  RotateBlkDetailIfDue(ctx, first);
  if (ctx.LastBlockDetailHeight != mark) return backlog.SetBound(0);
  Clock::time_point at;
  if (backlog.Bound(&at) >= 0 && Clock::now() - at < kBoundEvery) return;
  // Not read: the bound kept stays (still below every new row), or the
  // look-up reads the whole table.
  if (std::optional<int64_t> newest = NewestId(h, first.MinerType + "_blk_detail"))
    backlog.SetBound(*newest);
}

// What the session takes: its largest packet and its character set.
void ReadBatchForm(DbContext& ctx, const std::shared_ptr<PoolDb>& h)
    EXCLUSIVE_LOCKS_REQUIRED(ctx.BlkDetailLock) {
  DetailBatchForm form;
  form.Of = h;
  Row row;
  if (!h->QueryRow("SELECT @@max_allowed_packet, @@character_set_client", {}, &row) &&
      row.size() == 2) {
    if (row[0] && Digits(*row[0])) form.MaxBytes = std::strtoull(row[0]->c_str(), nullptr, 10);
    if (row[1]) form.Charset = *row[1];
  }
  ctx.BlkDetailForm = std::move(form);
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
bool RefusedByServer(const OpError& e) { return e.code != 0 && !MysqlConn::ConnectionBroken(e.code); }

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
                               size_t max_rows, size_t* n, std::string* why) {
  *n = 0;
  if (why) why->clear();
  utility::MutexLock lk(&ctx.BlkDetailLock);
  std::shared_ptr<PoolDb> h;
  if (CheckSharesDbAlive(ctx) != 0 || !(h = ctx.SharesHandle())) {
    LogDbDisconnected(ctx);
    backlog.Keep(0);
    return DetailAttempt::kKeep;
  }
  if (ctx.BlkDetailForm.Of != h) ReadBatchForm(ctx, h);
  if (unclear > 0) {
    std::optional<std::vector<RowDigest>> written =
        WrittenRows(ctx, backlog, *h, rows.front().MinerType);
    if (!written) {
      backlog.Keep(0);
      return DetailAttempt::kKeep;
    }
    (void)backlog.SkipWritten([&](const BlkDetail_db_msg& r) {
      return std::binary_search(written->begin(), written->end(), Digest(RowKey(r)));
    });
    return DetailAttempt::kWritten;  // the rest comes with the next batch
  }
  SetBoundBeforeInsert(ctx, backlog, *h, rows.front());
  const std::span<const BlkDetail_db_msg> head(rows.data(), std::min(rows.size(), max_rows));
  OpError e = WriteBlkDetailRows(ctx, head, n);
  Error made;
  if (e.code == ER_NO_SUCH_TABLE) {
    // A rotation renamed the table and the database went away (or refused
    // the creation) before the new one was made.
    made = CreateTable(ctx, rows.front().Msg, rows.front().MinerType);
    backlog.SetBound(0);
    e = InsertBlkDetailRows(ctx, head.first(*n), n);
  }
  if (!e) {
    backlog.Done(*n);
    return DetailAttempt::kWritten;
  }
  ctx.BlkDetailForm.Of.reset();  // read again: the session's limits may have changed
  switch (Classify(e)) {
    case Refusal::kContent:
      if (*n == 1) {
        backlog.GiveUp(1);
        return DetailAttempt::kWritten;
      }
      // Nothing of the statement went in: its rows are tried one by one, so
      // that only the row at fault is given up.
      backlog.Done(0);
      return DetailAttempt::kSplit;
    case Refusal::kOther:
      if (why) *why = e.err.text();
      backlog.Keep(0);  // refused: nothing of it went in
      return DetailAttempt::kCut;
    case Refusal::kNotNow:
      break;
  }
  if (why && RefusedByServer(e))
    *why = (e.code == ER_NO_SUCH_TABLE && made ? made : e.err).text();
  backlog.Keep(MaybeWritten(e) ? static_cast<int64_t>(*n) : 0, e.session);
  return DetailAttempt::kKeep;
}

void RunBlkDetailWriter(DbContext& ctx, DetailBacklog& backlog,
                        std::chrono::milliseconds retry_pause) {
  int64_t retries = 0;
  Clock::time_point last_try{};
  // After a refusal, the rows of the refused statement go at most `cap` at
  // a time; `capped` of them are still to be written so.
  size_t cap = DetailBacklog::kBatchRows;
  size_t capped = 0;
  bool refused = false;  // the last attempt was refused for a reason that may stay
  Clock::time_point refusal_logged{};
  RefusalLog refusals;  // refusals of rows the database keeps refusing now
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
    size_t n = 0;
    std::string why;
    std::optional<utility::LogMute> mute;
    if (refusals.Repeating() || refused) mute.emplace();
    const DetailAttempt got = TryBlkDetailRows(
        ctx, backlog, rows, unclear, capped > 0 ? cap : DetailBacklog::kBatchRows, &n, &why);
    mute.reset();
    refusals.Met(ctx, backlog, got == DetailAttempt::kKeep ? why : std::string());
    switch (got) {
      case DetailAttempt::kWritten:
        if (retries > 0 && ctx.Logg)
          ctx.Logg->Info("[db]", {{"blk_detail rows written after retries", retries}});
        retries = 0;
        refused = false;
        capped -= std::min(capped, n);
        backlog.Compact();
        break;
      case DetailAttempt::kSplit:
        cap = 1;
        capped = std::max(capped, n);
        break;
      case DetailAttempt::kCut:
        // Tried once more as it was, then halved at each refusal, down to
        // one row, which keeps its place until it goes in.
        if (refused && n > 1) {
          cap = std::max<size_t>(1, n / 2);
          capped = std::max(capped, n);
        }
        refused = true;
        ++retries;
        if (n == 1 && Clock::now() - refusal_logged >= kRefusalLogEvery) {
          refusal_logged = Clock::now();
          if (ctx.Logg)
            ctx.Logg->Error("[db]", {{"blk_detail row refused", why},
                                     {"blk_detail rows waiting", backlog.Waiting()}});
        }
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
