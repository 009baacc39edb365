/*
 * Implements BigInt's conversions, mask and floor division by passing its mpz_t to GMP. Results
 * are built in a fresh BigInt, so the operands stay unchanged.
 */
#include "internal/utility/bigint.h"

#include <climits>
#include <string>

namespace utility {

// With a 32-bit unsigned long, the cast in the constructor below would drop the upper half of a
// value.
static_assert(sizeof(unsigned long) == sizeof(uint64_t), "mpz_*_ui must take 64-bit values");

BigInt::BigInt(uint64_t v) { mpz_init_set_ui(v_, static_cast<unsigned long>(v)); }

BigInt BigInt::Clone() const {
  BigInt c;
  mpz_set(c.v_, v_);
  return c;
}

BigInt BigInt::FromBytesBE(std::span<const uint8_t> bytes) {
  BigInt r;
  if (!bytes.empty()) mpz_import(r.v_, bytes.size(), 1, 1, 1, 0, bytes.data());
  return r;
}

std::optional<BigInt> BigInt::FromHex(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  // mpz_set_str would also skip white space; accept digits only.
  for (char c : hex) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return std::nullopt;
  }
  // mpz_set_str needs a terminating null, which a string_view need not have.
  std::string z(hex);
  BigInt r;
  if (mpz_set_str(r.v_, z.c_str(), 16) != 0) return std::nullopt;
  return r;
}

BigInt BigInt::Mask(unsigned bits) {
  BigInt r;
  // Setting one bit of 0 gives 2^bits, and taking 1 away leaves that many ones. For 0 bits this is
  // 1 - 1 = 0.
  mpz_setbit(r.v_, bits);
  mpz_sub_ui(r.v_, r.v_, 1);
  return r;
}

std::vector<uint8_t> BigInt::ToBytesBE() const {
  if (IsZero()) return {};
  // Rounds the bit count up to bytes: 0x102ff has 17 bits and takes 3.
  std::vector<uint8_t> out((mpz_sizeinbase(v_, 2) + CHAR_BIT - 1) / CHAR_BIT);
  size_t written = 0;
  mpz_export(out.data(), &written, 1, 1, 1, 0, v_);
  out.resize(written);
  return out;
}

std::string BigInt::ToHex() const {
  // The 2 extra bytes are what mpz_get_str asks for, a sign and the null. The text is then cut at
  // the null.
  std::string s(mpz_sizeinbase(v_, 16) + 2, '\0');
  mpz_get_str(s.data(), 16, v_);
  s.resize(std::char_traits<char>::length(s.c_str()));
  return s;
}

std::optional<BigInt> BigInt::DivFloor(const BigInt& d) const {
  // GMP raises a fatal signal on division by zero, so 0 must be caught first.
  if (d.IsZero()) return std::nullopt;
  BigInt q;
  mpz_fdiv_q(q.v_, v_, d.v_);
  return q;
}

}  // namespace utility
