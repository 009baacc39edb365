/*
 * Decides whether an address is new to a coin's table and writes it accordingly. RegisterAddress
 * counts the matching rows, takes the current local time, then inserts on a count of 0 and updates
 * otherwise; its outcome tells which database step failed. The caller supplies the alias and must
 * have checked the coin name beforehand, because RegisterAddress does not.
 */
#include "cmd/payreg/registration.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "internal/utility/hex.h"

namespace payreg {

bool IsValidCoinName(std::string_view coin) {
  if (coin.empty()) return false;
  for (char c : coin) {
    // Explicit ranges keep the test independent of the locale, which isalnum would not be.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Alias(std::string_view address, std::string_view salt) {
  std::string input;
  input.reserve(address.size() + salt.size());
  input.append(address).append(salt);
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // A digest failure yields "", which no successful call returns: MD5 sets len to 16, giving 32
  // hex characters.
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr) != 1)
    return "";
  return utility::HexEncode(std::span<const uint8_t>(digest.data(), len));
}

std::string LocalDateTime(std::time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  // The text takes 19 characters for a four-digit year, well within buf; n leaves out the
  // terminating null.
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

RegisterOutcome RegisterAddress(MysqlConn& db, const std::string& coin,
                                const std::string& address, const std::string& alias,
                                std::string* err) {
  // A table name cannot be a '?' parameter, so coin goes into the statement text itself; the
  // values are bound.
  const std::string table = coin + "_address";

  const Param count_params[] = {address};
  std::optional<int64_t> count =
      db.QueryInt("SELECT COUNT(*) FROM " + table + " WHERE addr = ?", count_params, err);
  if (!count) return RegisterOutcome::kCheckFailed;

  const std::string date = LocalDateTime(std::time(nullptr));

  if (*count == 0) {
    const Param params[] = {date, address, alias, int64_t{1}};
    if (!db.Exec("INSERT INTO " + table + " (date, addr, alias, valid) VALUES (?, ?, ?, ?)",
                 params, err))
      return RegisterOutcome::kInsertFailed;
    return RegisterOutcome::kInserted;
  }

  // Order follows the placeholders, so address appears twice: for SET and for WHERE. Every row
  // with that address is updated, not just one.
  const Param params[] = {date, address, alias, address};
  if (!db.Exec("UPDATE " + table + " SET date =?, addr = ?, alias= ?, valid = 1 WHERE addr = ?",
               params, err))
    return RegisterOutcome::kUpdateFailed;
  return RegisterOutcome::kUpdated;
}

}  // namespace payreg
