/*
 * Decides which names are acceptable for the per-coin tables, tests whether a table exists and
 * creates it when it is missing. CreateTable joins coin and kind to the full name, validates it,
 * asks CheckTableIsExist, and only then builds a statement and runs it on the handle chosen by
 * kind. The name check has to come before any statement, since names are pasted into the SQL text.
 * Failures are logged through the handle's logger, or the context's when the handle has none.
 */
#include "internal/db/schema.h"

#include <utility>
#include <vector>

#include "internal/utility/proclog.h"

namespace db {

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kId = "INT(10) NOT NULL AUTO_INCREMENT";
constexpr const char* kDate = "DATETIME NOT NULL";
// 32 digits in total with 6 after the point, which leaves 26 before it.
constexpr const char* kDec = "DECIMAL(32,6)";

// The columns keep the field order of Miners_db_msg; Index is stored as refindex and Disabled as
// is_disabled. A change to one side has to be matched on the other.
Columns MinersColumns() {
  Columns c = {{"id", kId},
               {"date", kDate},
               {"fromip", "VARCHAR(64)"},
               {"state", "VARCHAR(64)"},
               {"online", "DATETIME"},
               {"offline", "DATETIME"},
               {"retry", "INT(10)"},
               {"duration", "DECIMAL(12,6)"},
               {"protocol", "VARCHAR(64)"},
               {"user", "VARCHAR(128)"},
               {"miner", "VARCHAR(128)"},
               {"refindex", "VARCHAR(128)"},
               {"diff", kDec},
               {"height", "INT(10)"}};
  for (const char* n : {"accepts", "rejects", "ratio", "staleds", "lows", "duplicates", "formats",
                        "others"})
    c.emplace_back(n, kDec);
  c.emplace_back("is_disabled", "TINYINT(1)");
  c.emplace_back("last_submit", "DATETIME");
  for (const char* n : {"submits", "blocks", "orphans"}) c.emplace_back(n, "INT(10)");
  c.emplace_back("orphan_ratio", kDec);
  return c;
}

Columns MinersStatsColumns() {
  Columns c = {{"id", kId},
               {"date", kDate},
               {"user", "VARCHAR(128)"},
               {"miner", "VARCHAR(128)"},
               {"refindex", "VARCHAR(128)"}};
  // Four quantities times nine time windows give 36 columns after the five above, from shares5m to
  // shares48h, then rejects5m and so on, in the order of the MinersStats_db_msg fields.
  for (const char* q : {"shares", "rejects", "mhs", "ratio"})
    for (const char* w : {"5m", "15m", "30m", "1h", "3h", "6h", "12h", "24h", "48h"})
      c.emplace_back(std::string(q) + w, kDec);
  return c;
}

// Compares the bare kind as a whole, whereas InSharesDb searches a full table name. Both must name
// the same kinds, so a new kind for the shares database belongs in each.
bool KindInSharesDb(std::string_view kind) {
  return kind == "blk_detail" || kind == "blk_new" || kind == "blk_height_detail";
}

}  // namespace

// Quotes, backticks, spaces and any non-ASCII byte are refused, so an accepted name cannot end the
// quoted text it is pasted into. 64 is also MySQL's limit for a table name.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Matches anywhere in the name because the coin comes first, as in "abc_blk_new".
// "blk_height_detail" needs its own entry, as it does not contain "blk_detail".
bool InSharesDb(std::string_view t) {
  for (std::string_view w : {"blk_new", "blk_detail", "blk_height_detail", "block_detail"})
    if (t.find(w) != std::string_view::npos) return true;
  return false;
}

bool CheckTableIsExist(DbContext& ctx, std::string_view tableName) {
  // Fetched before the name is checked so that even a rejected name is logged through the handle's
  // logger. The shared_ptr keeps the handle alive for the whole call if another task replaces it.
  std::shared_ptr<PoolDb> h = ctx.HandleForTable(tableName);
  Error err;
  if (!ValidName(tableName)) {
    err = Error("invalid table name");
  } else if (!h) {
    err = Error(kErrClosed);
  } else {
    Row row;
    // An absent table yields no row, which QueryRow reports as kErrNoRows; absence therefore takes
    // the same path as a real failure, warning included.
    err = h->QueryRow("SHOW TABLES LIKE '" + std::string(tableName) + "'", {}, &row);
    if (!err && (row.empty() || !row[0]))
      err = Error("sql: Scan error on column index 0: converting NULL to string is unsupported");
  }
  if (!err) return true;
  std::shared_ptr<utility::Logger> logg = h && h->Logg ? h->Logg : ctx.Logg;
  if (logg)
    logg->Warn("[db]", {{"check table existence failed:", tableName}, {"err", err.text()}});
  return false;
}

