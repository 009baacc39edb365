// ServerContext: the one state of the server process.
//
// Ownership: there is exactly one, made once and never freed (the process
// ends without destroying it), so every task may keep its address. Objects
// that tasks share and that the stop sequence releases (loggers, the Redis
// client, queues, sockets, the listener) are held by shared_ptr and are
// closed, not destroyed, while tasks may still run: a closed object stays
// valid and refuses work.
//
// Locking and writers:
// - Filled by Start before any task starts; CoinCtx, Config, DbCtx,
//   MinerType, RefDifficulty, Logg, LogR, RedisClient and the queues are
//   not reassigned afterwards.
// - SLock guards the job state (SJob, NexaJob, AlphJob, NetTarget) and
//   every use, re-creation and destruction of PubCh. Nothing else is taken
//   while it is held.
// - SubLock guards SubCh: the job intake holds it around each receive,
//   Stop while it destroys the socket.
// - MhsLock guards each read-change-write of one MMhs entry; no other lock
//   is taken while it is held.
// - ListenerLock guards Listener (set by the listener task, closed by Stop).
// - Extranonce1 belongs to the listener task; the window values to the
//   statistics task; Started to the main task.
// - ExitFlag, Synced, FlagAliving, FlagAlivingExit, NetHight and SubIdx are
//   atomics; AcceptedHashes and Shares lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/msg/job.h"
#include "internal/msg/stratum_job.h"
#include "internal/server/coin/accepted_shares.h"
#include "internal/server/coin/coin_obj.h"
#include "internal/server/coin/mhs.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/share_gate.h"
#include "internal/server/coin/windows.h"
#include "internal/utility/concurrent_map.h"
#include "internal/utility/mutex.h"
#include "internal/utility/queue.h"

namespace db {
struct DbContext;
}  // namespace db

namespace utility {
class Logger;
class RotatingWriter;
class RedisClient;
class ZmqSocket;
class TcpListener;
}  // namespace utility

namespace coin {

struct ServerConfig;

using BoolQueue = utility::Queue<bool>;

// The newest jobs. Written by the job intake alone, holding SLock, which
// reads them without it; the listener copies them into each new miner
// holding SLock.
struct ServerJobState {
  msg::StratumJob SJob;  // the generic record every miner's job is copied from
  msg::NexaStratumJob NexaJob;
  msg::AlphStratumJob AlphJob;
  // Copies of NexaJob and AlphJob made once per job, which the miners' job
  // records share; null until the first job.
  std::shared_ptr<const msg::NexaStratumJob> NexaShared;
  std::shared_ptr<const msg::AlphStratumJob> AlphShared;
  std::string NetTarget;  // network target of the newest job
};

struct ServerContext {
  ServerContext() = default;
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  CoinObj CoinCtx NOT_GUARDED("set by Start");  // the selected back-end row
  std::shared_ptr<db::DbContext> DbCtx NOT_GUARDED("set by Start");
  std::shared_ptr<const ServerConfig> Config NOT_GUARDED("set by Start");

  utility::Mutex SLock;
  std::shared_ptr<utility::ZmqSocket> PubCh GUARDED_BY(SLock);  // may be none

  utility::Mutex SubLock;
  std::shared_ptr<utility::ZmqSocket> SubCh GUARDED_BY(SubLock);  // none after Stop

  utility::Mutex ListenerLock;
  std::shared_ptr<utility::TcpListener> Listener GUARDED_BY(ListenerLock);  // may be none

  std::string MinerType NOT_GUARDED("set by Start");  // the coin name
  uint64_t Extranonce1 NOT_GUARDED("listener task alone") = 0;
  double RefDifficulty NOT_GUARDED("set by Start") = 1.0;

  utility::ConcurrentMap<std::string, std::shared_ptr<MinerObj>> Miners NOT_GUARDED("a concurrent map");  // by MinerId

  // Each read-change-write of one MMhs entry holds MhsLock; readers copy an
  // entry out without it.
  utility::Mutex MhsLock;
  utility::ConcurrentMap<std::string, MhsObj> MMhs NOT_GUARDED("a concurrent map");  // by MhsKey

  bool Started NOT_GUARDED("main task alone") = false;
  std::atomic<bool> ExitFlag NOT_GUARDED("atomic"){false};
  // Share checks in progress; closed by Stop before the final flush.
  ShareGate Shares NOT_GUARDED("has its own lock");
  // 1: a job came since the watchdog looked
  std::atomic<int32_t> FlagAliving NOT_GUARDED("atomic"){0};
  std::atomic<int32_t> FlagAlivingExit NOT_GUARDED("atomic"){0};  // 1: the watchdog is to end

  // Set by Start; the objects are thread-safe.
  std::shared_ptr<BoolQueue> ExitPingChan NOT_GUARDED("set by Start");  // keepalive stop (32768)
  std::shared_ptr<utility::Logger> Logg NOT_GUARDED("set by Start");
  std::shared_ptr<utility::RotatingWriter> LogR NOT_GUARDED("set by Start");
  std::shared_ptr<BoolQueue> SyncJobChan NOT_GUARDED("set by Start");  // first-job reports (256)
  std::atomic<bool> Synced NOT_GUARDED("atomic"){false};
  // Statistics task stop notice (256).
  std::shared_ptr<BoolQueue> ExitDbMiners NOT_GUARDED("set by Start");
  std::shared_ptr<utility::RedisClient> RedisClient NOT_GUARDED("set by Start");

  ServerJobState JobState GUARDED_BY(SLock);

  // The pool totals per window: written by the statistics task alone and
  // read by nothing else.
  WindowSet Windows NOT_GUARDED("statistics task alone");

  std::atomic<uint64_t> NetHight NOT_GUARDED("atomic"){0};
  std::atomic<int64_t> SubIdx NOT_GUARDED("atomic"){0};  // server-wide block-candidate counter
  // Hashes of accepted shares, NetHight and the one below.
  AcceptedShares AcceptedHashes NOT_GUARDED("has its own lock");
  int64_t MinerIndex NOT_GUARDED("never changes") = 0;  // given to every new miner; always 0
};

}  // namespace coin
