/*
 * Holds the nexa back-end's logger and its small hooks. Init must run first, because InitMiner and
 * the job and block code use logg without a null check.
 */
#include "internal/server/nexa/nexa.h"
#include "internal/server/coin/difflog.h"
#include "internal/server/coin/init_miner.h"
#include "internal/utility/logger.h"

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
  // The member pointers tell the shared routine which job fields belong to nexa.
  coin::InitMinerWithJob(miner, *logg, &coin::ServerJobState::NexaJob,
                         &coin::ServerJobState::NexaShared,
                         &msg::NexaStratumJob::Target);
}

// Exactly 1.0 does not count as low.
bool IsMhsLow(const coin::MinerObj& miner) { return miner.Windows[coin::W5M].Mhs < 1.0; }

int64_t GetBlockInterval() { return 180; }

void HandleMinerAuth(coin::MinerObj&) {}

}  // namespace nexa
