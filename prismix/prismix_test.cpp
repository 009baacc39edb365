// The matrix hash and its helpers, with OpenSSL's SHA3-256 as the reference
// for every digest.
#include "prismix/prismix.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Digest = std::array<uint8_t, 32>;
using Matrix = std::array<uint64_t, 4096>;

// High nibble first, so 0xa5 prints as "a5". The tests compare these strings rather than raw
// arrays so that a failure shows both digests in readable form.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
std::string Hex(const Digest& d) { return Hex(d.data(), d.size()); }

Digest Sha3(const void* data, size_t len) {
  Digest out{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EXPECT_ rather than ASSERT_: the fatal macros return without a value, which does not compile
  // in a function that returns a Digest.
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data, len), 1);
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}
// String literals reach this overload through std::string, so the terminating NUL is not hashed.
Digest Sha3(const std::string& s) { return Sha3(s.data(), s.size()); }
Digest Sha3(const Digest& d) { return Sha3(d.data(), d.size()); }

// Both objects are 33 KB; keep them off the stack.
struct Fixture {
  std::unique_ptr<CPrismix> obj = std::make_unique<CPrismix>();
  std::unique_ptr<WorkArea> work = std::make_unique<WorkArea>();

  // One full run in the required order: init, Write, Finalize. Write and Finalize are called
  // through the object yet take it again as an explicit argument. Because init comes first, one
  // Fixture can hash several messages in turn.
  Digest Hash(const Matrix& m, const std::string& data) {
    CPrismix_init(nullptr, obj.get(), m.data());
    obj->Write(obj.get(), data.data(), data.size());
    Digest out{};
    obj->Finalize(work.get(), obj.get(), out.data());
    return out;
  }
};

Matrix Diagonal(uint64_t value) {
  Matrix m{};
  // Index 65 * i is 64 * i + i, that is row i, column i; i = 2 gives entry 130.
  for (size_t i = 0; i < 64; ++i) m[65 * i] = value;
  return m;
}

HashRecord RecordOf(const Digest& d) {
  HashRecord r{};
  std::memcpy(r.Value, d.data(), 32);
  return r;
}

// The final digest is SHA3(D xor P), with D the SHA3 of the message and P the packed matrix
// product. A zero matrix makes P zero, so D itself is hashed a second time.
TEST(Prismix, ZeroMatrixHashesTheInnerDigestAgain) {
  Fixture f;
  const Digest d = Sha3("zero matrix");
  EXPECT_EQ(Hex(MultiplyUsing4bitPrecision(Matrix{}.data(), RecordOf(d)).Value, 32),
            std::string(64, '0'));
  EXPECT_EQ(Hex(f.Hash(Matrix{}, "zero matrix")), Hex(Sha3(d)));
}

// A diagonal weight of 1024 gives each nibble back unchanged, so P equals D and D xor P is 32 zero
// bytes, whatever the message.
TEST(Prismix, Diagonal1024RestoresTheDigestAndCancelsIt) {
  Fixture f;
  const Digest d = Sha3("diagonal");
  const Matrix m = Diagonal(1024);
  EXPECT_EQ(Hex(MultiplyUsing4bitPrecision(m.data(), RecordOf(d)).Value, 32), Hex(d));
  EXPECT_EQ(Hex(f.Hash(m, "diagonal")), Hex(Sha3(Digest{})));
}

TEST(Prismix, MatrixIsRowMajor) {
  // Row i picks nibble i + 1: the packed product is D moved up one nibble,
  // which a transposed multiply would move the other way.
  Matrix m{};
  // The modulo wraps the last row: row 63 picks nibble 0.
  for (size_t i = 0; i < 64; ++i) m[64 * i + (i + 1) % 64] = 1024;
  const Digest d = Sha3("rows");
  Digest want{};
  for (size_t i = 0; i < 32; ++i) {
    // Low nibble of byte i, then high nibble of the next byte, with the last byte wrapping to
    // d[0]. For bytes 0x12, 0x34 the first result is 0x120 | 0x3, which the cast cuts to 0x23.
    want[i] = static_cast<uint8_t>((d[i] << 4) | (i + 1 < 32 ? d[i + 1] >> 4 : d[0] >> 4));
  }
  EXPECT_EQ(Hex(MultiplyUsing4bitPrecision(m.data(), RecordOf(d)).Value, 32), Hex(want));

  Fixture f;
  Digest x{};
  for (size_t i = 0; i < 32; ++i) x[i] = d[i] ^ want[i];
  EXPECT_EQ(Hex(f.Hash(m, "rows")), Hex(Sha3(x)));
}

