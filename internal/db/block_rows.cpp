// Own row steps of the block-table writers: the pool block statistics with
// their day rotation, the block detail with its height rotation and range
// row, and the addresses; and Save_blk_detail, which writes a block-detail
// row in its caller's task.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/db/datetime.h"
#include "internal/db/liveness.h"
#include "internal/db/schema.h"
#include "internal/db/statements.h"
#include "internal/db/writers.h"
#include "internal/utility/decimal.h"
#include "internal/utility/proclog.h"

namespace db {

namespace {

// A block-detail table is renamed once heights moved on by more than this
// since it began.
constexpr int64_t kDetailSpan = 100;

void LogErr(DbContext& ctx, const char* key, const Error& err) {
  if (ctx.Logg) ctx.Logg->Error("[db]", {{key, err.text()}});
}

Error Rename(const std::shared_ptr<PoolDb>& h, const std::string& from, const std::string& to) {
  if (!h) return Error(kErrClosed);
  return h->Exec("RENAME TABLE " + from + " TO " + to, {}, nullptr);
}

Error Insert(const std::shared_ptr<PoolDb>& h, std::string_view kind, std::string_view coin,
             const DbRecord& rec) {
  if (!h) return Error(kErrClosed);
  return h->InsertPoolDb(kind, coin, rec);
}

// A block-detail value as an SQL literal: strings as hex literals, which
// need no escaping whatever their bytes, introduced by the session's
// character set (intro, e.g. "_utf8mb3 ") so that the server converts them
// as it converts a bound parameter; a number that is not finite as NULL
// (the column refuses it, as it refuses the row's own content). The row
// carries no time point (its date is text).
void AppendSqlLiteral(std::string& out, const Value& v, std::string_view intro) {
  std::visit(
      [&out, intro](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += intro;
          out += "X'";
          for (unsigned char c : x) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
          }
          out += '\'';
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x))
            utility::AppendShortestDecimal(out, x, -4, 21, 1);
          else
            out += "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? '1' : '0';
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else {
          out += "NULL";
        }
      },
      v);
}

// Whether height lies more than kDetailSpan above a positive mark, without
// overflow for any pair of values.
bool DetailRotates(int64_t mark, int64_t height) {
  if (mark <= 0 || height <= mark) return false;
  return static_cast<uint64_t>(height) - static_cast<uint64_t>(mark) >
         static_cast<uint64_t>(kDetailSpan);
}

}  // namespace

void WritePoolBlkStatsRow(DbContext& ctx, const PoolBlkStats_db_msg& rec) {
  const std::string live = rec.MinerType + "_" + rec.Msg;
  const std::string archive = live + "_" + DateDigits(ctx.LastPoolBlkStatsTime);
  // Table names are pasted into the statements: only plain identifiers.
  if (!ValidName(rec.MinerType) || !ValidName(archive))
    return LogErr(ctx, "insert pool_blkstats table err", Error("invalid table name"));

  if (DateDigits(rec.Date) != DateDigits(ctx.LastPoolBlkStatsTime)) {
    ctx.LastPoolBlkStatsTime = rec.Date;
    if (Error err = Rename(ctx.PoolHandle(), live, archive); err && ctx.Logg)
      ctx.Logg->Warn("[db]", {{"pool_blkstats rename ", "failed"}, {"err ", err.text()}});
    (void)CreateTable(ctx, rec.Msg, rec.MinerType);  // logs its own failure
  }
  if (Error err = Insert(ctx.PoolHandle(), "pool_blkstats", rec.MinerType, rec))
    LogErr(ctx, "insert pool_blkstats table err", err);
}

void RotateBlkDetailIfDue(DbContext& ctx, const BlkDetail_db_msg& rec) {
  const std::string live = rec.MinerType + "_" + rec.Msg;
  const int64_t mark = ctx.LastBlockDetailHeight;
  if (!DetailRotates(mark, rec.Height)) return;
  const std::string archive = rec.MinerType + "_block_detail_" + std::to_string(mark) + "_" +
                              std::to_string(rec.Height - 1);
  ctx.LastBlockDetailHeight = rec.Height;
  utility::ProcessLine("do_handle_blk_detail " + live + " " + archive);
  if (!ValidName(archive)) {
    // Too long a name to paste: the table stays live, like a failed rename.
    if (ctx.Logg)
      ctx.Logg->Warn("[db]", {{"pool_detail rename ", "failed"}, {"err ", "invalid table name"}});
  } else if (Error err = Rename(ctx.SharesHandle(), live, archive); err && ctx.Logg) {
    ctx.Logg->Warn("[db]", {{"pool_detail rename ", "failed"}, {"err ", err.text()}});
  }
  (void)CreateTable(ctx, rec.Msg, rec.MinerType);  // logs its own failure
  BlkHeightDetail_db_msg range;
  range.Msg = "blk_height_detail";
  range.MinerType = rec.MinerType;
  range.Date = rec.Date;
  range.From = mark;
  range.To = rec.Height;
  if (Error err = Insert(ctx.SharesHandle(), "blk_height_detail", rec.MinerType, range))
    LogErr(ctx, "insert pool_height_detail table err", err);
}

