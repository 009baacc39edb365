/*
 * Turns a pong after a long silence into a new pending difficulty, on one of two paths chosen by
 * the configured filter. The Kalman path feeds the current difficulty and the length of the
 * silence to the miner's filter as one measurement; the other path hands over to the share-count
 * rule. Both end by moving LastSubmitTime, so the next pong measures its silence from here.
 */
#include "internal/server/difficulty_adjust.h"

#include <chrono>
#include <string>

#include "internal/server/coin/config.h"
#include "internal/server/coin/difflog.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/coin/vardiff.h"

namespace server {

void Miner_difficulty_adjust(coin::MinerObj& miner) {
  Miner_difficulty_adjust(miner, std::chrono::system_clock::now());
}

void Miner_difficulty_adjust(coin::MinerObj& miner, std::chrono::system_clock::time_point now) {
  utility::MutexLock lock(&miner.TxLock);
  if (miner.User.empty() || miner.Miner.empty()) return;

  coin::VarDiffOptions& opt = miner.Diff.VarDiffOpt;
  const double t = std::chrono::duration<double>(now - opt.LastSubmitTime).count();
  // Negated so that a NaN limit returns as well; a silence of exactly ten intervals is not enough.
  if (!(t > 10 * opt.AdjustInterval)) return;

  static const coin::DiffConfig kNoConfig;
  const coin::DiffConfig& cfg =
      miner.Server && miner.Server->Config ? miner.Server->Config->Diff : kNoConfig;

  if (cfg.Filter == "kalman") {
    const diff::KalmanEstimate e = miner.Diff.DiffHandler.Handler(miner.Diff.Difficulty, t);
    const double ratio = e.Diff / miner.Diff.Difficulty;
    if (ratio > 0) {
      // While the accounting is young every estimate is taken; later only
      // one that at least doubles or halves the difficulty.
      if (now - miner.StartSubmitTime <= std::chrono::seconds(180) || ratio >= 2 ||
          ratio <= 0.5) {
        miner.Diff.DifficultyNext = e.Diff;
      }
    }
    // Also reached when the estimate was not taken, so an older pending value is brought into
    // range too.
    if (miner.Diff.DifficultyNext > 0) coin::ClampPendingDifficulty(miner);
    if (cfg.Dbg) {
      coin::New_diff_into_db(miner.User, miner.Miner, std::to_string(miner.MinerIndex),
                             miner.Diff.Difficulty, e.Diff, e.P, t, miner.Diff.Difficulty * t,
                             cfg.DiffAdjustInterval * e.Diff);
    }
  } else {
    // From the first silence on, raise and lower steps go by factor 4.
    opt.Level = 2;
    coin::VarAdjustDifficulty(miner, coin::kVarDiffLower, now);
    opt.LastCalcTime = now;
  }
  opt.LastSubmitTime = now;
}

}  // namespace server
