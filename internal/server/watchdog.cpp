/*
 * Counts consecutive checks, about a second apart, that find FlagAliving at 0, and sends on
 * AppExit once the count exceeds the block interval; FlagAlivingExit set to 1 ends the loop
 * without sending.
 */
#include <chrono>
#include <thread>

#include "internal/db/context.h"
#include "internal/server/server.h"
#include "internal/utility/logger.h"

namespace server {

LivingCheck living_check(coin::ServerContext& server, int64_t& count) {
  int32_t seen = server.FlagAliving.load();
  if (server.FlagAlivingExit.load() == 1) {
    server.Logg->Error("[server]", {{"ServerLivingHandler exited", "exit"}});
    return LivingCheck::kExit;
  }
  if (seen != 0) {
    server.FlagAliving.exchange(0);
    count = 0;
    return LivingCheck::kContinue;
  }
  // With an interval of 3, four idle checks raise count from 0 to 4, and the fifth finds 3 < 4 and
  // expires.
  if (server.CoinCtx.GetBlockInterval() < count) {
    server.Logg->Error("[server]", {{"ServerLivingHandler exited", "timer expired"}});
    return LivingCheck::kExpired;
  }
  ++count;
  return LivingCheck::kContinue;
}

void ServerLivingHandler(coin::ServerContext& server) {
  int64_t count = 0;
  for (;;) {
    switch (living_check(server, count)) {
      case LivingCheck::kExit:
        return;
      case LivingCheck::kExpired:
        (void)server.DbCtx->AppExit->Send(true);  // AppExit is never closed
        return;
      case LivingCheck::kContinue:
        break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace server
