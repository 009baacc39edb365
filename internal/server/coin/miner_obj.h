// MinerObj: one miner connection.
//
// Ownership: made by the listener, held by shared_ptr in
// ServerContext::Miners and by every task that works on it; tasks that
// still hold it after it left the map may go on reading it.
//
// Locking: the fields are grouped by writer and lock, and each group says
// who writes and who reads it.
// - TxLock guards every write to Conn, the job state, the difficulty
//   control, the error counters and the other counters, times and names
//   that the connection task writes and other tasks read.
// - LockForJobs guards JobList and the removals from Jobs. It is taken
//   alone or inside TxLock, never the other way round.
// - Jobs is a concurrent map of its own.
// - The window values belong to the statistics task, the keepalive
//   counters to the keepalive task.
// - RecvedLiveAck and NeedExit are atomics.
// - Server, Name, MinerId, FromIP, MinerIndex, ConnSetupTime and the
//   server targets are set before the record is shared and never change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/msg/job.h"
#include "internal/msg/stratum_job.h"
#include "internal/server/coin/job_list.h"
#include "internal/server/coin/job_map.h"
#include "internal/server/coin/miner_job.h"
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

// A job as notified to one miner, in its coin's record (miner_job.h).
using JobRecord =
    std::variant<NotifiedJob<msg::NexaStratumJob>, NotifiedJob<msg::AlphStratumJob>>;

// The job of coin J stored under id, rebuilt as it was notified; nullopt
// when there is none (or one of the other coin).
template <typename J>
[[nodiscard]] std::optional<J> LoadJob(const JobMap<JobRecord>& jobs, std::string_view id) {
  std::optional<JobRecord> rec = jobs.Load(id);
  const NotifiedJob<J>* n = rec ? std::get_if<NotifiedJob<J>>(&*rec) : nullptr;
  if (n == nullptr) return std::nullopt;
  return n->Job();
}

// The rejection counters of the share check. Written by the connection
// task (share check, restore) under TxLock; read by the miners-row
// producer under TxLock.
struct ErrorCounters {
  int64_t ErrStaleds = 0;
  int64_t ErrLowDiffs = 0;
  int64_t ErrDuplicates = 0;
  int64_t ErrFormats = 0;
  int64_t ErrOthers = 0;
};

// The difficulty control of one miner. Written under TxLock by the
// connection task (share check, silence adjustment, difficulty requests)
// and by the notify of the job intake, which sends a pending change; read
// by the notify, the send helpers and the miners-row producer.
struct DiffControl {
  utility::BigInt Target;          // share target from Difficulty
  double Difficulty = 0;
  double DifficultyNext = -1;      // -1: no change pending
  VarDiffOptions VarDiffOpt;       // the share-count rule
  diff::KalmanVarDiff DiffHandler;  // the Kalman estimator
};

// The keepalive counters: written and read by the keepalive task alone,
// but for RecvedLiveAck, which the connection task sets on every received
// line and the keepalive task clears.
struct KeepaliveCounters {
  double KeepliveCnt = 0;  // id of the next ping
  std::atomic<bool> RecvedLiveAck{false};
  int64_t PongFailCnt = 0;  // ticks in a row without a received line
  int64_t PingCnt = 0;      // ticks since the last ping
};

struct MinerObj {
  using Clock = std::chrono::system_clock;

  MinerObj() = default;
  MinerObj(const MinerObj&) = delete;
  MinerObj& operator=(const MinerObj&) = delete;

  // Set before the record is shared; never changed afterwards.
  //
  // ConnSeq: the listener numbers its connections from 1 (0: a record it
  // did not make). The job fan-out walks the miners in this order, the
  // order in which the kernel made their sockets; it is the first field so
  // that it shares a line with the record's reference counts, which the
  // walk's snapshot has just written.
  uint64_t ConnSeq NOT_GUARDED("set before sharing") = 0;
  ServerContext* Server NOT_GUARDED("set before sharing") = nullptr;  // outlives every miner
  std::string MinerId NOT_GUARDED("set before sharing");  // 32 lower-case hex digits
  std::string Name NOT_GUARDED("set before sharing");     // coin name
  std::string FromIP NOT_GUARDED("set before sharing");   // host:port
  int64_t MinerIndex NOT_GUARDED("set before sharing") = 0;
  Clock::time_point ConnSetupTime NOT_GUARDED("set before sharing"){};
  utility::BigInt ServerTarget NOT_GUARDED("set before sharing");
  std::string ServerTargetS NOT_GUARDED("set before sharing");
  // Set before sharing; every write on it is made with TxLock held.
  std::shared_ptr<utility::TcpConn> Conn NOT_GUARDED("set before sharing");

