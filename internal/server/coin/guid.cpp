/*
 * Builds an identifier in a chain: kernel random bytes become base64 text, and that text, not the
 * raw bytes, is hashed into hex. A failure in either the random source or the digest comes out as
 * an empty string, so callers of Guid have to check for it.
 */
#include "internal/server/coin/guid.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "internal/utility/hex.h"

namespace coin {

namespace {

// Fills buf from the kernel's cryptographic source; false when it cannot.
bool RandomBytes(uint8_t* buf, size_t n) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from what it already has.
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string Base64Url(std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Each started group of three bytes takes four characters: 32 bytes give 34 / 3 * 4 = 44.
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8) |
                 uint32_t(uint8_t(s[i + 2]));
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = s.size() - i;
  // One leftover byte fills two letters, the second padded with zero bits: "f" (0x66) splits into
  // 25 and 32, giving "Zg==".
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string md5md5(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  return utility::HexEncode(std::span<const uint8_t>(digest, len));
}

std::string Guid() {
  uint8_t b[32];
  if (!RandomBytes(b, sizeof b)) return "";
  return md5md5(Base64Url(std::string_view(reinterpret_cast<const char*>(b), sizeof b)));
}

}  // namespace coin
