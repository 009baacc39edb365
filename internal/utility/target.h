// Share difficulties, 256-bit targets and hashes of both coins.
//
// "nexa" measures a hash or target against 2^224 - 1 and builds share
// targets from 0xFFFF * 2^208; "alph" measures against 2^226 - 1 with a
// fixed-point factor of 1024. All functions are stateless and reentrant.
//
// Inputs the share check and the difficulty control never produce (short
// hashes, zero hashes, difficulties that are not positive finite numbers or
// too large for the integer step) are refused: the result then carries an
// error text and no meaningful value.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/utility/bigint.h"

namespace utility {

// A value, or an error text when the input was refused.
template <typename T>
struct Checked {
  T value{};
  std::string error;  // "" on success
  [[nodiscard]] bool ok() const { return error.empty(); }
};

// "nexa" difficulty of a hash or target given least significant byte
// first: 2^224 / (the first 32 bytes as a number), both in double
// arithmetic, the four 64-bit words combined most significant first. An
// all-zero input gives +infinity. Fewer than 32 bytes are refused; bytes
// after the 32nd are ignored.
[[nodiscard]] Checked<double> Target2Diff(std::span<const uint8_t> bytes);

// "nexa" share target for a pool difficulty: 0xFFFF * 2^208 divided by the
// difficulty rounded down (by 1 for difficulties up to 1), rounded down.
// Refuses 0 and below with "invalid pool difficulty <d> (0 or less than
// zero passed)", <d> in its DefaultText form, and NaN and 2^63 or more,
// whose divisor has no 64-bit form.
[[nodiscard]] Checked<BigInt> DiffToTarget(double difficulty);

// 2^226 - 1, a new value on each call.
[[nodiscard]] BigInt AlphDiff1Target();

// "alph" difficulty of a hash or target given most significant byte first
// (any length): q = floor((2^226 - 1) * 1024 / H), then q / 1024 rounded
// half to even to 8 decimals, returned as the double nearest to that
// decimal. A zero H is refused.
[[nodiscard]] Checked<double> AlphShareDiff(std::span<const uint8_t> bytes);

// "alph" share target for a difficulty, as lower-case hex without leading
// zeros: floor((2^226 - 1) * 1024 / ceil(1024 * difficulty)). Refuses a
// difficulty that is not above 0, NaN, and one where 1024 * difficulty is
// 2^64 or more.
[[nodiscard]] Checked<std::string> AlphDiffToTarget2(double difficulty);

}  // namespace utility
