// BigInt: an unsigned arbitrary-size integer owning one GMP mpz_t.
//
// Move-only, so every copy is explicit (Clone). A moved-from BigInt is a
// valid zero. Values are not shared between threads without outside
// locking; distinct values may be used from different threads at once.
#pragma once

#include <gmp.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utility {

class BigInt {
 public:
  BigInt() { mpz_init(v_); }
  explicit BigInt(uint64_t v);
  ~BigInt() { mpz_clear(v_); }

  BigInt(BigInt&& o) noexcept {
    mpz_init(v_);  // does not allocate, so this cannot fail
    mpz_swap(v_, o.v_);
  }
  BigInt& operator=(BigInt&& o) noexcept {
    if (this != &o) {
      mpz_set_ui(v_, 0);
      mpz_swap(v_, o.v_);
    }
    return *this;
  }
  BigInt(const BigInt&) = delete;
  BigInt& operator=(const BigInt&) = delete;

  [[nodiscard]] BigInt Clone() const;

  // The bytes as one unsigned number, most significant first; no bytes
  // give 0.
  [[nodiscard]] static BigInt FromBytesBE(std::span<const uint8_t> bytes);

  // Hex digits of either case, most significant first, no prefix, no
  // sign, no white space. Returns nothing for an empty or malformed text.
  [[nodiscard]] static std::optional<BigInt> FromHex(std::string_view hex);

  // 2^bits - 1.
  [[nodiscard]] static BigInt Mask(unsigned bits);

  // Most significant byte first without leading zero bytes; 0 gives no
  // bytes.
  [[nodiscard]] std::vector<uint8_t> ToBytesBE() const;

  // Lower-case hex digits without prefix and without leading zeros; 0
  // gives "0".
  [[nodiscard]] std::string ToHex() const;

  [[nodiscard]] bool IsZero() const { return mpz_sgn(v_) == 0; }

  // floor(*this / d); nothing when d is 0.
  [[nodiscard]] std::optional<BigInt> DivFloor(const BigInt& d) const;

  friend bool operator==(const BigInt& a, const BigInt& b) { return mpz_cmp(a.v_, b.v_) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    return mpz_cmp(a.v_, b.v_) <=> 0;
  }

  // For arithmetic this class does not wrap; the pointer lives as long as
  // the BigInt and must not be cleared or used to make the value negative.
  [[nodiscard]] mpz_srcptr get() const { return v_; }
  [[nodiscard]] mpz_ptr get() { return v_; }

 private:
  mpz_t v_;
};

}  // namespace utility
