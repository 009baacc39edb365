#include "internal/server/share/share_check.h"

#include <chrono>
#include <limits>
#include <optional>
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
  utility::MutexLock lk(&miner.TxLock);
  return miner.User + "." + miner.Miner;
}

double CurrentDifficulty(coin::MinerObj& miner) {
  utility::MutexLock lk(&miner.TxLock);
  return miner.Diff.Difficulty;
}

void Refuse(coin::MinerObj& miner, double id, int64_t code, std::string_view why,
            utility::Logger* log) {
  std::string user = UserText(miner);
  if (log) log->Error("[server]", {{"share refused", why}, {"user", user}});
  {
    utility::MutexLock lk(&miner.TxLock);
    miner.Errors.ErrOthers += 1;
  }
  stratum::Handle_exception(miner, id, code);
}

void RejectDuplicate(coin::MinerObj& miner, double id) {
  stratum::Handle_exception(miner, id, stratum::ErrDuplicateShare);
  utility::MutexLock lk(&miner.TxLock);
  miner.Errors.ErrDuplicates += 1;
}

}  // namespace

bool CheckAuthorized(coin::MinerObj& miner, double id) {
  {
    utility::MutexLock lk(&miner.TxLock);
    if (miner.Authorized) return true;
    miner.Errors.ErrOthers += 1;
  }
  stratum::Handle_exception(miner, id, stratum::ErrUnauthorizedWorker);
  (void)stratum::Send_reconnect_msg(miner);  // the refusal stands either way
  return false;
}

