/*
 * Builds the parameterised INSERT of a record kind, runs it on a database handle, and answers two
 * lookups. The kind string selects a row of kKinds, which supplies the column text and the log
 * keys, while the record's own type selects the argument values; InsertPoolDb makes sure the two
 * agree before it runs anything. Values are bound as parameters, but table names are pasted into
 * the SQL, so ValidName has to pass before a statement is run. The lookups take their handle from
 * the context, log an error and then give the same answer as for no row.
 */
#include "internal/db/statements.h"

#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include "internal/db/datetime.h"
#include "internal/db/schema.h"

namespace db {

namespace {

// Ties a kind to its column list and log keys: prepare_key for a failure before the statement
// runs, exec_key for one while it runs, ok_key for success. The parameter count is derived from
// the commas in columns, so a column entry must not contain a comma of its own.
struct KindInfo {
  std::string_view kind;
  const char* columns;
  const char* prepare_key;
  const char* exec_key;
  const char* ok_key;
};

// The column order here must match the value order in InsertArgs, so a column added to one needs
// its value at the same place in the other. `from` and `to` are reserved words in MySQL and need
// the backquotes.
const KindInfo kKinds[] = {
    {"miners",
     "id,date,fromip,state,online,offline,retry,duration,protocol,user,miner,`refindex`,diff,"
     "height,accepts,rejects,ratio,staleds,lows,duplicates,formats,others,is_disabled,last_submit,"
     "submits,blocks,orphans,orphan_ratio",
     "db_handle_miners,Prepare err", "db_handle_miners,Exec err",
     "insert miners table sucess,miner type"},
    {"miners_stats",
     "id,date,user,miner,`refindex`,shares5m,shares15m,shares30m,shares1h,shares3h,shares6h,"
     "shares12h,shares24h,shares48h,rejects5m,rejects15m,rejects30m,rejects1h,rejects3h,rejects6h,"
     "rejects12h,rejects24h,rejects48h,mhs5m,mhs15m,mhs30m,mhs1h,mhs3h,mhs6h,mhs12h,mhs24h,mhs48h,"
     "ratio5m,ratio15m,ratio30m,ratio1h,ratio3h,ratio6h,ratio12h,ratio24h,ratio48h",
     "db_handle_miners_stats,Prepare err", "db_handle_miners_stats,Exec err",
     "insert miners stats table sucess,miner type"},
    {"pool_blkstats",
     "id,date,height,hash,pow,net_target,submit,`success`,accepts,rejects,reward,fee,nonce,subidx",
     "db_handle_pool_blkstats,Prepare err", "db_handle_pool_blkstats,Exec err",
     "insert pool blkstats table sucess,miner type"},
    {"blk_detail",
     "id,date,height,hash,user,miner,`refindex`,`success`,miner_diff,pool_diff,nonce,subidx",
     "db_handle_block_detail,Prepare err", "db_handle_block_detail,Exec err",
     "insert block detail table sucess,miner type"},
    {"blk_new", "id,date,height,hash,`success`,nonce,subidx", "db_handle_block_new,Prepare err",
     "db_handle_block_new,Exec err", "insert block new table sucess,miner type"},
    {"address", "id,date,addr,alias,valid", "db_handle_address,Prepare err",
     "db_handle_address,Exec err", "insert address table sucess,miner type"},
    {"blk_height_detail", "id,date,`from`,`to`", "db_handle_block_height_detail,Prepare err",
     "db_handle_block_height_detail,Exec err",
     "insert block height detail table sucess,miner type"},
};

// The match is exact. The pointer refers to the static table, so it stays valid; nullptr means an
// unknown kind.
const KindInfo* FindKind(std::string_view kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

// The kind each record type is written as.
std::string_view RecordKind(const DbRecord& rec) {
  // Indexed by the position of the type in DbRecord, so adding or moving an alternative there
  // needs the same change here.
  static constexpr std::string_view kByIndex[] = {"miners",  "miners_stats", "pool_blkstats",
                                                  "blk_detail", "blk_new",   "address",
                                                  "blk_height_detail"};
  return kByIndex[rec.index()];
}

// The column lists start with id,date, so these two values go in first. The date is sent as text
// in its own zone, unlike the other times, which InsertArgs passes as instants.
void AddHead(std::vector<Value>& v, int64_t id, const ZonedTime& date) {
  v.emplace_back(id);
  v.emplace_back(DateText(date));
}

}  // namespace

std::string InsertStatement(std::string_view kind, std::string_view tableName) {
  const KindInfo* k = FindKind(kind);
  if (!k) return "";
  size_t n = 1;
  // One mark per column, counted as commas plus one: "id,date,addr,alias,valid" has four commas,
  // so n is 5 and marks becomes "?,?,?,?,?".
  for (const char* p = k->columns; *p; ++p) n += *p == ',';
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
  std::string s = "INSERT INTO " + std::string(tableName);
  // MySQL does not need this space, but the full text is logged and compared exactly by the tests.
  if (kind == "blk_height_detail") s += " ";
  s += "(" + std::string(k->columns) + ") VALUES (" + marks + ")";
  return s;
}

std::vector<Value> InsertArgs(const DbRecord& rec) {
  std::vector<Value> v;
  // The branch is chosen at compile time, because a field such as Fromip exists only in some
  // record types and the other branches would not compile for the rest.
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        AddHead(v, r.Id, r.Date);
        if constexpr (std::is_same_v<T, Miners_db_msg>) {
          // These 26 values follow the two from AddHead and fill the 28 columns of the kind.
          // Passing .instant drops the zone of the three times.
          v.insert(v.end(), {r.Fromip, r.State, r.Online.instant, r.Offline.instant, r.Retry, r.Duration,
                             r.Protocol, r.User, r.Miner, r.Index, r.Diff,
                             static_cast<uint64_t>(r.Height), r.Accepts, r.Rejects, r.Ratio,
                             r.Staleds, r.Lows, r.Duplicates, r.Formats, r.Others, r.Disabled,
                             r.Last_submit.instant, r.Submits, r.Blocks, r.Orphans, r.Orphan_ratio});
        } else if constexpr (std::is_same_v<T, MinersStats_db_msg>) {
          v.insert(v.end(),
                   {r.User,       r.Miner,      r.Index,      r.Shares5m,   r.Shares15m,
                    r.Shares30m,  r.Shares1h,   r.Shares3h,   r.Shares6h,   r.Shares12h,
                    r.Shares24h,  r.Shares48h,  r.Rejects5m,  r.Rejects15m, r.Rejects30m,
                    r.Rejects1h,  r.Rejects3h,  r.Rejects6h,  r.Rejects12h, r.Rejects24h,
                    r.Rejects48h, r.Mhs5m,      r.Mhs15m,     r.Mhs30m,     r.Mhs1h,
                    r.Mhs3h,      r.Mhs6h,      r.Mhs12h,     r.Mhs24h,     r.Mhs48h,
                    r.Ratio5m,    r.Ratio15m,   r.Ratio30m,   r.Ratio1h,    r.Ratio3h,
                    r.Ratio6h,    r.Ratio12h,   r.Ratio24h,   r.Ratio48h});
        } else if constexpr (std::is_same_v<T, PoolBlkStats_db_msg>) {
          v.insert(v.end(), {r.Height, r.Hash, r.Pow, r.Net_target, r.Submit, r.Success,
                             r.Accepts, r.Rejects, r.Reward, r.Fee, r.Nonce, r.SubIdx});
        } else if constexpr (std::is_same_v<T, BlkDetail_db_msg>) {
          v.insert(v.end(), {r.Height, r.Hash, r.User, r.Miner, r.Index, r.Success, r.Miner_diff,
                             r.Pool_diff, r.Nonce, r.SubIdx});
        } else if constexpr (std::is_same_v<T, BlkNew_db_msg>) {
          v.insert(v.end(), {r.Height, r.Hash, r.Success, r.Nonce, r.SubIdx});
        } else if constexpr (std::is_same_v<T, Address_db_msg>) {
          // Sum is stored in the alias column.
          v.insert(v.end(), {r.Addr, r.Sum, r.Valid});
        } else if constexpr (std::is_same_v<T, BlkHeightDetail_db_msg>) {
          v.insert(v.end(), {r.From, r.To});
        }
      },
      rec);
  return v;
}

