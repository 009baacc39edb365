/*
 * Decodes UTF-8 one sequence at a time and trims white space by decoding at both ends of a view.
 * The trim relies on the decoder returning 0 for malformed bytes, which ends it there.
 */
#include "internal/utility/utf8.h"

#include <cstdint>

namespace utility {

// i must be below s.size(), since s[i] is read before any check.
size_t Utf8SeqLen(std::string_view s, size_t i, char32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t c;
  if (b < 0x80) {
    if (cp) *cp = b;
    return 1;
  }
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    // The mask keeps the lead byte's payload bits; each later byte adds six. C2 A0 gives 2, then
    // (2 << 6) | 0x20 = 0xA0.
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    c = (c << 6) | (d & 0x3F);
  }
  if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10FFFF ||
      (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  if (cp) *cp = c;
  return n;
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const size_t n = Utf8SeqLen(s, 0, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last sequence starts at most three continuation bytes back.
    size_t start = s.size() - 1;
    for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k)
      --start;
    char32_t cp;
    const size_t n = Utf8SeqLen(s, start, &cp);
    // The sequence must end exactly at the end of s. After "a" and a stray 0x80, start falls back
    // to "a", n is 1 but two bytes remain, so the trim stops.
    if (n != s.size() - start || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace utility
