// The share-count difficulty rule: one step proposes the miner's next
// difficulty in DifficultyNext from its VarDiffOpt state. The difficulty in
// use is left alone; the next notify applies the proposal.
//
// Thread-safety: takes no lock; the caller holds the miner's TxLock. Writes
// a line to the server log and a row to the difficulty log.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/server/coin/miner_obj.h"

namespace coin {

// The steps of VarAdjustDifficulty.
inline constexpr int64_t kVarDiffRaise = 0;
inline constexpr int64_t kVarDiffLower = 1;
inline constexpr int64_t kVarDiffShareCount = 2;

// Holds DifficultyNext to the miner's [MinDiff, MaxDiff].
inline void ClampPendingDifficulty(MinerObj& miner) EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  const VarDiffOptions& opt = miner.Diff.VarDiffOpt;
  if (miner.Diff.DifficultyNext < opt.MinDiff) {
    miner.Diff.DifficultyNext = opt.MinDiff;
  } else if (miner.Diff.DifficultyNext > opt.MaxDiff) {
    miner.Diff.DifficultyNext = opt.MaxDiff;
  }
}

// One step: kVarDiffRaise and kVarDiffLower multiply or divide Difficulty
// by 2 (Level 1) or 4 (Level 2); kVarDiffShareCount scales it by the share
// sum over its target, or halves it once more for each period without any
// share. The proposal is clamped to [MinDiff, MaxDiff], the share band is
// recomputed for it and the counters are reset. Any other adjust is logged
// as an error and changes nothing. now is the caller's clock reading (the
// seconds since LastSubmitime go to the difficulty log); the caller sets
// LastCalcTime afterwards.
void VarAdjustDifficulty(MinerObj& miner, int64_t adjust,
                         std::chrono::system_clock::time_point now =
                             std::chrono::system_clock::now())
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock);

}  // namespace coin
