// Text forms of the cached counter values: decimal integers and plain
// (never exponent) shortest round-trip decimals.
//
// Thread-safety: reentrant functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cache {

// Decimal digits, "-" in front when negative.
[[nodiscard]] std::string FormatInt(int64_t v);

// The shortest decimal text that reads back as v, always positional:
// 0.5, 100, 1e21 as "1" followed by 21 zeros, 5e-7 as "0.0000005".
// Non-finite values give "NaN", "+Inf" or "-Inf", which ParseFloat reads.
[[nodiscard]] std::string FormatPlainFloat(double v);

// Whole text as a signed 64-bit decimal integer (optional "+" or "-").
// On failure returns false with err set; out is untouched.
[[nodiscard]] bool ParseInt(std::string_view text, int64_t& out, std::string& err);

// Whole text as a double: decimal with optional sign, fraction and
// exponent, or inf/infinity/nan in any letter case. A value beyond the
// double range is an error.
[[nodiscard]] bool ParseFloat(std::string_view text, double& out, std::string& err);

}  // namespace cache
