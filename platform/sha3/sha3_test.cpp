// The own SHA3-256 against OpenSSL's, across the 136-byte block boundary and
// with the input cut into pieces of many sizes.
#include "platform/sha3/sha3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Digest = std::array<uint8_t, 32>;

std::string Hex(const Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

Digest OpensslSha3(const std::vector<uint8_t>& data) {
  Digest out{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(n, 32u);
  return out;
}

// Writes data in pieces of the given sizes, cycling through them.
Digest OwnSha3(const std::vector<uint8_t>& data, const std::vector<size_t>& pieces) {
  sha3_ctx ctx;
  EXPECT_EQ(sha3_init(nullptr, &ctx, 32), 0);
  size_t off = 0;
  for (size_t k = 0; off < data.size(); ++k) {
    size_t n = pieces.empty() ? data.size() : pieces[k % pieces.size()];
    if (n > data.size() - off) n = data.size() - off;
    EXPECT_EQ(sha3_update(&ctx, data.data() + off, n), 0);
    off += n;
  }
  Digest out{};
  EXPECT_EQ(sha3_final(out.data(), &ctx), 0);
  return out;
}

std::vector<uint8_t> Pattern(size_t len) {
  std::vector<uint8_t> v(len);
  uint32_t s = static_cast<uint32_t>(len) * 2654435761u + 1;
  for (auto& b : v) {
    s = s * 1103515245u + 12345u;
    b = static_cast<uint8_t>(s >> 16);
  }
  return v;
}

TEST(Sha3, EmptyInputIsStandardValue) {
  const std::string want = "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a";
  EXPECT_EQ(Hex(OwnSha3({}, {})), want);
  EXPECT_EQ(Hex(OpensslSha3({})), want);

  // An update of zero bytes (with no buffer at all) changes nothing.
  sha3_ctx ctx;
  ASSERT_EQ(sha3_init(nullptr, &ctx, 32), 0);
  EXPECT_EQ(sha3_update(&ctx, nullptr, 0), 0);
  Digest out{};
  ASSERT_EQ(sha3_final(out.data(), &ctx), 0);
  EXPECT_EQ(Hex(out), want);
}

TEST(Sha3, MatchesOpensslAcrossBlockBoundaries) {
  // One call, byte by byte, and cuts that straddle the rate in different
  // ways, for every length up to a little past three blocks.
  const std::vector<std::vector<size_t>> cuts = {
      {}, {1}, {7}, {8}, {135}, {136}, {137}, {1, 135}, {135, 2}, {64, 72, 3}, {200},
  };
  for (size_t len = 0; len <= 3 * 136 + 9; ++len) {
    const auto data = Pattern(len);
    const Digest want = OpensslSha3(data);
    for (const auto& c : cuts) {
      ASSERT_EQ(Hex(OwnSha3(data, c)), Hex(want))
          << "length " << len << ", first piece " << (c.empty() ? len : c[0]);
    }
  }
}

TEST(Sha3, LongInputMatchesOpenssl) {
  const auto data = Pattern(100000);
  EXPECT_EQ(Hex(OwnSha3(data, {})), Hex(OpensslSha3(data)));
  EXPECT_EQ(Hex(OwnSha3(data, {4093})), Hex(OpensslSha3(data)));
}

TEST(Sha3, RefusesOtherSizesAndUseAfterFinal) {
  sha3_ctx ctx;
  EXPECT_EQ(sha3_init(nullptr, &ctx, 64), -1);
  EXPECT_EQ(sha3_update(&ctx, "a", 1), -1);
  Digest out{};
  out.fill(0xee);
  EXPECT_EQ(sha3_final(out.data(), &ctx), -1);
  EXPECT_EQ(out[0], 0xee);

  ASSERT_EQ(sha3_init(nullptr, &ctx, 32), 0);
  ASSERT_EQ(sha3_final(out.data(), &ctx), 0);
  EXPECT_EQ(sha3_update(&ctx, "a", 1), -1);
  EXPECT_EQ(sha3_final(out.data(), &ctx), -1);

  // Initialising again makes the context usable.
  ASSERT_EQ(sha3_init(&ctx, &ctx, 32), 0);
  ASSERT_EQ(sha3_final(out.data(), &ctx), 0);
  EXPECT_EQ(Hex(out),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

}  // namespace
