/*
 * Works out a miner's next difficulty from a raise, a lower or the shares counted in the last
 * window, then clamps it and starts a new window around the result. The current difficulty is left
 * alone; the new value waits in DifficultyNext for a notify to send it. The fields used here are
 * guarded by TxLock, which the caller must hold.
 */
#include "internal/server/coin/vardiff.h"

#include <cmath>
#include <string>

#include "internal/server/coin/difflog.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/logger.h"

namespace coin {

namespace {

// Three decimals, halves away from zero.
double RoundDiff3(double value) { return std::round(value * 1000) / 1000; }

}  // namespace

void VarAdjustDifficulty(MinerObj& miner, int64_t adjust,
                         std::chrono::system_clock::time_point now) {
  VarDiffOptions& opt = miner.Diff.VarDiffOpt;
  utility::Logger* logg = miner.Server ? miner.Server->Logg.get() : nullptr;
  const double d = miner.Diff.Difficulty;

  switch (adjust) {
    case kVarDiffRaise:
      // Stays at the current value for levels other than 1 and 2. Steps start from the current
      // difficulty, not a pending one, so two raises before a notify do not add up.
      miner.Diff.DifficultyNext = d;
      if (opt.Level == 1) {
        miner.Diff.DifficultyNext = RoundDiff3(d * 2);
      } else if (opt.Level == 2) {
        miner.Diff.DifficultyNext = RoundDiff3(d * 4);
      }
      break;
    case kVarDiffLower:
      miner.Diff.DifficultyNext = d;
      if (opt.Level == 1) {
        miner.Diff.DifficultyNext = RoundDiff3(d / 2);
      } else if (opt.Level == 2) {
        miner.Diff.DifficultyNext = RoundDiff3(d / 4);
      }
      break;
    case kVarDiffShareCount: {
      const double s = opt.SubmitShares;
      if (s > 0 && (s < opt.MinShares || s > opt.MaxShares)) {
        // Scales by the ratio of shares to target: 60 against 40 at difficulty 8 gives 12.
        miner.Diff.DifficultyNext = RoundDiff3(s / opt.TargetShares * d);
        opt.SilenceCount = 0;
      } else if (s > 0) {
        opt.SilenceCount = 0;
        // A raise or lower still waiting for the next notify wins.
        if (miner.Diff.DifficultyNext == -1) miner.Diff.DifficultyNext = d;
      } else {
        opt.SilenceCount += 1;
        // The divisor doubles with each silent window in a row: 2, 4, 8.
        miner.Diff.DifficultyNext = RoundDiff3(d / std::pow(2.0, opt.SilenceCount));
      }
      break;
    }
    default:
      if (logg) logg->Error("[server]", {{"Not support adjust ", adjust}});
      return;
  }

  // Must precede the band below, which is derived from the clamped value.
  ClampPendingDifficulty(miner);

  opt.TargetShares = opt.AdjustTime / opt.AdjustInterval * miner.Diff.DifficultyNext;
  // The variance is a fraction: 0.25 around a target of 40 gives 30 to 50.
  opt.MinShares = (1 - opt.VariancePercent) * opt.TargetShares;
  opt.MaxShares = (1 + opt.VariancePercent) * opt.TargetShares;
  opt.SubmitShares = 0;
  opt.Uptimes = 0;
  opt.Downtimes = 0;

  if (logg) {
    logg->Info("[server]", {{"DifficultyNext", miner.Diff.DifficultyNext}});
    logg->Info("[server]", {{"TargetShares", opt.TargetShares},
                            {"MinShares", opt.MinShares},
                            {"MaxShares", opt.MaxShares}});
  }

  const double since_share =
      std::chrono::duration<double>(now - miner.LastSubmitime).count();
  New_diff_into_db(miner.User, miner.Miner, std::to_string(miner.MinerIndex), d,
                   miner.Diff.DifficultyNext, 0, since_share, opt.MinShares, opt.MaxShares);
}

}  // namespace coin
