#include <array>
#include <mutex>

#include "internal/server/nexa/nexa.h"
#include "internal/server/coin/difflog.h"
#include "internal/utility/bigint.h"
#include "internal/utility/hex.h"
#include "internal/utility/logger.h"
#include "internal/utility/target.h"

namespace nexa {

std::shared_ptr<utility::Logger> logg;

void Init(coin::ServerContext& server) {
  logg = server.Logg;
  logg->Info("[server]", {{"server_nexa_version", "nexa v2.0i"}});
  coin::Init_diff_db();
}

void Start() {}

void Stop() { coin::DiffStop(); }

void InitMiner(coin::MinerObj& miner) {
  coin::ServerContext& server = *miner.Server;

  // The counter's 8 bytes, least significant first.
  std::array<uint8_t, 8> b{};
  uint64_t n = server.Extranonce1;
  for (auto& byte : b) {
    byte = static_cast<uint8_t>(n);
    n >>= 8;
  }
  std::string extranonce1 = utility::HexEncode(b);
  miner.Job.Extranonce1 = extranonce1;
  miner.NexaJob.Extranonce1 = extranonce1;
  ++server.Extranonce1;

  utility::Checked<utility::BigInt> target = utility::DiffToTarget(miner.Difficulty);
  if (!target.ok()) {
    logg->Error("[server]", {{"DiffToTarget", target.error}});
    return;
  }
  miner.Target = std::move(target.value);
  if (logg->Enabled(utility::LogLevel::Debug)) {
    logg->Debug("[target]", {{"target", utility::HexEncode(miner.Target.ToBytesBE())},
                             {"diff", miner.Difficulty}});
  }

  auto server_target = utility::BigInt::FromHex(miner.NexaJob.Target);
  miner.ServerTarget = server_target ? std::move(*server_target) : utility::BigInt();

  std::lock_guard<std::mutex> lk(server.SLock);
  miner.NexaJob = server.NexaJob;
}

bool IsMhsLow(const coin::MinerObj& miner) { return miner.Mhs5M < 1.0; }

int64_t GetBlockInterval() { return 180; }

void HandleMinerAuth(coin::MinerObj&) {}

}  // namespace nexa
