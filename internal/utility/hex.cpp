/*
 * Converts bytes to hex digits through one table and back through Nibble, whose -1 marks a
 * character that is no hex digit.
 */
#include "internal/utility/hex.h"

namespace utility {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string BadByte(char c) {
  std::string e = "invalid hex byte 0x";
  // A negative char would give a negative table index.
  auto u = static_cast<unsigned char>(c);
  e.push_back(kDigits[u >> 4]);
  e.push_back(kDigits[u & 0xF]);
  return e;
}
}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  size_t at = out.size();
  // Grows once and writes in place; text already in out stays in front.
  out.resize(at + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 0xF];
  }
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string s;
  AppendHex(s, bytes);
  return s;
}

HexDecoded HexDecode(std::string_view text) {
  HexDecoded r;
  r.bytes.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 because size() - 1 would wrap around on empty text.
  for (; i + 1 < text.size(); i += 2) {
    int hi = Nibble(text[i]), lo = Nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      r.error = BadByte(hi < 0 ? text[i] : text[i + 1]);
      return r;
    }
    r.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // "abc" ends with a valid digit and reports the odd length; "abz" reports the byte z.
    r.error = Nibble(text[i]) < 0 ? BadByte(text[i]) : "odd length hex text";
  }
  return r;
}

}  // namespace utility
