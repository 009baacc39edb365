/*
 * Checks the two-digit reduction and the Kalman step of the difficulty estimator against values
 * worked out by hand. The reduction cases go through a helper that also captures standard output,
 * because a value that is not finite is reported by printing. The filter cases begin from the same
 * Init values, feed Handler pairs of difficulty and interval, and then read both the returned
 * estimate and the filter's own fields.
 */
#include "internal/server/diff/kalman.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace diff {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// extractAndCombine with what it printed on standard output.
double Reduce(double v, std::string* out) {
  // The capture redirects the stream underneath stdio, so text still waiting in the buffer would
  // be flushed into it and counted as output of this call.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  double r = extractAndCombine(v);
  std::fflush(stdout);
  *out = testing::internal::GetCapturedStdout();
  return r;
}

TEST(ExtractAndCombine, KeepsTwoSignificantDigitsCutOff) {
  struct Case {
    double in;
    double want;
  };
  // Digits are cut, not rounded: 99.99 gives 99. The value 20000 - 1e-7 is 19999.9999999, twelve
  // digits, so rounding to eleven carries it to 20000 before the cut; 19999.99 fits in eleven and
  // is cut to 19000.
  const std::vector<Case> cases = {
      {12345, 12000},
      {19999, 19000},
      {0.0123456, 0.012},
      {-12345, -12000},
      {0, 0},
      {1024, 1000},
      {1000, 1000},
      {99.99, 99},
      {7, 7},
      {2.5e-7, 2.5e-7},
      {20000 - 1e-7, 20000},  // the eleven-digit rounding carries first
      {19999.99, 19000},
      {1.7976931348623157e308, 1.7e308},
      {4.9e-324, 0},  // 10^-324 is below the smallest double
  };
  for (const Case& c : cases) {
    std::string out;
    double got = Reduce(c.in, &out);
    EXPECT_DOUBLE_EQ(got, c.want) << "in " << c.in;
    EXPECT_EQ(out, "") << "in " << c.in;
  }
}

TEST(ExtractAndCombine, NotFiniteReportsFormatAndGivesZero) {
  for (double v : {kNaN, kInf, -kInf}) {
    std::string out;
    EXPECT_EQ(Reduce(v, &out), 0) << v;
    EXPECT_EQ(out, "Error: unexpected scientific notation format\n") << v;
  }
}

TEST(KalmanVarDiff, InitSetsFilterAndEstimates) {
  KalmanVarDiff k;
  k.Init(1024, 1, 65536, 10);
  EXPECT_EQ(k.StartDiff, 1024);
  EXPECT_EQ(k.MinDiff, 1);
  EXPECT_EQ(k.MaxDiff, 65536);
  EXPECT_EQ(k.TargetInterval, 10);
  // The starting rate is StartDiff / TargetInterval = 1024 / 10.
  EXPECT_EQ(k.MhsEst, 102.4);
  EXPECT_EQ(k.DiffEst, 1024);
  EXPECT_EQ(k.Kf.X, 102.4);
  EXPECT_EQ(k.Kf.P, 1);
  EXPECT_EQ(k.Kf.F, 1);
  EXPECT_EQ(k.Kf.H, 1);
  EXPECT_EQ(k.Kf.Q, 0.01);
  EXPECT_EQ(k.Kf.R, 102.4 * 3);
  EXPECT_EQ(k.Kf.K, 0);
}

TEST(KalmanVarDiff, StepAtTargetRateKeepsEstimate) {
  KalmanVarDiff k;
  k.Init(1024, 1, 65536, 10);
  KalmanEstimate e = k.Handler(1024, 10);
  // The measured rate 1024 / 10 equals X, so the correction is zero and X stays, while P and K
  // still move. The gain is 2.024 / (204.8 + 2.024 + 1), about 0.0097.
  const double z = 102.4;
  const double pp = 0.01 * 102.4 + 1;
  const double gain = pp / (2 * z + pp + 1);
  EXPECT_DOUBLE_EQ(pp, 2.024);
  EXPECT_EQ(k.Kf.K, gain);
  EXPECT_DOUBLE_EQ(k.Kf.K, 2.024 / 207.824);
  EXPECT_EQ(k.Kf.R, 2 * z);
  EXPECT_DOUBLE_EQ(k.Kf.X, 102.4);
  EXPECT_EQ(k.Kf.P, pp * (1 - gain));
  EXPECT_EQ(e.P, k.Kf.P);
  EXPECT_EQ(k.MhsEst, k.Kf.X);
  EXPECT_DOUBLE_EQ(k.DiffEst, 1024);
  // Just the returned value is cut to two digits; DiffEst keeps the full 1024.
  EXPECT_EQ(e.Diff, 1000);
}