bool CheckJob(coin::MinerObj& miner, double id, const JobView* job, std::string_view nonce,
              utility::Logger* log) {
  auto reject = [&](int64_t code, int64_t coin::ErrorCounters::*counter) {
    stratum::Handle_exception(miner, id, code);
    utility::MutexLock lk(&miner.TxLock);
    miner.Errors.*counter += 1;
  };
  if (job == nullptr) {
    reject(stratum::ErrJobNotFound, &coin::ErrorCounters::ErrStaleds);
    return false;
  }
  uint32_t cur;
  {
    utility::MutexLock lk(&miner.TxLock);
    cur = miner.JobState.CurHeight;
  }
  uint32_t bound = cur - 1u;  // wraps to 4294967295 at 0
  if (job->Height < bound) {
    reject(stratum::ErrJobStaled, &coin::ErrorCounters::ErrStaleds);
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

void RefuseUnusableJob(coin::MinerObj& miner, double id, std::string_view why,
                       utility::Logger* log) {
  Refuse(miner, id, stratum::ErrOtherUnknown, why, log);
}

namespace {

// Block-candidate number of the row of a share that is no candidate.
constexpr int64_t kNotACandidate = -1;
// Consecutive quick (or slow) shares after which the share-count rule
// raises (or lowers) the difficulty.
constexpr int64_t kShareRunForStep = 6;
// A share is slow when it comes more than this many adjust intervals after
// the one before it (and quick when it comes sooner than one).
constexpr double kSlowShareIntervals = 2;
// While a miner's accounting is younger than this, every positive Kalman
// estimate is taken; later only one that moves the difficulty by at least
// kKalmanJump (up or down).
constexpr double kKalmanOpenSeconds = 180;
constexpr double kKalmanJump = 2;
// The short hashrate window.
constexpr double kShortWindowSeconds = 300;
// The average hashrate is never taken over less than this.
constexpr double kMinHashrateSeconds = 1;
constexpr double kHashesPerMegahash = 1000000;

double Megahashes(double accepted, double seconds) {
  return accepted * kHashesPerShare / seconds / kHashesPerMegahash;
}

void LogHash(const HashedShare& s, const std::string& hash_hex, utility::Logger* log) {
  if (!log) return;
  log->Debug("[server]", {{"hash in", s.HashIn}});
  log->Debug("[server]", {{"calc_hash", hash_hex}});
}

// Difficulty test: the share's difficulty, or nothing after the reply 23.
std::optional<double> DifficultyTest(coin::MinerObj& miner, const HashedShare& s,
                                     const CoinRules& rules, utility::Logger* log) {
  // A zero hash (the only input the difficulty functions refuse here)
  // meets every target.
  utility::Checked<double> checked = rules.Diff(s.H);
  const double d_s = checked.ok() ? checked.value : std::numeric_limits<double>::infinity();
  if (log) {
    std::string user = UserText(miner);
    log->Warn("[server]",
              {{"user", user}, {"target diff", CurrentDifficulty(miner)}, {"submit diff", d_s}});
  }
  if (s.Job.JobDifficulty > d_s) {
    {
      utility::MutexLock lk(&miner.TxLock);
      miner.Errors.ErrLowDiffs += 1;
    }
    stratum::Handle_exception(miner, s.Id, stratum::ErrLowDifficultyShare);
    return std::nullopt;
  }
  return d_s;
}

struct NetworkTarget {
  utility::BigInt N;  // the target bytes read big-endian
  double d_n = 0;     // the network difficulty
};

// The job's network target, or nothing after the reply 20.
std::optional<NetworkTarget> ReadNetworkTarget(coin::MinerObj& miner, const HashedShare& s,
                                               const CoinRules& rules, utility::Logger* log) {
  if (!s.T) {
    RefuseUnusableJob(miner, s.Id, s.TargetError, log);
    return std::nullopt;
  }
  utility::Checked<double> d_n = rules.Diff(utility::Reverse(*s.T));
  if (!d_n.ok()) {
    RefuseUnusableJob(miner, s.Id, "network target: " + d_n.error, log);
    return std::nullopt;
  }
  return NetworkTarget{utility::BigInt::FromBytesBE(*s.T), d_n.value};
}

// The difficulties the share row carries, as they stood before the
// acknowledgement.
struct RowDifficulties {
  double miner = 0;
  double pool = 0;
};

RowDifficulties CaptureRowDifficulties(coin::MinerObj& miner) {
  RowDifficulties d;
  d.pool = miner.Server->RefDifficulty;
  utility::MutexLock lk(&miner.TxLock);
  d.miner = miner.Diff.Difficulty;
  return d;
}

void LogTargets(coin::MinerObj& miner, double d_s, const NetworkTarget& net,
                const utility::BigInt& S, double miner_diff, utility::Logger* log) {
  if (!log) return;
  log->Info("[server]",
            {{"calc_diff", d_s}, {"miner.Difficulty", miner_diff}, {"server_diff", net.d_n}});
  if (!log->Enabled(utility::LogLevel::Debug)) return;
  const utility::BigInt& N = net.N;
  int cmp = N < S ? -1 : (N == S ? 0 : 1);
  std::string st = TrimmedHex(S), nt = TrimmedHex(N), mt = TrimmedHex(miner.ServerTarget);
  log->Debug("[server]",
             {{"submit_target", st}, {"network_target", nt}, {"target", mt}, {"cmp", cmp}});
}

// Block-candidate test: the share reaches the network's difficulty, or
// the network target read big-endian is not below the hash read so.
bool IsBlockCandidate(double d_s, const NetworkTarget& net, const utility::BigInt& S) {
  return d_s >= net.d_n || net.N >= S;
}

// Publishes a candidate under the next server-wide number and counts it
// for the miner afterwards. Returns the number.
int64_t Publish(coin::MinerObj& miner, const CoinRules& rules, const std::string& hash_hex) {
  const int64_t subidx = miner.Server->SubIdx.fetch_add(1) + 1;
  if (rules.Publish) rules.Publish(hash_hex, subidx);
  utility::MutexLock lk(&miner.TxLock);
  miner.SubmitIndex += 1;
  miner.Submits += 1;
  return subidx;
}

// The acknowledgement line, newline included, or nothing after the reply
// 20 when it cannot be encoded; the share's hash is then no longer counted
// as accepted.
std::optional<std::string> AckLine(coin::MinerObj& miner, const HashedShare& s,
                                   utility::Logger* log) {
  const double id = s.Id;
  std::string line, err;
  if (!stratum::Marshal(stratum::Submit_ack{true, id, {}}, line, &err)) {
    if (log) log->Error("[server]", {{"Marshal", err}});
    miner.Server->AcceptedHashes.Erase(s.Job.Height, s.H);
    {
      utility::MutexLock lk(&miner.TxLock);
      miner.Errors.ErrOthers += 1;
    }
    stratum::Handle_exception(miner, id, stratum::ErrOtherUnknown);
    return std::nullopt;
  }
  line.push_back('\n');
  return line;
}

// A failed write closes the connection; the share counts all the same.
void SendAck(coin::MinerObj& miner, const std::string& line, utility::Logger* log)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  (void)stratum::SendLine(miner, line);
  if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(line);
  if (log) log->Debug("[server]", {{"tx", line}});
}

// Counts the miner's current difficulty, not the one the hash reached.
void CountAccepted(coin::MinerObj& miner) EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  miner.Status = "online";
  miner.Accepts += miner.Diff.Difficulty;
  miner.M5Accepts += miner.Diff.Difficulty;
  miner.Diff.VarDiffOpt.SubmitShares += miner.Diff.Difficulty;
}

// The difficulty rule of the server's configuration.
struct DiffRule {
  const coin::DiffConfig* cfg = nullptr;
  bool kalman = false;
  double interval = 0;  // seconds a share should take
};

DiffRule RuleOf(const coin::ServerContext& server) {
  DiffRule r;
  r.cfg = server.Config ? &server.Config->Diff : nullptr;
  r.kalman = r.cfg && r.cfg->Filter == "kalman";
  r.interval = r.cfg ? r.cfg->DiffAdjustInterval : 0;
  return r;
}

void StepVarDiff(coin::MinerObj& miner, int64_t adjust, Clock::time_point now)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  coin::VarAdjustDifficulty(miner, adjust, now);
  miner.Diff.VarDiffOpt.LastCalcTime = now;
}

