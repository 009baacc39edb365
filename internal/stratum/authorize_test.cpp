/*
 * Pins down the pure helpers of authorization, which need no miner or server: the name rule, the
 * difficulty option and the log path.
 */
#include "internal/stratum/authorize.h"

#include <gtest/gtest.h>

#include <string>

namespace stratum {
namespace {

// The lengths sit on both sides of each limit, 2 and 3 bytes for the minimum and 15 and 16 for the
// maximum. An empty name passes only when min is 0.
TEST(ValidateUsername, Table) {
  struct Case {
    std::string name;
    int min, max;
    bool want;
  } cases[] = {
      {"abc", 3, 15, true},
      {"ab", 3, 15, false},
      {"abcdefghijklmno", 3, 15, true},   // 15
      {"abcdefghijklmnop", 3, 15, false},  // 16
      {"a_B9", 3, 15, true},
      {"ab-c", 3, 15, false},
      {"rig 1", 1, 15, false},
      {"r", 1, 15, true},
      {"", 1, 15, false},
      {"", 0, 15, true},
      {"abc\n", 3, 15, false},
      {"ab\xc3\xa9", 3, 15, false},  // non-ASCII letter
      {"abc", 5, 3, false},          // bounds no pattern can have
      {"abc", -1, 3, false},
      {"abc", 3, 1001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateUsername(c.name, c.min, c.max), c.want)
        << "\"" << c.name << "\" [" << c.min << "," << c.max << "]";
  }
}

// Refused texts expect the value 0 as well as found being false, so a partly parsed number must
// not leak out.
TEST(ExtractAndConvertDiff, Table) {
  struct Case {
    std::string text;
    double value;
    bool found;
  } cases[] = {
      {"d=512", 512, true},
      {"x,d=512", 512, true},
      {"password d=0.25", 0.25, true},
      {"d=1e3", 1000, true},
      {"d=+8", 8, true},
      {"d=-8", -8, true},
      {"d=512,x=1", 0, false},  // text after the number
      {"d=", 0, false},
      {"d=abc", 0, false},
      {"d= 512", 0, false},
      {"d=512 ", 0, false},
      {"d=+-1", 0, false},
      {"d=1e999", 0, false},  // out of range
      {"d=inf", 0, false},
      {"d=nan", 0, false},
      {"x", 0, false},
      {"", 0, false},
      {"d=1d=2", 0, false},  // only the first "d=" counts
      {"D=512", 0, false},
  };
  for (const Case& c : cases) {
    auto [v, found] = extractAndConvertDiff(c.text);
    EXPECT_EQ(found, c.found) << c.text;
    // Exact comparison works because the expected values, 0.25 included, have exact binary forms.
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(MinerLogPath, Form) {
  EXPECT_EQ(MinerLogPath("alph", "user1", "rig1", 0), "./logs/alph/user1_rig1_0.log");
}

}  // namespace
}  // namespace stratum
