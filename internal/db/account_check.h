// The account check: asks the pool's account service over HTTPS whether a
// user account may mine. An authorization with "auth" set in server.conf
// is accepted only when this answers true.
//
// The request: POST <base>/api/pool/checkAccount, content type
// application/json, body {"coin":"alph","ma":"<user>"}. Permitted only on
// HTTP status 200 with the body exactly "true". Each check uses a fresh
// client and connection and keeps nothing afterwards; the server
// certificate is verified (against CaFile when set, else the system
// store), only https is allowed, and the whole request is bounded by
// Timeout.
//
// Thread-safety: reentrant; any number of checks may run at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace db {

struct AccountCheckConfig {
  std::string BaseUrl;  // scheme and host[:port], e.g. "https://pool.example"
  std::string CaFile;   // PEM file of trusted CAs; "" uses the system store
  std::chrono::milliseconds Timeout{10000};
};

inline constexpr std::string_view kCheckAccountPath = "/api/pool/checkAccount";

// The request body for user.
[[nodiscard]] std::string CheckAccountBody(std::string_view user);

// True when the service permits the account; false on every failure. A
// failed request writes the process line "Error making POST request: <e>",
// a failed body read "Error reading response body: <e>", and an answer
// with status 200 "CheckUserIsPermitted <body>". Blocks for at most about
// Timeout.
[[nodiscard]] bool CheckUserIsPermitted(const AccountCheckConfig& svc, std::string_view user);

}  // namespace db
