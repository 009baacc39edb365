// Miner ids: 32 random bytes in URL-safe base64, digested with MD5.
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>

namespace coin {

// A fresh miner id: 32 lower-case hex digits; "" when the random source
// fails.
[[nodiscard]] std::string Guid();

// The MD5 digest of s's bytes as 32 lower-case hex digits.
[[nodiscard]] std::string md5md5(std::string_view s);

// s in the URL-safe base64 alphabet with "=" padding (RFC 4648, section 5).
[[nodiscard]] std::string Base64Url(std::string_view s);

}  // namespace coin
