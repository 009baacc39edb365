// VarDiffOptions: a miner's share-count difficulty state.
//
// Value type; part of MinerObj and guarded by the miner's TxLock.
#pragma once

#include <chrono>
#include <cstdint>

namespace coin {

struct VarDiffOptions {
  double VariancePercent = 0;  // allowed relative deviation (0.3 = 30 %)
  double AdjustTime = 0;       // seconds of one share-count period
  double AdjustInterval = 0;   // aimed seconds between two shares
  double MinDiff = 0;
  double MaxDiff = 0;
  double MinShares = 0;     // (1 - VariancePercent) * TargetShares
  double MaxShares = 0;     // (1 + VariancePercent) * TargetShares
  double TargetShares = 0;  // AdjustTime / AdjustInterval * difficulty
  double SubmitShares = 0;  // difficulty sum of the shares since the last step
  double SilenceCount = 0;  // consecutive steps that found no share
  std::chrono::system_clock::time_point LastCalcTime{};
  int64_t Uptimes = 0;    // consecutive shares sooner than the interval
  int64_t Downtimes = 0;  // consecutive shares later than twice the interval
  int64_t Level = 0;      // exponent of the raise and lower steps
  std::chrono::system_clock::time_point LastSubmitTime{};
};

}  // namespace coin
