// Registration of one mining address in a coin's address table
// "<coin>_address": inserted when absent, refreshed (date, alias, valid)
// when present.
//
// Thread-safe (no shared state); the MysqlConn passed in belongs to the
// caller's thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "cmd/payreg/mysql_conn.h"

namespace payreg {

// True when coin is not empty and holds only ASCII letters, digits and '_'.
// The coin name becomes part of a table name in statement text, so nothing
// else may pass.
[[nodiscard]] bool IsValidCoinName(std::string_view coin);

// Lower-case hex MD5 of address immediately followed by salt.
[[nodiscard]] std::string Alias(std::string_view address, std::string_view salt);

// t as local wall-clock text "YYYY-MM-DD HH:MM:SS".
[[nodiscard]] std::string LocalDateTime(std::time_t t);

enum class RegisterOutcome {
  kInserted,
  kUpdated,
  kCheckFailed,   // the COUNT query failed
  kInsertFailed,
  kUpdateFailed,
};

// Counts the rows of address in "<coin>_address", then inserts or updates
// the row with the local time of now, alias and valid 1. coin must satisfy
// IsValidCoinName. On a failure *err holds the database's error text.
[[nodiscard]] RegisterOutcome RegisterAddress(MysqlConn& db, const std::string& coin,
                                              const std::string& address, const std::string& alias,
                                              std::string* err);

}  // namespace payreg