// Writes one record to the database of this handle; it does not choose between pool and shares, so
// the caller must pick the right handle. An unknown table is logged and returns no error, which
// callers can't tell from a written row. detail may be null and is filled only when an error is
// returned.
Error PoolDb::InsertPoolDb(std::string_view table, std::string_view coinType,
                           const DbRecord& result, OpError* detail) {
  std::string name = std::string(coinType) + "_" + std::string(table);
  const KindInfo* k = FindKind(table);
  if (!k) {
    if (Logg) Logg->Error("[db]", {{"inser table unkown table", table}});
    return {};
  }
  // Refused before anything reaches the database: a name that is not a
  // plain identifier, or a record of another kind than the table.
  Error bad;
  // The coin is checked by itself because an empty one would still give a name like "_miners". The
  // joined name is checked too, since it can grow too long: a coin of 60 letters plus "_miners"
  // makes 67.
  if (!ValidName(coinType) || !ValidName(name))
    bad = Error("invalid coin name");
  else if (RecordKind(result) != table)
    bad = Error("record of kind " + std::string(RecordKind(result)) + " for table " + name);
  if (bad) {
    if (Logg) Logg->Error("[db]", {{k->prepare_key, bad.text()}});
    // Reported as a Prepare failure, so the caller sees that no statement was run.
    if (detail) *detail = OpError{bad, 0, Stage::Prepare};
    return bad;
  }
  std::string stmt = InsertStatement(table, name);
  int64_t affected = 0;
  OpError e = ExecOp(stmt, InsertArgs(result), &affected);
  if (e) {
    // A failed connection shares the prepare key, since in both cases the statement has not run. A
    // duplicate key, found while running, is logged under exec_key.
    bool before_run = e.stage == Stage::Connect || e.stage == Stage::Prepare;
    if (Logg) Logg->Error("[db]", {{before_run ? k->prepare_key : k->exec_key, e.err.text()}});
    if (detail) *detail = e;
    return e.err;
  }
  if (Logg) Logg->Info("[db]", {{k->ok_key, coinType}, {"sql", stmt}});
  return {};
}

