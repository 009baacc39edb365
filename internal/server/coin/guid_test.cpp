/*
 * Checks the digest and the encoder against fixed answers, and the random identifier, which has
 * none, by its shape and by the absence of repeats.
 */
#include "internal/server/coin/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace coin {
namespace {

TEST(Md5md5, KnownDigests) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5md5(c.in), c.want) << c.in;
}

TEST(Base64Url, AlphabetAndPadding) {
  EXPECT_EQ(Base64Url(""), "");
  EXPECT_EQ(Base64Url("f"), "Zg==");
  EXPECT_EQ(Base64Url("fo"), "Zm8=");
  EXPECT_EQ(Base64Url("foo"), "Zm9v");
  // The 24 bits split into 62, 63, 62, 63, the two positions where this alphabet differs from
  // plain base64.
  EXPECT_EQ(Base64Url("\xfb\xff\xbf"), "-_-_");  // the two URL-safe letters
  // 32 bytes give 44 characters ending in one "=".
  std::string b32 = Base64Url(std::string(32, '\xff'));
  // Ten full groups give 40 characters; the two bytes left over give three letters and one "=".
  EXPECT_EQ(b32.size(), 44u);
  EXPECT_EQ(b32.back(), '=');
  EXPECT_NE(b32[42], '=');
}

TEST(Guid, LowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string id = Guid();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

}  // namespace
}  // namespace coin