bool TakesKalmanEstimate(const coin::MinerObj& miner, double estimate, Clock::time_point now)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  // ratio > 0 fails for a zero difficulty's NaN and for no estimate.
  double ratio = miner.Diff.Difficulty > 0 ? estimate / miner.Diff.Difficulty : 0;
  return ratio > 0 && (Seconds(miner.StartSubmitTime, now) <= kKalmanOpenSeconds ||
                       ratio >= kKalmanJump || ratio <= 1 / kKalmanJump);
}

void KalmanStep(coin::MinerObj& miner, const DiffRule& rule, double since_last,
                Clock::time_point now)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  diff::KalmanEstimate est = miner.Diff.DiffHandler.Handler(miner.Diff.Difficulty, since_last);
  if (TakesKalmanEstimate(miner, est.Diff, now)) miner.Diff.DifficultyNext = est.Diff;
  // A proposal still pending from earlier is held to the bounds too.
  if (miner.Diff.DifficultyNext > 0) coin::ClampPendingDifficulty(miner);
  if (rule.cfg && rule.cfg->Dbg) {
    coin::New_diff_into_db(miner.User, miner.Miner, std::to_string(miner.MinerIndex),
                           miner.Diff.Difficulty, est.Diff, est.P, since_last,
                           miner.Diff.Difficulty * since_last, rule.interval * est.Diff);
  }
}

void ShareCountStep(coin::MinerObj& miner, const DiffRule& rule, double since_last,
                    Clock::time_point now)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  coin::VarDiffOptions& opt = miner.Diff.VarDiffOpt;
  if (rule.interval > since_last) {
    opt.Uptimes += 1;
    if (opt.Uptimes >= kShareRunForStep) StepVarDiff(miner, coin::kVarDiffRaise, now);
  } else {
    opt.Uptimes = 0;
  }
  if (since_last > kSlowShareIntervals * rule.interval) {
    opt.Downtimes += 1;
    if (opt.Downtimes >= kShareRunForStep) StepVarDiff(miner, coin::kVarDiffLower, now);
  } else {
    opt.Downtimes = 0;
  }
}

void UpdateHashrates(coin::MinerObj& miner, Clock::time_point now, utility::Logger* log)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  double t = Seconds(miner.StartSubmitTime, now);
  if (t < kMinHashrateSeconds) t = kMinHashrateSeconds;
  miner.AverageHashrate = Megahashes(miner.Accepts, t);
  const double t5 = Seconds(miner.M5SubmitTime, now);
  if (t5 >= kShortWindowSeconds) {
    // The share that closes the window is counted in it.
    miner.M5SubmitTime = now;
    miner.M5Hashrate = Megahashes(miner.M5Accepts, t5);
    if (log) {
      log->Info("[server]", {{"Accepts", miner.Accepts},
                             {"M5Accepts", miner.M5Accepts},
                             {"M5Hashrate(MH/S)", miner.M5Hashrate}});
    }
    miner.M5Accepts = 0;
  }
  if (log) {
    log->Warn("[server]", {{"M5Accepts", miner.M5Accepts}, {"M5Hashrate(MH/S)", miner.M5Hashrate}});
  }
}