TEST(KalmanVarDiff, TracksAFasterMiner) {
  // Shares at the start difficulty twice as often as aimed: the proposal
  // climbs towards twice the difficulty and never overshoots it.
  KalmanVarDiff k;
  k.Init(1024, 1, 65536, 10);
  double last = 0;
  for (int i = 0; i < 2000; i++) {
    KalmanEstimate e = k.Handler(1024, 5);
    ASSERT_GE(e.Diff, last);
    // The measured rate is 1024 / 5 = 204.8, which at the target interval of 10 means 2048. The
    // small factor leaves room for rounding error.
    ASSERT_LE(k.DiffEst, 2048 * (1 + 1e-12));
    last = e.Diff;
  }
  EXPECT_EQ(last, 2000);
}

bool SameState(const KalmanVarDiff& a, const KalmanVarDiff& b) {
  // Comparing bytes also notices 0.0 turning into -0.0. It works only while the struct has no
  // padding, whose bytes a copy need not preserve.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(KalmanVarDiff, UnusableMeasurementLeavesStateAlone) {
  struct Case {
    double diff;
    double interval;
  };
  // In the last two cases both inputs are finite and positive, but their quotient overflows to
  // infinity.
  const std::vector<Case> cases = {
      {1024, 0},     {1024, -0.0},  {1024, -5},  {1024, kNaN}, {1024, kInf},
      {0, 10},       {-1024, 10},   {kNaN, 10},  {kInf, 10},   {1e308, 1e-308},
      {1e300, 4.9e-324},
  };
  for (const Case& c : cases) {
    KalmanVarDiff k;
    k.Init(1024, 1, 65536, 10);
    (void)k.Handler(1024, 7);  // one step first: only the state it leaves matters
    const KalmanVarDiff before = k;
    KalmanEstimate e = k.Handler(c.diff, c.interval);
    EXPECT_EQ(e.Diff, 0) << c.diff << " / " << c.interval;
    EXPECT_EQ(e.P, before.Kf.P) << c.diff << " / " << c.interval;
    EXPECT_TRUE(SameState(k, before)) << c.diff << " / " << c.interval;
    // The next good share is taken as if nothing had happened.
    KalmanVarDiff ref = before;
    EXPECT_EQ(k.Handler(1024, 10).Diff, ref.Handler(1024, 10).Diff);
  }
}

TEST(KalmanVarDiff, ExtremeSharesKeepFilterFinite) {
  // The rates d / t run from 1e-308 to 1e308. Twice 1e308 is beyond the largest double, so a plain
  // 2 * z for R would already be infinite.
  const std::vector<std::pair<double, double>> steps = {
      {1e300, 1e-6}, {1e-300, 1e6},  {1e308, 1},     {1, 1e308},    {1e-320, 1e-320},
      {5e307, 0.5},  {1e-10, 1e-10}, {1e200, 1e-100}, {1024, 1e-9}, {1024, 1e9},
  };
  KalmanVarDiff k;
  k.Init(1024, 1, 65536, 10);
  for (int round = 0; round < 50; round++) {
    for (auto [d, t] : steps) {
      KalmanEstimate e = k.Handler(d, t);
      ASSERT_TRUE(std::isfinite(e.Diff) && std::isfinite(e.P)) << d << " / " << t;
      for (double v : {k.Kf.X, k.Kf.P, k.Kf.K, k.Kf.R, k.MhsEst, k.DiffEst}) {
        ASSERT_TRUE(std::isfinite(v)) << d << " / " << t;
      }
      ASSERT_GE(k.Kf.X, 0);
      ASSERT_GE(k.Kf.P, 0);
    }
  }
  // Ordinary shares still move the estimate.
  for (int i = 0; i < 5000; i++) (void)k.Handler(1024, 10);  // only the state matters
  EXPECT_EQ(k.Handler(1024, 10).Diff, 1000);
}

}  // namespace
}  // namespace diff