TEST(Prismix, ResetKeepsTheHashStateAndReplacesTheMatrix) {
  Fixture f;
  Matrix first{};
  // The multiplier is odd, so every entry but the first is nonzero, and a leftover of this matrix
  // would show in the memcmp below.
  for (size_t i = 0; i < first.size(); ++i) first[i] = i * 0x9e3779b97f4a7c15ULL;
  CPrismix_init(nullptr, f.obj.get(), first.data());
  CPrismix_Write(f.obj.get(), "before ", 7);
  const Matrix zero{};
  f.obj->Reset(f.obj.get(), zero.data());
  EXPECT_EQ(std::memcmp(f.obj->Matrix, zero.data(), sizeof(f.obj->Matrix)), 0);
  CPrismix_Write(f.obj.get(), "after", 5);
  Digest out{};
  CPrismix_Finalize(f.work.get(), f.obj.get(), out.data());
  // The inner hash covers both writes, so Reset must not restart it; the outer hash is over D
  // alone because the zero matrix is the one in force at Finalize.
  EXPECT_EQ(Hex(out), Hex(Sha3(Sha3("before after"))));
}

TEST(Prismix, WritesInPiecesEqualOneWrite) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
  Fixture f;
  const Matrix m = Diagonal(1023);
  const Digest whole = f.Hash(m, data);
  // SHA3-256 absorbs blocks of 136 bytes, so the cuts fall just before, on and just after a block
  // edge, and leave a single byte on one side or the other. The 300 bytes span two full blocks and
  // 28 more.
  for (size_t cut : {size_t{1}, size_t{135}, size_t{136}, size_t{137}, size_t{299}}) {
    CPrismix_init(nullptr, f.obj.get(), m.data());
    CPrismix_Write(f.obj.get(), data.data(), cut);
    CPrismix_Write(f.obj.get(), data.data() + cut, data.size() - cut);
    Digest out{};
    CPrismix_Finalize(f.work.get(), f.obj.get(), out.data());
    EXPECT_EQ(Hex(out), Hex(whole)) << "cut at " << cut;
  }
}

TEST(Prismix, FinalizeUsesOnlyItsWorkAreaBytes) {
  Fixture f;
  // The fill pattern marks the bytes that Finalize leaves alone; the loop at the end looks for any
  // that changed.
  std::memset(f.work.get(), 0xee, sizeof(WorkArea));
  f.Hash(Diagonal(1024), "work area");
  const auto* w = reinterpret_cast<const uint8_t*>(f.work.get());
  EXPECT_EQ(Hex(w + 64, 200),
            "1619327d10b9da35549ae0312f9fc61592bb399db5290c0a47c39f675112c22ec776c5048481b957"
            "b992f2d37b34ca58ea8fdb80bac46d397e8f1db17765cc0787e961b036bc9416774c86835434f2b0"
            "4ef74b3a99cdb0442ec65bd3562493e46c6b7d01a769cc3dd31f4cc354c18c3ff431c05dd0a9a226"
            "a0bcaa9f792a3d0c8039f9a60dcf6a485e219040250fc462c100ff2a938935ba72c7d82e14f34069"
            "e720e0df44eecede11a75f4c800564987a14ff4816c7f8ee79629b0e2f9f42163ad74c52b2248509");
  // This slot keeps the inner digest as it was before the xor: with the 1024 diagonal the xored
  // value would be all zeros.
  EXPECT_EQ(Hex(w + 33552, 32), Hex(Sha3("work area")));
  size_t touched = 0;
  for (size_t i = 0; i < sizeof(WorkArea); ++i) {
    const bool used = (i >= 64 && i < 264) || i >= 33552;
    if (!used && w[i] != 0xee) ++touched;
  }
  EXPECT_EQ(touched, 0u);
}

TEST(Prismix, FinishedObjectHashesAgainAfterInit) {
  Fixture f;
  const Matrix m = Diagonal(1024);
  const Digest first = f.Hash(m, "again");
  EXPECT_EQ(Hex(f.Hash(m, "again")), Hex(first));

  // Restarting only the hasher makes it a plain SHA3-256 again.
  CSHA3_256_CSHA3_256(nullptr, &f.obj->Hasher);
  f.obj->Hasher.Write(&f.obj->Hasher, "plain", 5);
  Digest out{};
  f.obj->Hasher.Finalize(&f.obj->Hasher, out.data());
  // A single SHA3, not two: used directly, the inner hasher involves neither the matrix nor the
  // outer hash.
  EXPECT_EQ(Hex(out), Hex(Sha3("plain")));
}

