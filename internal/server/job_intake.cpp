#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/coin/config.h"
#include "internal/server/coin/job_fanout.h"
#include "internal/server/server.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"
#include "internal/utility/zmq.h"

namespace server {
namespace {

// A receive waits at most this long, so the loop sees ExitFlag soon after
// Stop sets it and never holds SubLock for long.
constexpr int kRecvSliceMs = 200;

}  // namespace

void HandleJob(coin::ServerContext& server) {
  const std::string topic = "job" + server.CoinCtx.Coin;
  std::vector<std::string> parts;
  coin::FanOutList miners;  // every job's fan-out lists its miners here
  while (!server.ExitFlag.load()) {
    utility::ZmqRecvStatus st;
    std::string err;
    {
      utility::MutexLock lk(&server.SubLock);
      if (!server.SubCh) break;  // destroyed by Stop
      st = utility::ZmqRecv(*server.SubCh, parts, kRecvSliceMs, &err);
    }
    if (st == utility::ZmqRecvStatus::kTimeout) continue;
    if (st == utility::ZmqRecvStatus::kError) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      {
        utility::MutexLock lk(&server.SubLock);
        if (server.SubCh) {
          // A failure shows as the next receive error, which tries again.
          (void)utility::ZmqSubscribe(*server.SubCh, "job" + server.MinerType);
          (void)utility::ZmqConnect(*server.SubCh, server.Config->Zmq.Sub);
        }
      }
      server.Logg->Error("[server]", {{"HandleJob", err}});
      continue;
    }
    if (parts.size() < 2) {
      server.Logg->Error("[server]",
                         {{"HandleJob len exceeded:", static_cast<int64_t>(parts.size())}});
      continue;
    }
    if (parts[0] != topic) continue;  // a longer topic passes the prefix filter

    server.FlagAliving.store(1);
    server.CoinCtx.HandleJobMsg(server, parts[1], miners);
    // Nobody takes reports once the listener's wait is over; dropping a
    // report on a full queue keeps the intake going (and a closed queue
    // refuses it).
    if (!server.Synced.load()) (void)server.SyncJobChan->TrySend(true);
  }
  utility::StdoutLine("服务已退出！");
}

}  // namespace server
