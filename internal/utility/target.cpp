/*
 * Turns hashes and targets into share difficulties and difficulties back into targets, for two
 * coins with separate constants. Target2Diff works wholly in doubles, while the other conversions
 * divide GMP integers so that rounding happens only at chosen steps. Each checked function tests
 * its input before any cast or division that depends on it, and returns early with the error text
 * set and the value left at its default.
 */
#include "internal/utility/target.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/utility/decimal.h"

namespace utility {

namespace {

// 0xFFFF * 2^208.
const BigInt& NexaShareBase() {
  static const BigInt base =
      *BigInt::FromHex("00000000FFFF0000000000000000000000000000000000000000000000000000");
  return base;
}

// (2^226 - 1) * 1024 = 2^236 - 1024.
const BigInt& AlphScaledNumerator() {
  static const BigInt n = [] {
    BigInt v = BigInt::Mask(226);
    mpz_mul_2exp(v.get(), v.get(), 10);
    return v;
  }();
  return n;
}

// Reads exactly 8 bytes, so the caller checks the length. Starting at p[7] leaves p[0] lowest: 01
// 02 followed by zeros gives 0x0201.
uint64_t LoadLE64(const uint8_t* p) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; i--) w = (w << 8) | p[i];
  return w;
}

// 2^64 as a double; any double at or above it has no uint64_t form.
constexpr double kTwo64 = 18446744073709551616.0;
// 2^63 as a double; the first double without an int64_t form.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

Checked<double> Target2Diff(std::span<const uint8_t> bytes) {
  Checked<double> r;
  if (bytes.size() < 32) {
    r.error = "target of " + std::to_string(bytes.size()) + " bytes, need 32";
    return r;
  }
  // 2^224 - 1 has no double form; it rounds to 2^224.
  const double numerator = std::ldexp(1.0, 224);
  // With only byte 28 set to 1, w3 is 2^32, the sum is 2^224 and the result 1.0.
  double w0 = static_cast<double>(LoadLE64(bytes.data()));
  double w1 = static_cast<double>(LoadLE64(bytes.data() + 8));
  double w2 = static_cast<double>(LoadLE64(bytes.data() + 16));
  double w3 = static_cast<double>(LoadLE64(bytes.data() + 24));
  // The order of the additions decides the rounding; keep it.
  double s = std::ldexp(w3, 192);
  s = s + std::ldexp(w2, 128);
  s = s + std::ldexp(w1, 64);
  double d = w0 + s;
  r.value = numerator / d;  // +inf for an all-zero input
  return r;
}

Checked<BigInt> DiffToTarget(double difficulty) {
  Checked<BigInt> r;
  // NaN compares false here and falls through to its own test below.
  if (difficulty <= 0) {
    r.error = "invalid pool difficulty " + DefaultText(difficulty) + " (0 or less than zero passed)";
    return r;
  }
  if (std::isnan(difficulty)) {
    r.error = "invalid pool difficulty NaN (not a number)";
    return r;
  }
  // Also stops +infinity; casting such a double to int64_t would be undefined.
  if (difficulty >= kTwo63) {
    r.error = "invalid pool difficulty " + DefaultText(difficulty) + " (too large)";
    return r;
  }
  // The divisor is at least 1, so the division below never meets zero. 2.9 divides by 2.
  int64_t divisor = difficulty <= 1 ? 1 : static_cast<int64_t>(std::floor(difficulty));
  r.value = *NexaShareBase().DivFloor(BigInt(static_cast<uint64_t>(divisor)));
  return r;
}

BigInt AlphDiff1Target() { return BigInt::Mask(226); }

Checked<double> AlphShareDiff(std::span<const uint8_t> bytes) {
  Checked<double> r;
  BigInt h = BigInt::FromBytesBE(bytes);
  if (h.IsZero()) {
    r.error = "alph difficulty of a zero hash";
    return r;
  }
  BigInt q = *AlphScaledNumerator().DivFloor(h);

  // q / 1024 to 8 decimals, half to even, in integers: m = q * 10^8 / 1024.
  BigInt m;
  // For q = 2, 200000000 / 1024 leaves m = 195312 and rem = 512, a tie; m is even and stays.
  mpz_mul_ui(m.get(), q.get(), 100000000UL);
  unsigned long rem = mpz_fdiv_q_ui(m.get(), m.get(), 1024);
  if (rem > 512 || (rem == 512 && mpz_odd_p(m.get()))) mpz_add_ui(m.get(), m.get(), 1);

  // mpz_get_str may write a sign and a terminating NUL, and mpz_sizeinbase can be one too high,
  // hence the trim by strlen.
  std::string digits(mpz_sizeinbase(m.get(), 10) + 2, '\0');
  mpz_get_str(digits.data(), 10, m.get());
  digits.resize(std::strlen(digits.c_str()));
  // Nine digits guarantee one before the point: 195312 becomes 000195312, then 0.00195312.
  if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
  digits.insert(digits.size() - 8, 1, '.');

  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                                   std::chars_format::fixed);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    r.error = "alph difficulty " + digits + " has no double form";
    return r;
  }
  r.value = v;
  return r;
}

Checked<std::string> AlphDiffToTarget2(double difficulty) {
  Checked<std::string> r;
  // Written as a negation so that NaN is refused too.
  if (!(difficulty > 0)) {
    r.error = "invalid alph difficulty " + DefaultText(difficulty);
    return r;
  }
  // Rounding up keeps c at 1 or more for tiny difficulties, so the divisor is never zero.
  double c = std::ceil(1024.0 * difficulty);
  if (!(c < kTwo64)) {
    r.error = "invalid alph difficulty " + DefaultText(difficulty) + " (too large)";
    return r;
  }
  BigInt divisor(static_cast<uint64_t>(c));
  r.value = AlphScaledNumerator().DivFloor(divisor)->ToHex();
  return r;
}

}  // namespace utility
