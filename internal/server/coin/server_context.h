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
// - SLock guards NexaJob, AlphJob, SJob, NetTarget and every use,
//   re-creation and destruction of PubCh. Nothing else is taken while it is
//   held.
// - SubLock guards SubCh: the job intake holds it around each receive,
//   Stop while it destroys the socket.
// - MhsLock guards each read-change-write of one MMhs entry; no other lock
//   is taken while it is held.
// - ListenerLock guards Listener (set by the listener task, closed by Stop).
// - Extranonce1 belongs to the listener task; the window sets to the
//   statistics task; Started to the main task.
// - ExitFlag, Synced, FlagAliving, FlagAlivingExit, NetHight and SubIdx are
//   atomics; AcceptedHashes locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/msg/job.h"
#include "internal/msg/stratum_job.h"
#include "internal/server/coin/accepted_shares.h"
#include "internal/server/coin/coin_obj.h"
#include "internal/server/coin/mhs.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/utility/concurrent_map.h"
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

struct ServerContext {
  ServerContext() = default;
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  CoinObj CoinCtx;                 // the selected back-end row
  std::shared_ptr<db::DbContext> DbCtx;
  std::shared_ptr<const ServerConfig> Config;

  std::mutex SLock;
  std::shared_ptr<utility::ZmqSocket> PubCh;  // guarded by SLock; may be none

  std::mutex SubLock;
  std::shared_ptr<utility::ZmqSocket> SubCh;  // guarded by SubLock; none after Stop

  std::mutex ListenerLock;
  std::shared_ptr<utility::TcpListener> Listener;  // guarded by ListenerLock; may be none

  std::string MinerType;  // the coin name
  uint64_t Extranonce1 = 0;
  double RefDifficulty = 1.0;

  utility::ConcurrentMap<std::string, std::shared_ptr<MinerObj>> Miners;  // by MinerId

  std::mutex MhsLock;
  utility::ConcurrentMap<std::string, MhsObj> MMhs;  // by MhsKey

  bool Started = false;
  std::atomic<bool> ExitFlag{false};
  std::atomic<int32_t> FlagAliving{0};      // 1: a job came since the watchdog looked
  std::atomic<int32_t> FlagAlivingExit{0};  // 1: the watchdog is to end

  std::shared_ptr<BoolQueue> ExitPingChan;  // keepalive stop notice (32768)
  std::shared_ptr<utility::Logger> Logg;
  std::shared_ptr<utility::RotatingWriter> LogR;
  msg::StratumJob SJob;                    // guarded by SLock
  std::shared_ptr<BoolQueue> SyncJobChan;  // first-job reports (256)
  std::atomic<bool> Synced{false};
  std::shared_ptr<BoolQueue> ExitDbMiners;  // statistics task stop notice (256)
  msg::NexaStratumJob NexaJob;              // guarded by SLock
  msg::AlphStratumJob AlphJob;              // guarded by SLock
  std::shared_ptr<utility::RedisClient> RedisClient;

  double Accepts5M = 0, Accepts15M = 0, Accepts30M = 0, Accepts1h = 0, Accepts3h = 0,
         Accepts6h = 0, Accepts12h = 0, Accepts24h = 0, Accepts48h = 0;
  double Rejects5M = 0, Rejects15M = 0, Rejects30M = 0, Rejects1h = 0, Rejects3h = 0,
         Rejects6h = 0, Rejects12h = 0, Rejects24h = 0, Rejects48h = 0;
  double Mhs5M = 0, Mhs15M = 0, Mhs30M = 0, Mhs1h = 0, Mhs3h = 0, Mhs6h = 0, Mhs12h = 0,
         Mhs24h = 0, Mhs48h = 0;
  double RejectRatio5M = 0, RejectRatio15M = 0, RejectRatio30M = 0, RejectRatio1h = 0,
         RejectRatio3h = 0, RejectRatio6h = 0, RejectRatio12h = 0, RejectRatio24h = 0,
         RejectRatio48h = 0;

  std::string NetTarget;  // guarded by SLock
  std::atomic<uint64_t> NetHight{0};
  std::atomic<int64_t> SubIdx{0};  // server-wide block-candidate counter
  AcceptedShares AcceptedHashes;   // hashes of accepted shares, NetHight and the one below
  int64_t MinerIndex = 0;          // given to every new miner; always 0
};

}  // namespace coin
