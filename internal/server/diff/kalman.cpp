/*
 * Estimates a miner's difficulty per second from its shares and turns it into a proposed
 * difficulty. Init sets the starting estimate, and Handler then corrects it share by share, so
 * Init must come first. Handler passes its result through extractAndCombine, which shortens it by
 * way of its decimal text.
 */
#include "internal/server/diff/kalman.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace diff {

// targetTime must not be 0, since it divides the starting difficulty.
KalmanFilter NewKalmanFilter(double startDiff, double targetTime) {
  KalmanFilter f;
  f.X = startDiff / targetTime;
  f.P = 1;
  f.F = 1;
  f.H = 1;
  f.Q = 0.01;
  f.R = startDiff / targetTime * 3;
  f.K = 0;
  return f;
}

void KalmanVarDiff::Init(double startDiff, double minDiff, double maxDiff, double targetTime) {
  StartDiff = startDiff;
  MinDiff = minDiff;
  MaxDiff = maxDiff;
  TargetInterval = targetTime;
  DiffEst = startDiff;
  MhsEst = startDiff / targetTime;
  Kf = NewKalmanFilter(startDiff, targetTime);
}

KalmanEstimate KalmanVarDiff::Handler(double diff, double interval) {
  // Two shares within one clock tick, a clock stepped back or a difficulty
  // of 0 give no usable rate; taking one would poison X for good.
  if (!(diff > 0) || !(interval > 0) || !std::isfinite(diff) || !std::isfinite(interval)) {
    return {0, Kf.P};
  }
  const double z = diff / interval;
  const double r = 2 * z;
  // The process noise grows with the estimate itself, since Q is multiplied by X.
  const double pp = Kf.Q * Kf.X + Kf.P;
  // With X = 8, P = 1 and a target of 4 s, a share of 32 after 2 s gives z = 16, pp = 1.08 and k =
  // 1.08 / 34.08 = 0.0317. X moves to 8.25, and the proposal of 33.01 is cut to 33.
  const double k = pp / (2 * z + pp + 1);
  const double x = Kf.X + k * (z - Kf.X);
  const double p = pp * (1 - k);
  const double est = x * TargetInterval;
  // Results stay in locals until this check, so a rejected step leaves no half-updated filter.
  if (!std::isfinite(z) || !std::isfinite(r) || !std::isfinite(k) || !std::isfinite(x) ||
      !std::isfinite(p) || !std::isfinite(est)) {
    return {0, Kf.P};
  }
  Kf.R = r;
  Kf.K = k;
  Kf.X = x;
  Kf.P = p;
  MhsEst = x;
  DiffEst = est;
  return {extractAndCombine(DiffEst), Kf.P};
}

namespace {

// A signed decimal integer, the whole text ("+04", "-02").
bool ParseExponent(std::string_view s, int& out, std::string& err) {
  // from_chars does not accept a leading plus, but to_chars writes one, as in "e+04", so the sign
  // is taken off first.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    err = "parsing \"" + std::string(s) + "\": invalid syntax";
    return false;
  }
  out = neg ? -v : v;
  return true;
}

bool ParseDecimal(std::string_view s, double& out, std::string& err) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    err = "parsing \"" + std::string(s) + "\": invalid syntax";
    return false;
  }
  return true;
}

}  // namespace

double extractAndCombine(double number) {
  // to_chars is locale-independent, unlike printf.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific, 10);
  if (ec != std::errc()) {
    std::fputs("Error: unexpected scientific notation format\n", stdout);
    return 0;
  }
  std::string_view text(buf, static_cast<size_t>(end - buf));

  size_t e = text.find('e');
  // The texts "inf" and "nan" have no exponent and end here.
  if (e == std::string_view::npos || text.find('e', e + 1) != std::string_view::npos) {
    std::fputs("Error: unexpected scientific notation format\n", stdout);
    return 0;
  }
  std::string_view coeff = text.substr(0, e);
  std::string_view exp = text.substr(e + 1);

  // Scientific notation starts with 0 only for zero itself; its digits then have no dot and parse
  // as 0.
  if (coeff.substr(0, 2) == "0.") coeff.remove_prefix(2);
  std::string mantissa;
  size_t dot = coeff.find('.');
  if (dot == std::string_view::npos) {
    mantissa = std::string(coeff) + ".0";
  } else {
    // 12345 arrives as 1.2345000000 with exponent 4; keeping "1.2" gives 12000.
    mantissa = std::string(coeff.substr(0, dot)) + ".";
    std::string_view frac = coeff.substr(dot + 1);
    mantissa += frac.empty() ? std::string_view("0") : frac.substr(0, 1);
  }

  std::string err;
  int exponent = 0;
  if (!ParseExponent(exp, exponent, err)) {
    std::printf("Error parsing exponent: %s\n", err.c_str());
    return 0;
  }
  double m = 0;
  if (!ParseDecimal(mantissa, m, err)) {
    std::printf("Error parsing decimal part: %s\n", err.c_str());
    return 0;
  }
  return std::pow(10.0, exponent) * m;
}

}  // namespace diff