  // Job id -> job as notified; removals are made under LockForJobs.
  JobMap<JobRecord> Jobs NOT_GUARDED("a map with a lock of its own");

  utility::Mutex LockForJobs ACQUIRED_AFTER(TxLock);
  RecentJobs JobList GUARDED_BY(LockForJobs);  // newest first, at most 300

  utility::Mutex TxLock;

  // Written by the notify (job intake, connection task) under TxLock; read
  // under TxLock by the share check, the subscribe, the job list and the
  // miners-row producer.
  MinerJobState JobState GUARDED_BY(TxLock);
  DiffControl Diff GUARDED_BY(TxLock);
  ErrorCounters Errors GUARDED_BY(TxLock);
  KeepaliveCounters Keepalive NOT_GUARDED("keepalive task; RecvedLiveAck atomic");
  // Written by the statistics task alone, which reads them without TxLock.
  WindowSet Windows NOT_GUARDED("statistics task alone");

  // Written by the connection task under TxLock; read by the producers,
  // the statistics task, the notify and the send helpers under TxLock.
  bool Authorized GUARDED_BY(TxLock) = false;
  // "connected", "subscribed", "authorized", "online", "offline"
  std::string Status GUARDED_BY(TxLock);
  std::string Protocol GUARDED_BY(TxLock);
  std::string User GUARDED_BY(TxLock);
  std::string Miner GUARDED_BY(TxLock);
  double Accepts GUARDED_BY(TxLock) = 0;
  double Rejects GUARDED_BY(TxLock) = 0;
  Clock::time_point StartSubmitTime GUARDED_BY(TxLock){};
  Clock::time_point LastSubmitime GUARDED_BY(TxLock){};
  double AverageHashrate GUARDED_BY(TxLock) = 0;
  double M5Accepts GUARDED_BY(TxLock) = 0;
  double M5Hashrate GUARDED_BY(TxLock) = 0;
  Clock::time_point M5SubmitTime GUARDED_BY(TxLock){};
  std::string LastJobId GUARDED_BY(TxLock);
  double Duration GUARDED_BY(TxLock) = 0;
  Clock::time_point OfflineTime GUARDED_BY(TxLock){};
  int64_t Retry GUARDED_BY(TxLock) = 0;
  double DurationTime GUARDED_BY(TxLock) = 0;
  bool IsDisabled GUARDED_BY(TxLock) = false;
  int64_t Submits GUARDED_BY(TxLock) = 0;
  int64_t Blocks GUARDED_BY(TxLock) = 0;
  int64_t Orphans GUARDED_BY(TxLock) = 0;
  double Reward GUARDED_BY(TxLock) = 0;
  double Fee GUARDED_BY(TxLock) = 0;

  // Written and read by the connection task alone (share check).
  uint32_t SubmitIndex NOT_GUARDED("connection task alone") = 0;  // earlier block candidates
  std::string LastNonce NOT_GUARDED("connection task alone");
  std::string LastHeader NOT_GUARDED("connection task alone");

  // The per-miner log: replaced and closed by the connection task alone,
  // with TxLock held; other tasks write to it holding TxLock.
  std::shared_ptr<MinerLog> Zlog GUARDED_BY(TxLock);  // valid only when ZlogInit
  std::shared_ptr<utility::LogFile> LogR GUARDED_BY(TxLock);  // the file, or none
  bool ZlogInit GUARDED_BY(TxLock) = false;

  std::atomic<int32_t> NeedExit NOT_GUARDED("atomic"){0};  // 1: a newer connection took over
};

}  // namespace coin
