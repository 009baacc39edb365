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
#include <string>
#include <variant>

#include "internal/msg/job.h"
#include "internal/msg/stratum_job.h"
#include "internal/server/coin/job_list.h"
#include "internal/server/coin/job_map.h"
#include "internal/server/coin/vardiff_options.h"
#include "internal/server/coin/windows.h"
#include "internal/server/diff/kalman.h"
#include "internal/utility/bigint.h"
#include "internal/utility/concurrent_map.h"
#include "internal/utility/mutex.h"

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

  ServerContext* Server NOT_GUARDED("set before sharing") = nullptr;  // outlives every miner
  // Set before sharing; every write on it is made with TxLock held.
  std::shared_ptr<utility::TcpConn> Conn NOT_GUARDED("set before sharing");
  bool Authorized GUARDED_BY(TxLock) = false;
  std::string MinerId NOT_GUARDED("set before sharing");  // 32 lower-case hex digits
  uint32_t JobId GUARDED_BY(TxLock) = 0;  // job counter of the connection
  std::string Name NOT_GUARDED("set before sharing");  // coin name
  // Job id -> job as notified; removals are made under LockForJobs.
  JobMap<JobRecord> Jobs NOT_GUARDED("a map with a lock of its own");

  utility::Mutex LockForJobs ACQUIRED_AFTER(TxLock);
  RecentJobs JobList GUARDED_BY(LockForJobs);  // newest first, at most 300

  utility::BigInt Target GUARDED_BY(TxLock);  // share target from Difficulty
  double Difficulty GUARDED_BY(TxLock) = 0;
  double DifficultyNext GUARDED_BY(TxLock) = -1;  // -1: no change pending
  utility::BigInt ServerTarget NOT_GUARDED("set before sharing");
  std::string ServerTargetS NOT_GUARDED("set before sharing");
  double Accepts GUARDED_BY(TxLock) = 0;
  double Rejects GUARDED_BY(TxLock) = 0;
  Clock::time_point StartSubmitTime GUARDED_BY(TxLock){};
  Clock::time_point LastSubmitime GUARDED_BY(TxLock){};
  // Earlier block candidates of this connection.
  uint32_t SubmitIndex NOT_GUARDED("connection task alone") = 0;
  double AverageHashrate GUARDED_BY(TxLock) = 0;
  double M5Accepts GUARDED_BY(TxLock) = 0;
  double M5Hashrate GUARDED_BY(TxLock) = 0;
  Clock::time_point M5SubmitTime GUARDED_BY(TxLock){};
  std::string LastJobId GUARDED_BY(TxLock);
  std::string LastNonce NOT_GUARDED("connection task alone");
  uint32_t CurHeight GUARDED_BY(TxLock) = 0;
  bool Reconnect GUARDED_BY(TxLock) = true;
  std::string LastHeader NOT_GUARDED("connection task alone");
  VarDiffOptions VarDiffOpt GUARDED_BY(TxLock);
  msg::StratumJob Job GUARDED_BY(TxLock);
  std::string User GUARDED_BY(TxLock);
  std::string Miner GUARDED_BY(TxLock);
  double Duration GUARDED_BY(TxLock) = 0;
  // "connected", "subscribed", "authorized", "online", "offline"
  std::string Status GUARDED_BY(TxLock);
  Clock::time_point ConnSetupTime NOT_GUARDED("set before sharing"){};

  utility::Mutex TxLock;

  double KeepliveCnt NOT_GUARDED("keepalive task alone") = 0;
  std::atomic<bool> RecvedLiveAck NOT_GUARDED("atomic"){false};
  int64_t PongFailCnt NOT_GUARDED("keepalive task alone") = 0;
  int64_t PingCnt NOT_GUARDED("keepalive task alone") = 0;
  msg::NexaStratumJob NexaJob GUARDED_BY(TxLock);
  msg::AlphStratumJob AlphJob GUARDED_BY(TxLock);
  std::string FromIP NOT_GUARDED("set before sharing");  // host:port
  Clock::time_point OfflineTime GUARDED_BY(TxLock){};
  int64_t Retry GUARDED_BY(TxLock) = 0;
  double DurationTime GUARDED_BY(TxLock) = 0;
  int64_t MinerIndex NOT_GUARDED("set before sharing") = 0;
  std::string Protocol GUARDED_BY(TxLock);
  int64_t ErrStaleds GUARDED_BY(TxLock) = 0;
  int64_t ErrLowDiffs GUARDED_BY(TxLock) = 0;
  int64_t ErrDuplicates GUARDED_BY(TxLock) = 0;
  int64_t ErrFormats GUARDED_BY(TxLock) = 0;
  int64_t ErrOthers GUARDED_BY(TxLock) = 0;
  bool IsDisabled GUARDED_BY(TxLock) = false;
  int64_t Submits GUARDED_BY(TxLock) = 0;
  int64_t Blocks GUARDED_BY(TxLock) = 0;
  int64_t Orphans GUARDED_BY(TxLock) = 0;

  // The window values: written by the statistics task alone, which reads
  // them without TxLock.
  WindowSet Windows NOT_GUARDED("statistics task alone");

  double Reward GUARDED_BY(TxLock) = 0;
  double Fee GUARDED_BY(TxLock) = 0;
  // The per-miner log: replaced and closed by the connection task alone,
  // with TxLock held; other tasks write to it holding TxLock.
  std::shared_ptr<MinerLog> Zlog GUARDED_BY(TxLock);  // valid only when ZlogInit
  std::shared_ptr<utility::LogFile> LogR GUARDED_BY(TxLock);  // the file, or none
  bool ZlogInit GUARDED_BY(TxLock) = false;
  diff::KalmanVarDiff DiffHandler GUARDED_BY(TxLock);
  std::atomic<int32_t> NeedExit NOT_GUARDED("atomic"){0};  // 1: a newer connection took over
};

}  // namespace coin
