#include "internal/utility/target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/utility/hex.h"

namespace utility {
namespace {

std::vector<uint8_t> Bytes(const char* hex) {
  HexDecoded d = HexDecode(hex);
  EXPECT_TRUE(d.ok()) << hex;
  return d.bytes;
}

// 32 zero bytes with one byte set.
std::vector<uint8_t> OneByte(size_t index, uint8_t value) {
  std::vector<uint8_t> b(32, 0);
  b[index] = value;
  return b;
}

TEST(Target2Diff, Table) {
  std::vector<uint8_t> diff1(32, 0xff);
  for (size_t i = 28; i < 32; i++) diff1[i] = 0;  // 2^224 - 1, least significant first
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    double want;
  } cases[] = {
      {"2^224-1", diff1, 1.0},
      {"byte 28 is 1", OneByte(28, 1), 1.0},
      {"byte 29 is 1", OneByte(29, 1), 1.0 / 256},
      {"byte 27 is 1", OneByte(27, 1), 256.0},
      {"value 1", OneByte(0, 1), std::ldexp(1.0, 224)},
      {"top byte", OneByte(31, 0x80), std::ldexp(1.0, -31)},
      // Share-sized hashes; the words are summed most significant first in
      // double arithmetic, which for the first case is one ulp away from the
      // correctly rounded quotient 17515073.98937918.
      {"share hash",
       Bytes("b918ebf8aa6114dfb2335c01fbee9e35ab3c0ac619c62937f500000000000000"),
       17515073.989379182},
      {"low difficulty hash",
       Bytes("57d311cc481e6a12ea4286231c69309e4b5e119e7ec0e071665c6f207889da21"),
       1.7606558515181142e-09},
      {"all zero", std::vector<uint8_t>(32, 0), std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    Checked<double> r = Target2Diff(c.in);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

TEST(Target2Diff, LengthRules) {
  std::vector<uint8_t> in = OneByte(28, 1);
  in.push_back(0xff);  // bytes after the 32nd do not count
  in.push_back(0x01);
  Checked<double> r = Target2Diff(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 1.0);

  for (size_t n : {0, 1, 31}) {
    Checked<double> s = Target2Diff(std::vector<uint8_t>(n, 0x11));
    EXPECT_FALSE(s.ok()) << n;
  }
}

TEST(DiffToTarget, Table) {
  const char* base = "ffff0000000000000000000000000000000000000000000000000000";
  struct Case {
    double diff;
    const char* want;
  } cases[] = {
      {0.5, base},
      {1, base},
      {1e-300, base},
      {std::nextafter(1.0, 2.0), base},  // floor gives 1
      {2.9, "7fff8000000000000000000000000000000000000000000000000000"},
      {3, "55550000000000000000000000000000000000000000000000000000"},
      {1000, "4188f5c28f5c28f5c28f5c28f5c28f5c28f5c28f5c28f5c28f5c28"},
      // The largest double below 2^63.
      {9223372036854774784.0, "1fffe000000000ffff0000000007fff8000000003"},
  };
  for (const auto& c : cases) {
    Checked<BigInt> r = DiffToTarget(c.diff);
    ASSERT_TRUE(r.ok()) << c.diff << ": " << r.error;
    EXPECT_EQ(r.value.ToHex(), c.want) << c.diff;
  }
  // The result is a new value each time, not a shared constant.
  Checked<BigInt> a = DiffToTarget(1);
  mpz_add_ui(a.value.get(), a.value.get(), 1);
  EXPECT_EQ(DiffToTarget(1).value.ToHex(), base);
}

TEST(DiffToTarget, RefusesOutOfRange) {
  // The difficulty in its default text form: exponent form below 1e-4 and
  // from 1e6 on.
  const std::pair<double, const char*> refused[] = {
      {0, "invalid pool difficulty 0 (0 or less than zero passed)"},
      {-1, "invalid pool difficulty -1 (0 or less than zero passed)"},
      {-0.25, "invalid pool difficulty -0.25 (0 or less than zero passed)"},
      {-1234567, "invalid pool difficulty -1.234567e+06 (0 or less than zero passed)"},
      {-0.00001, "invalid pool difficulty -1e-05 (0 or less than zero passed)"},
      {-999999, "invalid pool difficulty -999999 (0 or less than zero passed)"},
      {-0.0001, "invalid pool difficulty -0.0001 (0 or less than zero passed)"},
      {-1e21, "invalid pool difficulty -1e+21 (0 or less than zero passed)"},
  };
  for (const auto& [d, text] : refused) EXPECT_EQ(DiffToTarget(d).error, text) << d;
  EXPECT_EQ(DiffToTarget(1e19).error, "invalid pool difficulty 1e+19 (too large)");
  for (double d : {std::ldexp(1.0, 63), 1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    Checked<BigInt> r = DiffToTarget(d);
    EXPECT_FALSE(r.ok()) << d;
    EXPECT_TRUE(r.value.IsZero()) << d;
  }
  EXPECT_FALSE(DiffToTarget(-std::numeric_limits<double>::infinity()).ok());
  EXPECT_EQ(DiffToTarget(std::numeric_limits<double>::quiet_NaN()).error,
            "invalid pool difficulty NaN (not a number)");
}

TEST(AlphDiff1Target, IsFreshValue) {
  BigInt a = AlphDiff1Target();
  EXPECT_EQ(a, BigInt::Mask(226));
  mpz_add_ui(a.get(), a.get(), 1);
  EXPECT_EQ(AlphDiff1Target().ToHex(), "3" + std::string(56, 'f'));
}

TEST(AlphShareDiff, Table) {
  struct Case {
    const char* hash;  // most significant byte first
    double want;
  } cases[] = {
      // q = 63: 63/1024 = 0.0615234375 -> 0.06152344.
      {"0000004000000000000000000000000000000000000000000000000000000000", 0.06152344},
      // q = 2: 0.001953125 is a tie and goes to the even 0.00195312.
      {"000007fffffffffffffffffffffffffffffffffffffffffffffffffffffffe00", 0.00195312},
      // q = 6: 0.005859375, a tie that goes up to the even 0.00585938.
      {"000002aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa00", 0.00585938},
      // q = 3: 0.0029296875 -> 0.00292969.
      {"0000055555555555555555555555555555555555555555555555555555555400", 0.00292969},
      // q = 137744757: 134516.3642578125 -> 134516.36425781.
      {"000000000001f2e3d49f0b92afd1bfd606c6149d8108dacfe8a30992e833b2b5", 134516.36425781},
      {"000000000001f2e3d4c5b6a79881726354453627180918273645546372819000", 134516.36328125},
      {"00000000000000120c5c7fd0a6a3a4506513270e269e0d37f2a74de452e6b439", 951883673.47265625},
      {"0000000000e8e25d0ed904759531985d5d9dc9f81818e811892f902bd23f0825", 1125.640625},
      // Above the difficulty-1 target: q = 0.
      {"03ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0.0},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0.0},
      // H = 1: q / 1024 = 2^226 - 1 exactly, nearest double 2^226.
      {"0000000000000000000000000000000000000000000000000000000000000001", std::ldexp(1.0, 226)},
      // Any length: leading zero bytes and short inputs read as numbers.
      {"000000000000000000000000000000000000000000000000000000000000000000000040"
       "00000000000000000000000000000000000000000000000000000000",
       0.06152344},
      {"01", std::ldexp(1.0, 226)},
  };
  for (const auto& c : cases) {
    Checked<double> r = AlphShareDiff(Bytes(c.hash));
    ASSERT_TRUE(r.ok()) << c.hash << ": " << r.error;
    EXPECT_EQ(r.value, c.want) << c.hash;
  }
}

TEST(AlphShareDiff, RefusesZero) {
  EXPECT_FALSE(AlphShareDiff(std::vector<uint8_t>(32, 0)).ok());
  EXPECT_FALSE(AlphShareDiff({}).ok());
}

TEST(AlphDiffToTarget2, Table) {
  struct Case {
    double diff;
    std::string want;
  } cases[] = {
      {1, "3" + std::string(56, 'f')},
      {0.5, "7" + std::string(55, 'f') + "e"},
      // c = ceil(0.1024) = 1: the full scaled numerator 2^236 - 1024.
      {0.0001, std::string(56, 'f') + "c00"},
      {1e-300, std::string(56, 'f') + "c00"},
      {1000, "10624dd2f1a9fbe76c8b4395810624dd2f1a9fbe76c8b4395810624"},
      // c = ceil(1126.4) = 1127.
      {1.1, "3a269da4af5c7364a0d2cbfb74fbaf224cc6fc236f88105adc565151f"},
      // The largest c below 2^64: 1024 * d = 2^64 - 2048.
      {std::ldexp(1.0, 54) - 2, "10000000000000800000000000040000000000002000"},
  };
  for (const auto& c : cases) {
    Checked<std::string> r = AlphDiffToTarget2(c.diff);
    ASSERT_TRUE(r.ok()) << c.diff << ": " << r.error;
    EXPECT_EQ(r.value, c.want) << c.diff;
  }
}

TEST(AlphDiffToTarget2, RefusesOutOfRange) {
  for (double d : {0.0, -0.0, -1.0, std::ldexp(1.0, 54), 1e300,
                   std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    Checked<std::string> r = AlphDiffToTarget2(d);
    EXPECT_FALSE(r.ok()) << d;
    EXPECT_TRUE(r.value.empty()) << d;
  }
  EXPECT_EQ(AlphDiffToTarget2(-1234567).error, "invalid alph difficulty -1.234567e+06");
  EXPECT_EQ(AlphDiffToTarget2(-0.00001).error, "invalid alph difficulty -1e-05");
}

// The share check compares a share difficulty with the network difficulty
// of the target that the same share target function produced; the round
// trip through both "alph" functions must not lose a whole difficulty.
TEST(AlphShareDiff, InvertsShareTarget) {
  for (double d : {1.0, 2.0, 1000.0, 65536.0, 1e9}) {
    Checked<std::string> t = AlphDiffToTarget2(d);
    ASSERT_TRUE(t.ok());
    HexDecoded b = HexDecode(std::string(64 - t.value.size(), '0') + t.value);
    ASSERT_TRUE(b.ok());
    Checked<double> back = AlphShareDiff(b.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value, d);
  }
}

}  // namespace
}  // namespace utility
