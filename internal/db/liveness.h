// Liveness checks run before every use of a database by the persistence
// side. A check pings the handle (up to three times, 200 ms apart) and,
// when the database does not answer, closes the handle and replaces it by
// a new one opened from the stored connection text.
//
// Each check holds its handle's DbHandleLock for its whole run, so two
// tasks never replace the same handle at once; the connect and read time
// limits of the connections bound how long that can take. The replaced
// handle stays a valid (closed) object for tasks that still hold it.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/context.h"

namespace db {

// 0 when the pool database (Db_obj) answered, or was reopened and
// answered; -1 otherwise, with the database's own reason for the last
// failure (a refused login, a refused connection) in *why when given.
[[nodiscard]] int CheckPoolDbAlive(DbContext& ctx, std::string* why = nullptr);
// The same for the shares database (Shares_obj).
[[nodiscard]] int CheckSharesDbAlive(DbContext& ctx, std::string* why = nullptr);

// The connection text without ":password", fit for logs.
[[nodiscard]] std::string RedactConnText(std::string_view conn);

}  // namespace db
