#include "internal/server/miners_timer.h"

#include <memory>
#include <string>
#include <thread>

#include "internal/db/context.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/dbif/miners_timer.h"
#include "internal/utility/proclog.h"

namespace server {

void start_miners_timer(coin::ServerContext& server) {
  std::shared_ptr<db::DbContext> dbctx = server.DbCtx;
  if (!dbctx) return;
  try {
    // The task keeps its own share of the database context: it may still
    // be running while the process exits after Stop.
    std::thread([&server, dbctx] { dbif::Handle_miners_timer(server, *dbctx); }).detach();
  } catch (const std::system_error& e) {
    utility::ProcessLine(std::string("[server] statistics task not started: ") + e.what());
  }
}

}  // namespace server
