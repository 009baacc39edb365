/*
 * Checks the exact text of encoding and, by table, which bytes decoding returns and whether it
 * reports an error.
 */
#include "internal/utility/hex.h"

#include <gtest/gtest.h>

namespace utility {
namespace {

TEST(Hex, EncodeLowerCase) {
  std::vector<uint8_t> b{0x00, 0x0f, 0xab, 0xff, 0x10};
  EXPECT_EQ(HexEncode(b), "000fabff10");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(Hex, DecodeTable) {
  struct Case {
    const char* in;
    std::vector<uint8_t> want;
    bool ok;
  } cases[] = {
      {"", {}, true},
      {"00ff", {0x00, 0xff}, true},
      {"ABcd", {0xab, 0xcd}, true},
      {"abc", {0xab}, false},        // lone trailing digit dropped
      {"abzz12", {0xab}, false},     // stops before the bad pair
      {"a", {}, false},
      {"0g", {}, false},
      {"12 4", {0x12}, false},
      {"12345g", {0x12, 0x34}, false},
  };
  for (const auto& c : cases) {
    // Bytes and ok() are checked separately because a failed decode still returns its valid start:
    // "12345g" must give 0x12 and 0x34 with an error.
    HexDecoded d = HexDecode(c.in);
    EXPECT_EQ(d.bytes, c.want) << c.in;
    EXPECT_EQ(d.ok(), c.ok) << c.in;
  }
}

}  // namespace
}  // namespace utility
