// The "alph" hash: the length check before the library call and the wiring
// to libalph checked against SHA3-256 from OpenSSL.
#include "internal/server/alph/pow.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <vector>

#include "internal/utility/hex.h"

namespace alph {
namespace {

std::vector<uint8_t> Iota(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

PowHash Sha3(std::span<const uint8_t> in) {
  PowHash out{};
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha3_256(), nullptr), 1);
  return out;
}

TEST(AlphPow, InputShorterThanTheLibraryReadsIsRefused) {
  static_assert(kHashInputSize == 326);
  for (size_t len : {size_t{0}, size_t{1}, size_t{24}, kHashInputSize - 1}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> in(len, 0x42);
    EXPECT_FALSE(Hash(in).has_value());
  }
  EXPECT_FALSE(Hash({}).has_value());
}

TEST(AlphPow, HashIsTheLibraryHashOfTheLeadingBytes) {
  // A 24-byte nonce followed by a header blob, the way a share is built.
  for (size_t blob_len : {size_t{302}, size_t{303}, size_t{2048}}) {
    SCOPED_TRACE(blob_len);
    std::vector<uint8_t> in = Iota(24, 0xe0);
    auto blob = Iota(blob_len, 0x10);
    in.insert(in.end(), blob.begin(), blob.end());

    auto got = Hash(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(utility::HexEncode(*got),
              utility::HexEncode(Sha3(std::span(in).first(kHashInputSize))));
  }
}

TEST(AlphPow, LibraryReadsExactlyTheInputLength) {
  auto in = Iota(kHashInputSize + 8, 1);
  auto base = Hash(in);
  ASSERT_TRUE(base);

  auto last = in;
  last[kHashInputSize - 1] ^= 0x01;
  EXPECT_NE(Hash(last), base);

  auto beyond = in;
  for (size_t i = kHashInputSize; i < beyond.size(); ++i) beyond[i] ^= 0xff;
  EXPECT_EQ(Hash(beyond), base);

  // An exact-size heap buffer: a read past it shows under ASan.
  std::vector<uint8_t> exact(in.begin(), in.begin() + kHashInputSize);
  EXPECT_EQ(Hash(exact), base);
}

TEST(AlphPow, LibraryWritesExactlyTheOutputBuffer) {
  auto in = Iota(kHashInputSize, 9);
  std::vector<uint8_t> out(COIN_HASH_SIZE + 16, 0xaa);
  alph_hash(out.data(), in.data());
  PowHash got{};
  std::copy_n(out.begin(), got.size(), got.begin());
  EXPECT_EQ(got, Sha3(in));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + COIN_HASH_SIZE, out.end()),
            std::vector<uint8_t>(16, 0xaa));
}

}  // namespace
}  // namespace alph
