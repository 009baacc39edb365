// Cost of appending one share to a miner's hashrate entry as its list grows
// (an entry holds up to about 52 hours of shares): it must stay flat.
// The Redis client is closed so the mirror write fails at once; its
// process lines go to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/stratum/mhs.h"
#include "internal/utility/redis.h"

namespace {

void BM_UpdateMhs(benchmark::State& state) {
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);

  coin::ServerContext server;
  server.MinerType = "bench";
  server.RedisClient = std::make_shared<utility::RedisClient>(utility::RedisOptions{});
  server.RedisClient->Close();
  coin::MinerObj miner;
  miner.Server = &server;
  miner.Name = "bench";
  miner.MinerId = "id";
  {
    utility::MutexLock lk(&miner.TxLock);
    miner.User = "u";
    miner.Miner = "r";
    miner.Status = "online";
  }
  stratum::InitMinerMhs(miner, "u", "r", "0", "id", "online");
  (void)server.MMhs.Update("u.r_0", [&](coin::MhsObj& e) {  // made just above
    const auto now = std::chrono::system_clock::now();
    for (int64_t i = 0; i < state.range(0); ++i) e.Accepts.push_back({now, 1});
  });

  for (auto _ : state) stratum::UpdateMhs(miner, true, 1);
  state.SetItemsProcessed(state.iterations());

  dup2(saved, STDERR_FILENO);
  close(saved);
  close(null);
}
// 0, one hour and 52 hours of shares at 10 a second.
BENCHMARK(BM_UpdateMhs)->Arg(0)->Arg(36000)->Arg(1872000);

}  // namespace