// Pastes tableName in as it is, so the caller must have passed it through ValidName; CreateTable
// does so.
std::string CreateTableStatement(std::string_view kind, std::string_view tableName) {
  Columns cols;
  std::string key = "id";
  if (kind == "miners") {
    cols = MinersColumns();
  } else if (kind == "miners_stats") {
    cols = MinersStatsColumns();
  } else if (kind == "pool_blkstats") {
    cols = {{"id", kId},           {"date", kDate},          {"height", "INT(10)"},
            {"hash", "VARCHAR(128)"}, {"pow", "VARCHAR(128)"}, {"net_target", "VARCHAR(128)"},
            {"submit", "VARCHAR(64)"}, {"success", "TINYINT(1)"}, {"accepts", kDec},
            {"rejects", kDec},       {"reward", kDec},         {"fee", kDec},
            {"nonce", "VARCHAR(64)"}, {"subidx", "INT(10)"}};
  } else if (kind == "blk_detail") {
    cols = {{"id", kId},
            {"date", kDate},
            {"height", "INT(10)"},
            {"hash", "VARCHAR(128)"},
            {"user", "VARCHAR(128)"},
            {"miner", "VARCHAR(128)"},
            {"refindex", "VARCHAR(128)"},
            {"success", "TINYINT(1)"},
            {"miner_diff", kDec},
            {"pool_diff", kDec},
            {"nonce", "VARCHAR(64)"},
            {"subidx", "INT(10)"}};
  } else if (kind == "blk_new") {
    cols = {{"id", kId},           {"date", kDate},          {"height", "INT(10)"},
            {"hash", "VARCHAR(128)"}, {"success", "TINYINT(1)"}, {"nonce", "VARCHAR(64)"},
            {"subidx", "INT(10)"}};
  } else if (kind == "address") {
    // The primary key here is addr, so an address can occur once per table. MySQL requires an
    // AUTO_INCREMENT column to be indexed, hence the UNIQUE on id, which the other kinds get from
    // their primary key.
    cols = {{"id", "INT(10) AUTO_INCREMENT UNIQUE"},
            {"date", kDate},
            {"addr", "VARCHAR(128)"},
            {"alias", "VARCHAR(128)"},
            {"valid", "TINYINT(1)"}};
    key = "addr";
  } else if (kind == "blk_height_detail") {
    // from and to are reserved words in SQL; the backticks added around column names below make
    // them usable.
    cols = {{"id", kId}, {"date", kDate}, {"from", "INT(10)"}, {"to", "INT(10)"}};
  } else {
    return "";
  }
  std::string s = "CREATE TABLE `" + std::string(tableName) + "`(";
  // A comma follows every column, the last one too, because the key clause comes after them: (`id`
  // ..., `to` INT(10), PRIMARY KEY (`id`)).
  for (const auto& [name, def] : cols) s += "`" + name + "` " + def + ",";
  s += " PRIMARY KEY (`" + key + "`))";
  return s;
}

Error CreateTable(DbContext& ctx, std::string_view table, std::string_view coinType) {
  std::string name = std::string(coinType) + "_" + std::string(table);
  std::shared_ptr<PoolDb> h = KindInSharesDb(table) ? ctx.SharesHandle() : ctx.PoolHandle();
  std::shared_ptr<utility::Logger> logg = h && h->Logg ? h->Logg : ctx.Logg;
  // Logs the error and hands it back, so that a failing step can log and return in one statement.
  auto report = [&](const Error& err) {
    utility::ProcessLine("[db],create table err: result: " + err.text());
    if (logg) logg->Info("[db]", {{"create table err: result:", err.text()}});
    return err;
  };
  // Both checks are needed. An empty coin would give "_miners", which is a valid name by itself,
  // and a coin of 60 characters is valid but makes a name of 67 with "_miners".
  if (!ValidName(coinType) || !ValidName(name)) return report(Error("invalid coin name"));
  // False also covers a check that failed for another reason. The creation is then tried anyway,
  // and its own error is what the caller gets.
  if (CheckTableIsExist(ctx, name)) return {};

  std::string stmt = CreateTableStatement(table, name);
  if (stmt.empty()) {
    utility::ProcessLine("[db],create table unkown table");
    std::shared_ptr<PoolDb> pool = ctx.PoolHandle();
    std::shared_ptr<utility::Logger> pl = pool && pool->Logg ? pool->Logg : ctx.Logg;
    if (pl) pl->Info("[db]", {{"create table unkown table:", table}});
  }
  if (!h) return report(Error(kErrClosed));
  // QueryPoolDb logs a failure itself when the handle has a logger, and report then adds the
  // creation message, so one failure can leave two entries.
  auto [rows, err] = h->QueryPoolDb(stmt);
  if (err) return report(err);
  return {};
}

}  // namespace db
