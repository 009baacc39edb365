// KalmanVarDiff: a miner's one-dimensional Kalman difficulty estimator.
// The filter tracks X, the miner's difficulty per second: one share at
// difficulty D after t seconds is the measurement D / t, and the proposed
// difficulty is X times the target share interval.
//
// Value type; part of MinerObj and guarded by the miner's TxLock. No
// function here takes a lock or does I/O (extractAndCombine excepted: it
// prints its format errors on standard output).
#pragma once

namespace diff {

struct KalmanFilter {
  double X = 0;  // state estimate, difficulty per second
  double P = 0;  // error variance
  double F = 0;  // state transition factor (the step does not use it)
  double H = 0;  // measurement factor (the step does not use it)
  double Q = 0;  // process noise factor
  double R = 0;  // measurement noise; written by the step, never read
  double K = 0;  // last gain
};

// A filter for a miner starting at startDiff with one share aimed at every
// targetTime seconds.
[[nodiscard]] KalmanFilter NewKalmanFilter(double startDiff, double targetTime);

// What one step answers: the proposed difficulty, reduced to two
// significant digits (0: no proposal), and the filter's error variance.
struct KalmanEstimate {
  double Diff = 0;
  double P = 0;
};

struct KalmanVarDiff {
  KalmanFilter Kf;  // the estimator's own filter, made by Init
  double StartDiff = 0;
  double MinDiff = 0;         // kept for the owner; the step does not clamp
  double MaxDiff = 0;         // kept for the owner; the step does not clamp
  double TargetInterval = 0;  // aimed seconds between shares
  double MhsEst = 0;          // last estimate of X
  double DiffEst = 0;         // last proposal before digit reduction

  // Resets the estimator and makes a new filter.
  void Init(double startDiff, double minDiff, double maxDiff, double targetTime);

  // One step with a share of difficulty diff that came interval seconds
  // after the previous one. A measurement the filter cannot take (diff or
  // interval not a positive finite number, or a step whose result would
  // not be finite) leaves the whole state unchanged and answers Diff 0,
  // which every caller ignores; so the filter never turns into NaN or an
  // infinity for the rest of the connection.
  [[nodiscard]] KalmanEstimate Handler(double diff, double interval);
};

// Keeps the first two significant digits of number, cut off rather than
// rounded, after a first rounding to eleven significant digits: 12345 ->
// 12000, 0.0123456 -> 0.012, 19999.9999999 -> 20000. Not-a-number and the
// infinities print "Error: unexpected scientific notation format" on
// standard output and give 0.
[[nodiscard]] double extractAndCombine(double number);

}  // namespace diff