TEST(PrismixSha3Hasher, MatchesOpenssl) {
  CSHA3_256 h;
  for (size_t len : {size_t{0}, size_t{135}, size_t{136}, size_t{137}, size_t{1000}}) {
    const std::string data(len, 'q');
    CSHA3_256_init(&h, &h);
    // Feeding one byte per call makes the hasher collect each block across many writes. For length
    // 0 the loop never runs, so Finalize must handle a message with no Write at all.
    for (char c : data) h.Write(&h, &c, 1);
    Digest out{};
    h.Finalize(&h, out.data());
    EXPECT_EQ(Hex(out), Hex(Sha3(data))) << "length " << len;
  }
}

TEST(PrismixNibbles, SplitHighNibbleFirst) {
  HashRecord r{};
  r.Value[0] = 0xa5;
  r.Value[31] = 0x3c;
  std::array<uint64_t, 64> v;
  // A nonzero fill, so that entries the conversion failed to overwrite would not pass as zeros.
  v.fill(0xdead);
  ConvertTo4BitPrecisionVector(v.data(), r);
  EXPECT_EQ(v[0], 0x0au);
  EXPECT_EQ(v[1], 0x05u);
  EXPECT_EQ(v[62], 0x03u);
  EXPECT_EQ(v[63], 0x0cu);
  for (size_t i = 2; i < 62; ++i) EXPECT_EQ(v[i], 0u) << i;
}

// Each byte is the low 8 bits of (hi << 4) | lo. For 0x1f3 and 0x2c that is 0x1f30 | 0x2c =
// 0x1f3c, which packs to 0x3c.
TEST(PrismixNibbles, PackFoldsWideEntriesToTheLowByte) {
  struct Case {
    uint64_t hi, lo;
    uint8_t want;
  };
  const Case cases[] = {
      {0x0a, 0x05, 0xa5},
      {0x0f, 0x0f, 0xff},
      {0x10, 0x01, 0x01},             // the high entry's fifth bit falls off
      {0x1f3, 0x2c, 0x3c},            // overlapping bits are ORed
      {~uint64_t{0}, 0, 0xf0},
      {0, 0x1ff, 0xff},
  };
  for (const Case& c : cases) {
    std::array<uint64_t, 64> v{};
    // Entries 2 * i and 2 * i + 1 form byte i, so 20 and 21 land in byte 10 and every other byte
    // must stay zero.
    v[20] = c.hi;
    v[21] = c.lo;
    const HashRecord r = Convert4bitVectorToUint(v.data());
    EXPECT_EQ(r.Value[10], c.want) << std::hex << c.hi << " " << c.lo;
    for (size_t i = 0; i < 32; ++i) {
      if (i != 10) {
        EXPECT_EQ(r.Value[i], 0) << i;
      }
    }
  }
}

TEST(PrismixMultiply, AddsIntoTheProductAndWraps) {
  Matrix m{};
  m.fill(~uint64_t{0});
  // The one entry that differs sits off the diagonal, so swapping rows and columns would move its
  // effect from p[5] to p[9].
  m[64 * 5 + 9] = 7;  // row 5, column 9
  std::array<uint64_t, 64> v{};
  v.fill(1);
  std::array<uint64_t, 64> p{};
  p.fill(5);
  MultiplyMatrices(m.data(), v.data(), p.data());
  EXPECT_EQ(p[0], 5 - 64 * uint64_t{1});  // 5 + 64 * (2^64 - 1) mod 2^64
  // Row 5 sums 63 entries of 2^64 - 1, each worth -1 modulo 2^64, and the single 7, on top of the
  // initial 5.
  EXPECT_EQ(p[5], 5 - 63 * uint64_t{1} + 7);

  std::array<uint64_t, 64> e{};
  // A unit vector selects column 9 alone: row 5 adds 7 to the initial 100, while row 4 adds 2^64 -
  // 1 and wraps to 99.
  e[9] = 1;
  p.fill(100);
  MultiplyMatrices(m.data(), e.data(), p.data());
  EXPECT_EQ(p[5], 107u);
  EXPECT_EQ(p[4], 99u);
}

}  // namespace
