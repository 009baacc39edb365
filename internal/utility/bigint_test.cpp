/*
 * Checks BigInt through its byte and hex conversions, which also serve to show the results of
 * masks, moves and clones. Where the class wraps no operation, the tests call GMP on get()
 * directly.
 */
#include "internal/utility/bigint.h"

#include <gtest/gtest.h>

#include <utility>

namespace utility {
namespace {

TEST(BigInt, BytesRoundTripDropsLeadingZeros) {
  std::vector<uint8_t> in{0x00, 0x00, 0x01, 0x02, 0xff};
  BigInt v = BigInt::FromBytesBE(in);
  EXPECT_EQ(v.ToBytesBE(), (std::vector<uint8_t>{0x01, 0x02, 0xff}));
  EXPECT_EQ(v.ToHex(), "102ff");
  EXPECT_TRUE(BigInt::FromBytesBE({}).IsZero());
  EXPECT_TRUE(BigInt::FromBytesBE({}).ToBytesBE().empty());
  EXPECT_EQ(BigInt().ToHex(), "0");
}

// Among the refused texts are some that mpz_set_str alone would accept, such as "12 34" and "-1".
TEST(BigInt, FromHexTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* hex;  // ToHex of the result
  } cases[] = {
      {"0", true, "0"},
      {"000000ff", true, "ff"},
      {"DEADbeef", true, "deadbeef"},
      {"3ffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true,
       "3ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"", false, ""},
      {"12 34", false, ""},
      {" 12", false, ""},
      {"0x12", false, ""},
      {"-1", false, ""},
      {"12g", false, ""},
  };
  for (const auto& c : cases) {
    auto v = BigInt::FromHex(c.in);
    ASSERT_EQ(v.has_value(), c.ok) << '"' << c.in << '"';
    if (v) {
      EXPECT_EQ(v->ToHex(), c.hex) << c.in;
    }
  }
}

TEST(BigInt, CompareAndDivide) {
  BigInt a = *BigInt::FromHex("10000000000000000000000000000000000000000");  // 2^160
  BigInt b(7);
  EXPECT_LT(b, a);
  EXPECT_GT(a, b);
  // Mask(160) is 2^160 - 1, just one less than a, so the comparison must look at the lowest digits
  // too.
  EXPECT_NE(a, BigInt::Mask(160));
  // floor(2^160 / 7), checked by multiplying back.
  BigInt q = *a.DivFloor(b);
  // The quotient q is the floor exactly when 7q <= a < 7q + 7, and the two checks below test these
  // halves in turn.
  BigInt back;
  mpz_mul_ui(back.get(), q.get(), 7);
  EXPECT_LE(back, a);
  mpz_add_ui(back.get(), back.get(), 7);
  EXPECT_GT(back, a);
  EXPECT_FALSE(a.DivFloor(BigInt()).has_value());
  // 226 bits are 56 full hex digits and 2 bits more, so a 3 leads the 56 f's.
  EXPECT_EQ(BigInt::Mask(226).ToHex(), "3" + std::string(56, 'f'));
}

TEST(BigInt, MoveLeavesZeroAndCloneIsIndependent) {
  BigInt a(12345);
  BigInt c = a.Clone();
  BigInt b = std::move(a);
  EXPECT_EQ(b.ToHex(), "3039");
  EXPECT_TRUE(a.IsZero());  // NOLINT(bugprone-use-after-move): moved-from is a valid zero
  // Assigning to a moved-from value must work as well. The clone then equals b, both being 12345,
  // or 3039 in hex.
  a = std::move(c);
  EXPECT_EQ(a, b);
  // Changing a in place must leave b alone, which proves that the clone has storage of its own.
  mpz_add_ui(a.get(), a.get(), 1);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace utility
