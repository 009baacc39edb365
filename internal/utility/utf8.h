// UTF-8 helpers for the text that miners send: sequence checks and the
// trimming of Unicode white space.
//
// Reentrant; no allocation.
#pragma once

#include <cstddef>
#include <string_view>

namespace utility {

// Length (1 to 4) of the valid UTF-8 sequence that starts at s[i], or 0
// when the bytes there are none (a stray or cut sequence, an overlong form,
// a surrogate, a code point above U+10FFFF). When cp is given it receives
// the code point of a valid sequence.
[[nodiscard]] size_t Utf8SeqLen(std::string_view s, size_t i, char32_t* cp = nullptr);

// White space in Unicode's sense: \t \n \v \f \r, blank, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool IsUnicodeSpace(char32_t cp);

// s without leading and trailing Unicode white space. Bytes that are no
// valid UTF-8 are not white space and stop the trim.
[[nodiscard]] std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace utility
