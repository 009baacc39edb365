// Per-coin tables: <coin>_<kind> for the seven kinds, which database holds
// a table, the existence test and the creation of a missing table.
//
// Table names are pasted into statement texts, so every name is checked
// to be a plain identifier (letters, digits, '_', at most 64 characters)
// before any statement is built from it.
//
// Thread-safety: the functions take DbHandleLock only to read a handle and
// run their statements outside it; callable from any task.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/context.h"
#include "internal/db/error.h"

namespace db {

// The seven kinds, in the order the start-up creates them.
inline constexpr std::string_view kTableKinds[] = {
    "miners", "miners_stats", "pool_blkstats", "blk_detail", "blk_new", "address",
    "blk_height_detail"};

// Letters, digits and '_' only, 1 to 64 characters.
[[nodiscard]] bool ValidName(std::string_view name);

// Whether a table (full name) lies in the shares database: names that
// contain "blk_new", "blk_detail", "blk_height_detail" or "block_detail".
[[nodiscard]] bool InSharesDb(std::string_view tableName);

// True when the table exists in the database that holds it. Any failure,
// an absent table included, logs the warning "check table existence
// failed:" and answers false. The name is used as a LIKE pattern, so '_'
// matches any one character.
[[nodiscard]] bool CheckTableIsExist(DbContext& ctx, std::string_view tableName);

// The CREATE TABLE statement of a kind for the full table name; "" for a
// kind outside the seven.
[[nodiscard]] std::string CreateTableStatement(std::string_view kind, std::string_view tableName);

// Creates <coinType>_<table> when it does not exist; an existing table is
// left as it is. Returns the error of the creation, none when the table
// exists or was made.
[[nodiscard]] Error CreateTable(DbContext& ctx, std::string_view table, std::string_view coinType);

}  // namespace db