OpError InsertBlkDetailRows(DbContext& ctx, std::span<const BlkDetail_db_msg> rows,
                            size_t* sent) {
  *sent = rows.size();
  OpError e;
  std::shared_ptr<PoolDb> h = ctx.SharesHandle();
  if (!h) {
    e = OpError{Error(kErrClosed), 0, Stage::Connect};
  } else if (rows.size() == 1) {
    if (!h->InsertPoolDb("blk_detail", rows[0].MinerType, rows[0], &e)) return {};
  } else {
    // One statement, so the rows go in together or not at all; as text,
    // since a prepared statement with thousands of parameters costs several
    // times the insert itself.
    const bool read = ctx.BlkDetailForm.Of == h;
    const std::string& charset = read && !ctx.BlkDetailForm.Charset.empty()
                                     ? ctx.BlkDetailForm.Charset
                                     : h->params().Charset;
    const std::string intro = ValidName(charset) ? "_" + charset + " " : "";
    // The packet is the statement and one byte; some room is left besides.
    const size_t max_bytes = read ? ctx.BlkDetailForm.MaxBytes : 0;
    const size_t most = max_bytes > 0 ? max_bytes - std::min<size_t>(1024, max_bytes / 2) : 0;
    const std::string table = rows[0].MinerType + "_blk_detail";
    std::string sql = InsertStatement("blk_detail", table);
    sql.erase(sql.find(" VALUES ") + 8);
    size_t i = 0;
    for (; i < rows.size(); i++) {
      const size_t before = sql.size();
      sql += i > 0 ? ",(" : "(";
      const std::vector<Value> row = InsertArgs(rows[i]);
      for (size_t k = 0; k < row.size(); k++) {
        if (k > 0) sql += ',';
        AppendSqlLiteral(sql, row[k], intro);
      }
      sql += ')';
      if (i > 0 && most > 0 && sql.size() > most) {
        sql.resize(before);  // the rest goes with the next statement
        break;
      }
    }
    *sent = i;
    int64_t affected = 0;
    e = h->ExecOp(sql, {}, &affected);
    if (!e) {
      if (ctx.Logg)
        ctx.Logg->Info("[db]", {{"insert block detail table sucess,miner type", rows[0].MinerType},
                                {"rows", static_cast<int64_t>(i)}});
      return {};
    }
    const bool before_run = e.stage == Stage::Connect || e.stage == Stage::Prepare;
    if (ctx.Logg)
      ctx.Logg->Error("[db]", {{before_run ? "db_handle_block_detail,Prepare err"
                                           : "db_handle_block_detail,Exec err",
                                e.err.text()}});
  }
  LogErr(ctx, "insert pool_detail table err", e.err);
  return e;
}

OpError WriteBlkDetailRow(DbContext& ctx, const BlkDetail_db_msg& rec) {
  size_t n = 0;
  return WriteBlkDetailRows(ctx, std::span<const BlkDetail_db_msg>(&rec, 1), &n);
}

OpError WriteBlkDetailRows(DbContext& ctx, std::span<const BlkDetail_db_msg> rows, size_t* n) {
  *n = rows.empty() ? 0 : 1;
  if (rows.empty()) return {};
  const BlkDetail_db_msg& first = rows[0];
  if (!ValidName(first.MinerType) || !ValidName(first.MinerType + "_" + first.Msg)) {
    OpError e{Error("invalid table name"), 0, Stage::Prepare};
    LogErr(ctx, "insert pool_detail table err", e.err);
    return e;
  }
  RotateBlkDetailIfDue(ctx, first);
  // The rows that go into the table live now: up to the first that would
  // rotate it, or that belongs elsewhere.
  while (*n < rows.size() && rows[*n].MinerType == first.MinerType && rows[*n].Msg == first.Msg &&
         !DetailRotates(ctx.LastBlockDetailHeight, rows[*n].Height))
    ++*n;
  return InsertBlkDetailRows(ctx, rows.first(*n), n);
}

void Save_blk_detail(DbContext& DbCtx, const BlkDetail_db_msg& msg) {
  if (msg.Msg != "blk_detail") {
    if (DbCtx.Logg) DbCtx.Logg->Error("[db]", {{"save_blk_detail", "unkown msg " + msg.Msg}});
    return;
  }
  // One indivisible step for every caller: two shares that both qualify
  // rotate once, and no row goes in while the table is being moved.
  utility::MutexLock lk(&DbCtx.BlkDetailLock);
  if (CheckSharesDbAlive(DbCtx) != 0) return LogDbDisconnected(DbCtx);
  (void)WriteBlkDetailRow(DbCtx, msg);
}

void WriteAddressRow(DbContext& ctx, const Address_db_msg& rec) {
  if (Error err = Insert(ctx.PoolHandle(), "address", rec.MinerType, rec))
    LogErr(ctx, "insert address table err", err);
}

}  // namespace db
