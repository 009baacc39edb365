// The line dispatch of a miner connection: each input line is trimmed,
// read and handled in order on one fresh miner, as the connection loop
// does (a line of kMaxLineBytes or more ends the input, as it ends a
// connection). The first byte of the input picks the coin. The server holds
// a job and starts miners at a tiny difficulty, so an authorized miner is
// notified and its submits reach the share check and its acceptance.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/server/alph/alph.h"
#include "internal/server/connection.h"
#include "internal/server/miner_init.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/request.h"
#include "internal/server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzzsupport;
  Sandbox();
  TidySandbox(512);
  if (size == 0) return 0;
  const std::string coin = data[0] & 1 ? "alph" : "nexa";
  coin::ServerContext server;
  ReadyServer(server, coin);
  auto cfg = std::make_shared<coin::ServerConfig>(*server.Config);
  cfg->Diff.StartDifficulty = cfg->Diff.DiffMin = 1e-12;
  server.Config = cfg;
  server.CoinCtx = *server::FindCoinObj(coin);
  nexa::logg = server.Logg;
  alph::logg = server.Logg;
  server.NetHight = 100;
  utility::MutexLock lk(&server.SLock);
  server.JobState.NexaJob.Header = std::string(62, '1') + "ab";
  server.JobState.NexaJob.Target = std::string(64, 'f');
  server.JobState.NexaJob.NBits = "1d00ffff";
  server.JobState.NexaJob.Height = 100;
  server.JobState.AlphJob.JobId = "j1";
  server.JobState.AlphJob.HeaderBlob = std::string(2 * 302, '3');
  server.JobState.AlphJob.TargetBlob = std::string(64, 'f');
  server.JobState.AlphJob.Height = 100;
  lk.Unlock();

  coin::testutil::WireMiner wire(server, "m0");
  server::init_miner(*wire.miner, wire.miner->Conn, server);
  for (std::string_view raw : Lines(data + 1, size - 1)) {
    if (raw.size() + 1 >= server::kMaxLineBytes) break;
    (void)server::ParseLine(server::TrimLine(raw));
    server::handle_line(*wire.miner, server::TrimLine(raw));
    wire.Read();
  }
  return 0;
}
