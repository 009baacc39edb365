// MinerObj: one miner connection.
//
// Ownership: made by the listener, held by shared_ptr in
// ServerContext::Miners and by every task that works on it; tasks that
// still hold it after it left the map may go on reading it.
//
// Locking:
// - TxLock guards every write to Conn and the fields the connection task
//   writes and other tasks read: Status, Difficulty, DifficultyNext,
//   CurHeight, the job records (Job, NexaJob, AlphJob, JobId, Reconnect),
//   the counters and times, VarDiffOpt, DiffHandler, Protocol, User,
//   Miner, Authorized, Zlog, LogR and ZlogInit.
// - LockForJobs guards JobList and the removals from Jobs. It is taken
//   alone or inside TxLock, never the other way round.
// - Jobs is a concurrent map of its own.
// - The window values are written only by the statistics task, the
//   keepalive counters (KeepliveCnt, PongFailCnt, PingCnt) only by the
//   keepalive task.
// - RecvedLiveAck and NeedExit are atomics.
// - Server, Name, MinerId, FromIP, MinerIndex and ConnSetupTime are set
//   before the record is shared and never change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "internal/msg/job.h"
#include "internal/msg/stratum_job.h"
#include "internal/server/coin/job_list.h"
#include "internal/server/coin/vardiff_options.h"
#include "internal/server/diff/kalman.h"
#include "internal/utility/bigint.h"
#include "internal/utility/concurrent_map.h"

namespace utility {
class LogFile;
class TcpConn;
}  // namespace utility

namespace coin {

struct ServerContext;
// The per-miner JSON-lines log (miner_log.h).
class MinerLog;

// A job as notified to one miner, in its coin's record. Copies are cheap:
// the large texts are shared.
using JobRecord = std::variant<msg::NexaStratumJob, msg::AlphStratumJob>;

struct MinerObj {
  using Clock = std::chrono::system_clock;

  MinerObj() = default;
  MinerObj(const MinerObj&) = delete;
  MinerObj& operator=(const MinerObj&) = delete;

  ServerContext* Server = nullptr;  // the process state; outlives every miner
  std::shared_ptr<utility::TcpConn> Conn;
  bool Authorized = false;
  std::string MinerId;  // 32 lower-case hex digits
  uint32_t JobId = 0;   // job counter of the connection
  std::string Name;     // coin name
  // job id -> job as notified; one shard: only this miner's tasks use it,
  // and sixteen would cost 1.5 KB per miner.
  utility::ConcurrentMap<std::string, JobRecord, std::hash<std::string>, 1> Jobs;

  std::mutex LockForJobs;
  std::deque<JobListEntry> JobList;  // guarded by LockForJobs; newest first, at most 300

  utility::BigInt Target;  // share target from Difficulty
  double Difficulty = 0;
  double DifficultyNext = -1;  // -1: no change pending
  utility::BigInt ServerTarget;
  std::string ServerTargetS;
  double Accepts = 0;
  double Rejects = 0;
  Clock::time_point StartSubmitTime{};
  Clock::time_point LastSubmitime{};
  uint32_t SubmitIndex = 0;  // earlier block candidates of this connection
  double AverageHashrate = 0;
  double M5Accepts = 0;
  double M5Hashrate = 0;
  Clock::time_point M5SubmitTime{};
  std::string LastJobId;
  std::string LastNonce;
  uint32_t CurHeight = 0;
  bool Reconnect = true;
  std::string LastHeader;
  VarDiffOptions VarDiffOpt;
  msg::StratumJob Job;
  std::string User;
  std::string Miner;
  double Duration = 0;
  std::string Status;  // "connected", "subscribed", "authorized", "online", "offline"
  Clock::time_point ConnSetupTime{};

  std::mutex TxLock;

  double KeepliveCnt = 0;
  std::atomic<bool> RecvedLiveAck{false};
  int64_t PongFailCnt = 0;
  int64_t PingCnt = 0;
  msg::NexaStratumJob NexaJob;
  msg::AlphStratumJob AlphJob;
  std::string FromIP;  // host:port
  Clock::time_point OfflineTime{};
  int64_t Retry = 0;
  double DurationTime = 0;
  int64_t MinerIndex = 0;
  std::string Protocol;
  int64_t ErrStaleds = 0;
  int64_t ErrLowDiffs = 0;
  int64_t ErrDuplicates = 0;
  int64_t ErrFormats = 0;
  int64_t ErrOthers = 0;
  bool IsDisabled = false;
  int64_t Submits = 0;
  int64_t Blocks = 0;
  int64_t Orphans = 0;

  double Accepts5M = 0, Accepts15M = 0, Accepts30M = 0, Accepts1h = 0, Accepts3h = 0,
         Accepts6h = 0, Accepts12h = 0, Accepts24h = 0, Accepts48h = 0;
  double Rejects5M = 0, Rejects15M = 0, Rejects30M = 0, Rejects1h = 0, Rejects3h = 0,
         Rejects6h = 0, Rejects12h = 0, Rejects24h = 0, Rejects48h = 0;
  double Mhs5M = 0, Mhs15M = 0, Mhs30M = 0, Mhs1h = 0, Mhs3h = 0, Mhs6h = 0, Mhs12h = 0,
         Mhs24h = 0, Mhs48h = 0;
  double RejectRatio5M = 0, RejectRatio15M = 0, RejectRatio30M = 0, RejectRatio1h = 0,
         RejectRatio3h = 0, RejectRatio6h = 0, RejectRatio12h = 0, RejectRatio24h = 0,
         RejectRatio48h = 0;

  double Reward = 0;
  double Fee = 0;
  std::shared_ptr<MinerLog> Zlog;                 // valid only when ZlogInit
  std::shared_ptr<utility::LogFile> LogR;         // the per-miner log file, or none
  bool ZlogInit = false;
  diff::KalmanVarDiff DiffHandler;
  std::atomic<int32_t> NeedExit{0};  // 1: a newer connection took over
};

}  // namespace coin
