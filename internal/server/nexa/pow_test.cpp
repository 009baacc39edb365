// The "nexa" hash input byte for byte, the refusal of short decoded input,
// and the wiring to libnexa checked against double SHA-256 from OpenSSL.
#include "internal/server/nexa/pow.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <string>
#include <vector>

#include "internal/server/include/coinhash.h"
#include "internal/utility/hex.h"

namespace nexa {
namespace {

// Counts up from first and wraps after 0xff, so Iota(3, 0xff) would give ff 00 01. Giving each
// position its own value makes a swapped or shifted byte visible.
std::vector<uint8_t> Iota(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The reference the library is compared with. The second digest runs over the 32 raw bytes of the
// first, not over their hex text.
PowHash DoubleSha256(std::span<const uint8_t> in) {
  PowHash first{}, out{};
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), first.data(), &n, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(EVP_Digest(first.data(), first.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
  return out;
}

struct LayoutCase {
  const char* name;
  std::vector<uint8_t> header;
  std::vector<uint8_t> nonce;
  const char* want16;  // hex of NexaBlockHeaderToBytes
  const char* want12;  // hex of NexaBlockHeaderToBytes12
};

// The input is the 32 header bytes, one byte holding the nonce length, then the nonce: 32 + 1 + 16
// = 49 bytes with 0x10 in the middle, or 32 + 1 + 12 = 45 bytes with 0x0c.
TEST(NexaPow, SerializedInputLayout) {
  const std::vector<LayoutCase> cases = {
      {"zero header, counting nonce", std::vector<uint8_t>(32, 0), Iota(16, 1),
       "0000000000000000000000000000000000000000000000000000000000000000"
       "10"
       "0102030405060708090a0b0c0d0e0f10",
       "0000000000000000000000000000000000000000000000000000000000000000"
       "0c"
       "0102030405060708090a0b0c"},
      // Longer decoded texts: only the leading bytes enter, in order.
      {"counting header, long nonce", Iota(40, 0xa0), Iota(20, 0xf0),
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
       "10"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
       "0c"
       "f0f1f2f3f4f5f6f7f8f9fafb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = MakeNexaBlockHeader(c.header, c.nonce);
    ASSERT_TRUE(h);
    auto bytes = NexaBlockHeaderToBytes(*h);
    // Compiles only while the size is a constant of the returned type, so a change of layout stops
    // the build before any test runs.
    static_assert(bytes.size() == 49);
    EXPECT_EQ(utility::HexEncode(bytes), c.want16);

    auto h12 = MakeNexaBlockHeader12(c.header, c.nonce);
    ASSERT_TRUE(h12);
    auto bytes12 = NexaBlockHeaderToBytes12(*h12);
    static_assert(bytes12.size() == 45);
    EXPECT_EQ(utility::HexEncode(bytes12), c.want12);
  }
}

// A header of 32 bytes is the minimum for both forms, and only the nonce limit differs. Nonces of
// 12 and 15 bytes therefore pass the 12-byte form and fail the 16-byte one, 11 fails both, and a
// 31-byte header fails both even with a full nonce. Longer input is accepted.
TEST(NexaPow, ShortDecodedInputIsRefused) {
  struct Case {
    size_t header, nonce;
    bool ok16, ok12;
  };
  const Case cases[] = {
      {32, 16, true, true},  {32, 12, false, true}, {32, 15, false, true},
      {32, 11, false, false}, {31, 16, false, false}, {0, 0, false, false},
      {32, 8, false, false},  {64, 32, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "header " << c.header << " nonce " << c.nonce);
    // Exact-size heap buffers, so a read past either shows under ASan.
    std::vector<uint8_t> header(c.header, 0x11), nonce(c.nonce, 0x22);
    EXPECT_EQ(MakeNexaBlockHeader(header, nonce).has_value(), c.ok16);
    EXPECT_EQ(MakeNexaBlockHeader12(header, nonce).has_value(), c.ok12);
  }
}

TEST(NexaPow, BuildPowHashIsTheLibraryHashOfTheInput) {
  for (uint8_t seed : {0x00, 0x5a, 0xff}) {
    SCOPED_TRACE(static_cast<int>(seed));
    auto header = Iota(32, seed);
    // The sum is an int and the cast wraps it: seed 0xff gives 255 + 77 = 332, stored as 76.
    // Header and nonce so start at different values for each seed.
    auto nonce = Iota(16, static_cast<uint8_t>(seed + 77));

    auto h = MakeNexaBlockHeader(header, nonce);
    ASSERT_TRUE(h);
    EXPECT_EQ(utility::HexEncode(BuildPowHash(*h)),
              utility::HexEncode(DoubleSha256(NexaBlockHeaderToBytes(*h))));

    // The same 16-byte nonce serves here too, as the 12-byte form takes just its first 12 bytes.
    auto h12 = MakeNexaBlockHeader12(header, nonce);
    ASSERT_TRUE(h12);
    EXPECT_EQ(utility::HexEncode(BuildPowHash12(*h12)),
              utility::HexEncode(DoubleSha256(NexaBlockHeaderToBytes12(*h12))));
  }
}

// Both headers are all zero, so a difference in the hash can come only from the nonce.
TEST(NexaPow, NonceChangesTheHash) {
  auto a = MakeNexaBlockHeader(std::vector<uint8_t>(32, 0), Iota(16, 1));
  auto b = MakeNexaBlockHeader(std::vector<uint8_t>(32, 0), Iota(16, 2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(BuildPowHash(*a), BuildPowHash(*b));
}

// The library writes the 32 output bytes and nothing beyond them, and reads
// its input from an exact-size buffer.
TEST(NexaPow, LibraryWritesExactlyTheOutputBuffer) {
  // Both library functions share one signature, so a pointer lets one loop cover them, each with
  // its own input length.
  struct Case {
    const char* name;
    size_t len;
    bool (*fn)(unsigned char*, const unsigned char*);
  };
  const Case cases[] = {{"nexa_hash", NEXA_HASH_INPUT_LEN, nexa_hash},
                        {"nexa_hash12", NEXA_HASH12_INPUT_LEN, nexa_hash12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Iota(c.len, 3);
    // The 16 extra bytes hold a known pattern behind the output; a write past the hash would
    // change them and fail the last comparison.
    std::vector<uint8_t> out(COIN_HASH_SIZE + 16, 0xaa);
    EXPECT_TRUE(c.fn(out.data(), in.data()));
    PowHash got{};
    // Copies only as many bytes as a PowHash holds, leaving the pattern bytes out of the hash
    // comparison.
    std::copy_n(out.begin(), got.size(), got.begin());
    EXPECT_EQ(got, DoubleSha256(in));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + COIN_HASH_SIZE, out.end()),
              std::vector<uint8_t>(16, 0xaa));
  }
}

}  // namespace
}  // namespace nexa
