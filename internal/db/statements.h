// Row statements: the insert of each record kind, the lookup that chooses
// between update and insert, and the height-range lookup.
//
// Thread-safety: callable from any task; handles are read under their
// DbHandleLock and used after releasing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/context.h"
#include "internal/db/mysql_handle.h"
#include "internal/db/records.h"

namespace db {

// The INSERT statement of a kind for the full table name; "" for a kind
// outside the seven.
[[nodiscard]] std::string InsertStatement(std::string_view kind, std::string_view tableName);

// The parameters of a record's insert, in column order: Id, the text of
// Date, then the stored fields.
[[nodiscard]] std::vector<Value> InsertArgs(const DbRecord& rec);

// Whether the pool database's table holds a row with that user, miner and
// refindex. False without a context or when the query fails (logged); a
// row that cannot be read still answers true (logged).
[[nodiscard]] bool CheckUserMinerFromTable(DbContext* DbCtx, std::string_view TableName,
                                           std::string_view User, std::string_view Miner,
                                           std::string_view Index);

// On the shares database: (from, to) of the first range row with
// from <= height < to; (-1, -1) without a context, without such a row or on
// failure.
[[nodiscard]] std::pair<int64_t, int64_t> CheckHeightRangeFromTable(DbContext* DbCtx,
                                                                    std::string_view TableName,
                                                                    int64_t height);

}  // namespace db
