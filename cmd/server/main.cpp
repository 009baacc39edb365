// server: the Stratum server of one coin, run in a working directory that
// holds server.conf and db.conf.
#include <optional>
#include <string>

#include "internal/db/context.h"
#include "internal/db/folder_claim.h"
#include "internal/server/server.h"
#include "internal/utility/config.h"
#include "internal/utility/proclog.h"
#include "internal/utility/zmq.h"

int main() {
  // Before any thread exists, so that only the signal tasks take signals.
  server::BlockSignals();
  utility::DisableZsysSignalHandling();

  std::string coin = utility::GetCoin("server.conf");
  if (server::FindCoinObj(coin) == nullptr) {
    utility::ProcessLine("unknown coin \"" + coin + "\": no back-end");
    utility::ExitProcess(1);
  }

  // One server per folder, claimed before the recovery file or a database
  // is touched, and held until the process ends.
  db::Error claim_err;
  const std::optional<db::FolderClaim> claim = db::FolderClaim::Take(db::WorkingFolder(), &claim_err);
  if (!claim) utility::ProcessLineFatal(claim_err.text());

  std::shared_ptr<db::DbContext> dbctx = db::InitDb(coin, "server");
  if (!dbctx) {
    utility::ProcessLine("[db] no database context, exiting");
    utility::ExitProcess(1);
  }

  // A failed start still stops in order, but must not look like a clean
  // stop to whoever restarts the process.
  const bool started = server::Start(coin, dbctx);
  server::Stop();
  // Rows of acknowledged shares that could not be kept: not a clean stop.
  const int64_t lost = db::StopDb(*dbctx, coin, "server");
  // Tasks may still run: end without running static destructors.
  utility::ExitProcess(started && lost == 0 ? 0 : 1);
}
