#include "internal/server/share/share_check.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "internal/server/coin/config.h"
#include "internal/server/coin/difflog.h"
#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/pool_blk_msg.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/coin/vardiff.h"
#include "internal/server/dbif/producers.h"
#include "internal/stratum/errors.h"
#include "internal/stratum/messages.h"
#include "internal/stratum/send.h"
#include "internal/utility/bigint.h"
#include "internal/utility/hex.h"
#include "internal/utility/logger.h"
#include "internal/utility/reverse.h"

namespace share {
namespace {

using Clock = coin::MinerObj::Clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Hex of a number without leading zero bytes ("" for 0).
std::string TrimmedHex(const utility::BigInt& v) { return utility::HexEncode(v.ToBytesBE()); }

std::string UserText(coin::MinerObj& miner) {
  std::lock_guard<std::mutex> lk(miner.TxLock);
  return miner.User + "." + miner.Miner;
}

double CurrentDifficulty(coin::MinerObj& miner) {
  std::lock_guard<std::mutex> lk(miner.TxLock);
  return miner.Difficulty;
}

void Refuse(coin::MinerObj& miner, double id, int64_t code, std::string_view why,
            utility::Logger* log) {
  std::string user = UserText(miner);
  if (log) log->Error("[server]", {{"share refused", why}, {"user", user}});
  {
    std::lock_guard<std::mutex> lk(miner.TxLock);
    miner.ErrOthers += 1;
  }
  stratum::Handle_exception(miner, id, code);
}

void RejectDuplicate(coin::MinerObj& miner, double id) {
  stratum::Handle_exception(miner, id, stratum::ErrDuplicateShare);
  std::lock_guard<std::mutex> lk(miner.TxLock);
  miner.ErrDuplicates += 1;
}

}  // namespace

bool CheckAuthorized(coin::MinerObj& miner, double id) {
  {
    std::lock_guard<std::mutex> lk(miner.TxLock);
    if (miner.Authorized) return true;
    miner.ErrOthers += 1;
  }
  stratum::Handle_exception(miner, id, stratum::ErrUnauthorizedWorker);
  stratum::Send_reconnect_msg(miner);
  return false;
}

bool CheckJob(coin::MinerObj& miner, double id, const JobView* job, std::string_view nonce,
              utility::Logger* log) {
  auto reject = [&](int64_t code, int64_t coin::MinerObj::*counter) {
    stratum::Handle_exception(miner, id, code);
    std::lock_guard<std::mutex> lk(miner.TxLock);
    miner.*counter += 1;
  };
  if (job == nullptr) {
    reject(stratum::ErrJobNotFound, &coin::MinerObj::ErrStaleds);
    return false;
  }
  uint32_t cur;
  {
    std::lock_guard<std::mutex> lk(miner.TxLock);
    cur = miner.CurHeight;
  }
  uint32_t bound = cur - 1u;  // wraps to 4294967295 at 0
  if (job->Height < bound) {
    reject(stratum::ErrJobStaled, &coin::MinerObj::ErrStaleds);
    return false;
  }
  if (nonce == miner.LastNonce && job->Header == miner.LastHeader) {
    RejectDuplicate(miner, id);
    return false;
  }
  miner.LastHeader.assign(job->Header);
  miner.LastNonce.assign(nonce);
  if (log) log->Debug("[server]", {{"height", job->Height}, {"target", job->Target}});
  return true;
}

void RefuseIllegal(coin::MinerObj& miner, double id, std::string_view why, utility::Logger* log) {
  Refuse(miner, id, stratum::ErrIllegalParams, why, log);
}

bool CheckWholeBytes(coin::MinerObj& miner, double id,
                     std::initializer_list<std::string_view> texts, utility::Logger* log) {
  for (std::string_view t : texts) {
    if (t.size() % 2 != 0) {
      RefuseIllegal(miner, id, "odd number of hex digits", log);
      return false;
    }
  }
  return true;
}

void RefuseUnusableJob(coin::MinerObj& miner, double id, std::string_view why,
                       utility::Logger* log) {
  Refuse(miner, id, stratum::ErrOtherUnknown, why, log);
}

coin::SubmitResult Settle(coin::MinerObj& miner, const HashedShare& s, const CoinRules& rules,
                          utility::Logger* log) {
  coin::ServerContext& server = *miner.Server;
  const std::string hash_hex = utility::HexEncode(s.H);
  if (log) {
    log->Debug("[server]", {{"hash in", s.HashIn}});
    log->Debug("[server]", {{"calc_hash", hash_hex}});
  }
  // The same work is credited once: heights move on about every block, so
  // the hashes of two of them bound what is kept.
  const uint32_t current = static_cast<uint32_t>(server.NetHight.load());
  if (server.AcceptedHashes.Contains(current, s.Job.Height, s.H)) {
    RejectDuplicate(miner, s.Id);
    return {};
  }
  utility::BigInt S = utility::BigInt::FromBytesBE(s.H);

  // A zero hash (the only input the difficulty functions refuse here)
  // meets every target.
  utility::Checked<double> ds_checked = rules.Diff(s.H);
  const double d_s = ds_checked.ok() ? ds_checked.value : std::numeric_limits<double>::infinity();
  if (log) {
    std::string user = UserText(miner);
    log->Warn("[server]",
              {{"user", user}, {"target diff", CurrentDifficulty(miner)}, {"submit diff", d_s}});
  }

  if (s.Job.JobDifficulty > d_s) {
    {
      std::lock_guard<std::mutex> lk(miner.TxLock);
      miner.ErrLowDiffs += 1;
    }
    stratum::Handle_exception(miner, s.Id, stratum::ErrLowDifficultyShare);
    return {};
  }

  if (!s.T) {
    RefuseUnusableJob(miner, s.Id, s.TargetError, log);
    return {};
  }
  const std::vector<uint8_t>& T = *s.T;
  utility::Checked<double> dn_checked = rules.Diff(utility::Reverse(T));
  if (!dn_checked.ok()) {
    RefuseUnusableJob(miner, s.Id, "network target: " + dn_checked.error, log);
    return {};
  }
  const double d_n = dn_checked.value;
  utility::BigInt N = utility::BigInt::FromBytesBE(T);
  // Another connection may have sent the same work since the test above.
  if (!server.AcceptedHashes.Insert(current, s.Job.Height, s.H)) {
    RejectDuplicate(miner, s.Id);
    return {};
  }

  // Captured for the share row.
  double miner_diff;
  double pool_diff = server.RefDifficulty;
  {
    std::lock_guard<std::mutex> lk(miner.TxLock);
    miner_diff = miner.Difficulty;
  }
  if (log) {
    log->Info("[server]",
              {{"calc_diff", d_s}, {"miner.Difficulty", miner_diff}, {"server_diff", d_n}});
    if (log->Enabled(utility::LogLevel::Debug)) {
      int cmp = N < S ? -1 : (N == S ? 0 : 1);
      std::string st = TrimmedHex(S), nt = TrimmedHex(N), mt = TrimmedHex(miner.ServerTarget);
      log->Debug("[server]",
                 {{"submit_target", st}, {"network_target", nt}, {"target", mt}, {"cmp", cmp}});
    }
  }

  const bool candidate = d_s >= d_n || N >= S;
  int64_t subidx = -1;
  if (candidate) {
    subidx = server.SubIdx.fetch_add(1) + 1;
    if (rules.Publish) rules.Publish(hash_hex, subidx);
    std::lock_guard<std::mutex> lk(miner.TxLock);
    miner.SubmitIndex += 1;
    miner.Submits += 1;
  }

  std::string line, err;
  if (!stratum::Marshal(stratum::Submit_ack{true, s.Id, {}}, line, &err)) {
    if (log) log->Error("[server]", {{"Marshal", err}});
    server.AcceptedHashes.Erase(s.Job.Height, s.H);
    {
      std::lock_guard<std::mutex> lk(miner.TxLock);
      miner.ErrOthers += 1;
    }
    stratum::Handle_exception(miner, s.Id, stratum::ErrOtherUnknown);
    return {};
  }
  line.push_back('\n');

  const coin::DiffConfig* cfg = server.Config ? &server.Config->Diff : nullptr;
  const bool kalman = cfg && cfg->Filter == "kalman";
  const double interval = cfg ? cfg->DiffAdjustInterval : 0;
  double accepts, rejects;
  {
    std::lock_guard<std::mutex> lk(miner.TxLock);
    stratum::Conn_tx(miner.Conn.get(), line);  // a failed write closes the connection
    if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(line);
    if (log) log->Debug("[server]", {{"tx", line}});
    miner.Status = "online";
    miner.Accepts += miner.Difficulty;
    miner.M5Accepts += miner.Difficulty;
    miner.VarDiffOpt.SubmitShares += miner.Difficulty;

    const Clock::time_point now = Clock::now();
    const double since_last = Seconds(miner.LastSubmitime, now);
    if (kalman) {
      diff::KalmanEstimate est = miner.DiffHandler.Handler(miner.Difficulty, since_last);
      // ratio > 0 fails for a zero difficulty's NaN and for no estimate.
      double ratio = miner.Difficulty > 0 ? est.Diff / miner.Difficulty : 0;
      if (ratio > 0 && (Seconds(miner.StartSubmitTime, now) <= 180 || ratio >= 2 || ratio <= 0.5)) {
        miner.DifficultyNext = est.Diff;
      }
      if (miner.DifficultyNext > 0) {
        if (miner.DifficultyNext < miner.VarDiffOpt.MinDiff) {
          miner.DifficultyNext = miner.VarDiffOpt.MinDiff;
        } else if (miner.DifficultyNext > miner.VarDiffOpt.MaxDiff) {
          miner.DifficultyNext = miner.VarDiffOpt.MaxDiff;
        }
      }
      if (cfg && cfg->Dbg) {
        coin::New_diff_into_db(miner.User, miner.Miner, std::to_string(miner.MinerIndex),
                               miner.Difficulty, est.Diff, est.P, since_last,
                               miner.Difficulty * since_last, interval * est.Diff);
      }
    } else {
      if (interval > since_last) {
        miner.VarDiffOpt.Uptimes += 1;
        if (miner.VarDiffOpt.Uptimes >= 6) {
          coin::VarAdjustDifficulty(miner, coin::kVarDiffRaise, now);
          miner.VarDiffOpt.LastCalcTime = now;
        }
      } else {
        miner.VarDiffOpt.Uptimes = 0;
      }
      if (since_last > 2 * interval) {
        miner.VarDiffOpt.Downtimes += 1;
        if (miner.VarDiffOpt.Downtimes >= 6) {
          coin::VarAdjustDifficulty(miner, coin::kVarDiffLower, now);
          miner.VarDiffOpt.LastCalcTime = now;
        }
      } else {
        miner.VarDiffOpt.Downtimes = 0;
      }
    }
    miner.LastSubmitime = now;
    miner.VarDiffOpt.LastSubmitTime = now;

    double t = Seconds(miner.StartSubmitTime, now);
    if (t < 1) t = 1;
    miner.AverageHashrate = miner.Accepts * kHashesPerShare / t / 1000000;
    double t5 = Seconds(miner.M5SubmitTime, now);
    if (t5 >= 300) {
      miner.M5SubmitTime = now;
      miner.M5Hashrate = kHashesPerShare * miner.M5Accepts / t5 / 1000000;
      if (log) {
        log->Info("[server]", {{"Accepts", miner.Accepts},
                               {"M5Accepts", miner.M5Accepts},
                               {"M5Hashrate(MH/S)", miner.M5Hashrate}});
      }
      miner.M5Accepts = 0;
    }
    if (log) {
      log->Warn("[server]",
                {{"M5Accepts", miner.M5Accepts}, {"M5Hashrate(MH/S)", miner.M5Hashrate}});
    }
    if (!kalman && Seconds(miner.VarDiffOpt.LastCalcTime, now) >= miner.VarDiffOpt.AdjustTime) {
      coin::VarAdjustDifficulty(miner, coin::kVarDiffShareCount, now);
      miner.VarDiffOpt.LastCalcTime = now;
    }
    accepts = miner.Accepts;
    rejects = miner.Rejects;
  }

  if (candidate) {
    coin::PoolBlkMsg blk;
    blk.Height = s.Job.Height;
    blk.Hash = hash_hex;
    blk.Pow = hash_hex;
    blk.Net_target = TrimmedHex(N);
    if (rules.PadNetTarget && blk.Net_target.size() < 64) {
      blk.Net_target.insert(0, 64 - blk.Net_target.size(), '0');
    }
    blk.Submit = "y";
    blk.Success = false;
    blk.Accepts = accepts;
    blk.Rejects = rejects;
    blk.Reward = 0;
    blk.Fee = 0;
    blk.Nonce = std::string(s.Nonce);
    blk.SubIdx = subidx;
    dbif::NotifyPoolBlkStatsDb2(server, blk);
  }
  dbif::NotifyBlkDetailDb(miner, s.Job.Height, hash_hex, false, miner_diff, pool_diff, s.Nonce,
                          subidx);
  return {true, candidate, true};
}

}  // namespace share
