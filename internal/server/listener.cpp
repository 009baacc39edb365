#include <chrono>

#include "internal/server/server.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"

namespace server {

void StartServer(coin::ServerContext& server) {
  std::optional<bool> v = server.SyncJobChan->ReceiveFor(std::chrono::seconds(60));
  if (v.has_value() || server.SyncJobChan->closed()) {
    if (!v.value_or(false)) return;  // closed during the wait: stop before listening
    server.Synced.store(true);
    utility::ProcessLine("StartServer receive job! start");
  } else {
    utility::ProcessLine("StartServer not receive job! exited");
    if (server.Logg) server.Logg->Error("[server]", {{"StartServer not receive job", "exited"}});
  }

  server.Miners.Clear();
  server.MMhs.Clear();
}

}  // namespace server