bool CheckUserMinerFromTable(DbContext* DbCtx, std::string_view TableName, std::string_view User,
                             std::string_view Miner, std::string_view Index) {
  if (!DbCtx) return false;
  // Holding the shared_ptr keeps the handle object alive during the query, even if the context
  // lets go of it meanwhile.
  std::shared_ptr<PoolDb> h = DbCtx->PoolHandle();
  std::shared_ptr<utility::Logger> logg = h && h->Logg ? h->Logg : DbCtx->Logg;
  Error err;
  Rows rows;
  if (!ValidName(TableName))
    err = Error("invalid table name");
  else if (!h)
    err = Error(kErrClosed);
  else
    err = h->Query("SELECT user FROM " + std::string(TableName) +
                       " WHERE user = ? AND miner = ? AND `refindex` = ?",
                   {std::string(User), std::string(Miner), std::string(Index)}, &rows);
  if (err) {
    // The %s is part of a literal key and is not formatted; the tests search for the key in this
    // form.
    if (logg) logg->Error("[db]", {{"failed to query %s", err.text()}});
    return false;
  }
  if (rows.Data.empty()) return false;
  const Row& r = rows.Data.front();
  // The row exists even if its user can't be read, so this logs and still answers true. The
  // miner-table writer inserts on false, which would add a second row for the same miner.
  if (r.empty() || !r[0] ) {
    if (logg)
      logg->Error("[db]", {{"failed to scan %s",
                            "sql: Scan error on column index 0, name \"user\": converting NULL "
                            "to string is unsupported"}});
  }
  return true;
}

std::pair<int64_t, int64_t> CheckHeightRangeFromTable(DbContext* DbCtx,
                                                      std::string_view TableName, int64_t height) {
  if (!DbCtx) return {-1, -1};
  std::shared_ptr<PoolDb> h = DbCtx->SharesHandle();
  std::shared_ptr<utility::Logger> logg = h && h->Logg ? h->Logg : DbCtx->Logg;
  Error err;
  Rows rows;
  if (!ValidName(TableName))
    err = Error("invalid table name");
  else if (!h)
    err = Error(kErrClosed);
  else
    err = h->Query("SELECT `from`,`to` FROM " + std::string(TableName) +
                       " WHERE `from` <= ? AND `to` > ?",
                   {height, height}, &rows);
  if (err) {
    if (logg) logg->Error("[db]", {{"failed to query %s", err.text()}});
    return {-1, -1};
  }
  // Finding no range is an ordinary answer and is not logged.
  if (rows.Data.empty()) return {-1, -1};
  const Row& r = rows.Data.front();
  int64_t out[2];
  for (int i = 0; i < 2; ++i) {
    const char* bad = nullptr;
    if (r.size() < 2 || !r[i]) {
      bad = "converting NULL to int64 is unsupported";
    } else {
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so a value left by an
      // earlier call would look like a failure here.
      errno = 0;
      long long v = std::strtoll(r[i]->c_str(), &end, 10);
      // Three cases are refused: empty text, which strtoll reads as 0, trailing characters such as
      // "12x", and a number outside the 64-bit range.
      if (r[i]->empty() || *end != '\0' || errno != 0)
        bad = "value is not an integer";
      out[i] = v;
    }
    if (bad) {
      if (logg)
        logg->Error("[db]", {{"failed to scan %s", std::string("sql: Scan error on column index ") +
                                                       std::to_string(i) + ": " + bad}});
      // One unreadable column discards both, so the caller does not receive half a range.
      return {-1, -1};
    }
  }
  return {out[0], out[1]};
}

}  // namespace db
