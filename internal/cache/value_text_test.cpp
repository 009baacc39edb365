/*
 * Checks the text forms of numbers in both directions, with tables of exact cases and a round trip
 * over edge values and random doubles. The round trip feeds the formatter's output to the float
 * parser, so a failure there can come from either side.
 */
#include "internal/cache/value_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

namespace cache {
namespace {

// Comparing text tells -0.0 from 0.0, which are equal as doubles. The sum 0.1 + 0.2 needs 17
// significant digits to read back unchanged.
TEST(PlainFloat, FormTable) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.5, "0.5"},
      {100.0, "100"},
      {1e21, "1000000000000000000000"},
      {1.5, "1.5"},
      {3.0, "3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-7, "0.0000005"},
      {1.5e-10, "0.00000000015"},
      {123456789.125, "123456789.125"},
      {1.2345e25, "12345000000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPlainFloat(c.v), c.want) << c.v;
}

// The text never has an exponent and always reads back as the same double.
TEST(PlainFloat, RoundTripsWithoutExponent) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<double> values = {std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(), 1e-6, 9.99e-7, 1e20};
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach the whole exponent range, subnormals included. Infinities and NaNs are
    // dropped below; a NaN would fail the equality check even after a correct round trip.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double v : values) {
    std::string s = FormatPlainFloat(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    double back = 0;
    std::string err;
    ASSERT_TRUE(ParseFloat(s, back, err)) << s << " " << err;
    ASSERT_EQ(back, v) << s;
  }
  // The largest double is about 1.8e308, so written out in full it has 309 digits and no point.
  EXPECT_EQ(FormatPlainFloat(std::numeric_limits<double>::max()).size(), 309u);
}

// 9223372036854775808 is one above the largest int64_t, so it is well formed but out of range.
// "1.5" fails because parsing stops at the point with text left over.
TEST(ParseNumbers, IntTable) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
    const char* err;
  } cases[] = {
      {"0", true, 0, ""},
      {"42", true, 42, ""},
      {"-42", true, -42, ""},
      {"+7", true, 7, ""},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", false, 0, "parsing \"9223372036854775808\": value out of range"},
      {"", false, 0, "parsing \"\": invalid syntax"},
      {"abc", false, 0, "parsing \"abc\": invalid syntax"},
      {"1.5", false, 0, "parsing \"1.5\": invalid syntax"},
      {" 1", false, 0, "parsing \" 1\": invalid syntax"},
      {"+-1", false, 0, "parsing \"+-1\": invalid syntax"},
      {"+", false, 0, "parsing \"+\": invalid syntax"},
      {"1\n", false, 0, "parsing \"1\\n\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // No row expects -1, so finding it after a failure shows that the output was not written.
    int64_t v = -1;
    std::string err;
    EXPECT_EQ(ParseInt(c.text, v, err), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.want) << c.text;
    else {
      EXPECT_EQ(v, -1) << c.text;
      EXPECT_EQ(err, c.err);
    }
  }
}

// "0x10" is refused because the parser takes the "0" and stops at the "x". "1e400" has valid
// syntax but exceeds the double range.
TEST(ParseNumbers, FloatTable) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  } cases[] = {
      {"0.5", true, 0.5},     {"100", true, 100},   {"-1.25", true, -1.25},
      {"+3", true, 3},        {"1e3", true, 1000},  {"1000000000000000000000", true, 1e21},
      {"abc", false, 0},      {"", false, 0},       {"1.5x", false, 0},
      {"0x10", false, 0},     {"1e400", false, 0},  {" 1", false, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    std::string err;
    EXPECT_EQ(ParseFloat(c.text, v, err), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.want) << c.text;
    else EXPECT_FALSE(err.empty()) << c.text;
  }
  double v = 0;
  std::string err;
  ASSERT_TRUE(ParseFloat("NaN", v, err));
  EXPECT_TRUE(std::isnan(v));
  ASSERT_TRUE(ParseFloat("+Inf", v, err));
  EXPECT_EQ(v, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(ParseFloat("-Inf", v, err));
  EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace cache