// What the pool-block row takes from the miner once the share is counted.
struct Totals {
  double accepts = 0;
  double rejects = 0;
};

// Acknowledgement, accounting, difficulty control, times and hashrates,
// all under one hold of TxLock and on one clock reading.
Totals AcknowledgeAndAccount(coin::MinerObj& miner, const std::string& line, const DiffRule& rule,
                             utility::Logger* log) {
  utility::MutexLock lk(&miner.TxLock);
  SendAck(miner, line, log);
  CountAccepted(miner);

  const Clock::time_point now = Clock::now();
  const double since_last = Seconds(miner.LastSubmitime, now);
  if (rule.kalman) {
    KalmanStep(miner, rule, since_last, now);
  } else {
    ShareCountStep(miner, rule, since_last, now);
  }
  miner.LastSubmitime = now;
  miner.Diff.VarDiffOpt.LastSubmitTime = now;
  UpdateHashrates(miner, now, log);
  const coin::VarDiffOptions& v = miner.Diff.VarDiffOpt;
  if (!rule.kalman && Seconds(v.LastCalcTime, now) >= v.AdjustTime) {
    StepVarDiff(miner, coin::kVarDiffShareCount, now);
  }
  return {miner.Accepts, miner.Rejects};
}

void QueuePoolBlkRow(coin::MinerObj& miner, const HashedShare& s, const CoinRules& rules,
                     const std::string& hash_hex, const utility::BigInt& N, int64_t subidx,
                     const Totals& totals) {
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
  blk.Accepts = totals.accepts;
  blk.Rejects = totals.rejects;
  blk.Reward = 0;
  blk.Fee = 0;
  blk.Nonce = std::string(s.Nonce);
  blk.SubIdx = subidx;
  dbif::NotifyPoolBlkStatsDb2(*miner.Server, blk);
}

}  // namespace

coin::SubmitResult Settle(coin::MinerObj& miner, const HashedShare& s, const CoinRules& rules,
                          utility::Logger* log) {
  const std::string hash_hex = utility::HexEncode(s.H);
  LogHash(s, hash_hex, log);
  // The same work is credited once: heights move on about every block, so
  // the hashes of two of them bound what is kept.
  const uint32_t current = static_cast<uint32_t>(miner.Server->NetHight.load());
  if (miner.Server->AcceptedHashes.Contains(current, s.Job.Height, s.H)) {
    RejectDuplicate(miner, s.Id);
    return {};
  }
  const std::optional<double> d_s = DifficultyTest(miner, s, rules, log);
  if (!d_s) return {};
  const std::optional<NetworkTarget> net = ReadNetworkTarget(miner, s, rules, log);
  if (!net) return {};
  // Another connection may have sent the same work since the test above.
  if (!miner.Server->AcceptedHashes.Insert(current, s.Job.Height, s.H)) {
    RejectDuplicate(miner, s.Id);
    return {};
  }
  const RowDifficulties row_diffs = CaptureRowDifficulties(miner);
  const utility::BigInt S = utility::BigInt::FromBytesBE(s.H);
  LogTargets(miner, *d_s, *net, S, row_diffs.miner, log);

  const bool candidate = IsBlockCandidate(*d_s, *net, S);
  const int64_t subidx = candidate ? Publish(miner, rules, hash_hex) : kNotACandidate;
  const std::optional<std::string> ack = AckLine(miner, s, log);
  if (!ack) return {};
  // The row is the writer's before the miner is told the share counts, so
  // no acknowledged share goes without one.
  dbif::NotifyBlkDetailDb(miner, s.Job.Height, hash_hex, false, row_diffs.miner, row_diffs.pool,
                          s.Nonce, subidx);
  const Totals totals = AcknowledgeAndAccount(miner, *ack, RuleOf(*miner.Server), log);

  if (candidate) QueuePoolBlkRow(miner, s, rules, hash_hex, net->N, subidx, totals);
  return {true, candidate, true};
}

}  // namespace share
