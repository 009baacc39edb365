/*
 * Sets the back-end's logger, opens and stops the difficulty log, and supplies the fixed answers
 * of the coin's row. Init has to run first: InitMiner dereferences logg, which is null until then.
 */
#include "internal/server/alph/alph.h"
#include "internal/server/coin/difflog.h"
#include "internal/server/coin/init_miner.h"
#include "internal/utility/logger.h"

namespace alph {

std::shared_ptr<utility::Logger> logg;

void Init(coin::ServerContext& server) {
  // Assigned first, since the next line already logs through it.
  logg = server.Logg;
  logg->Info("[server]", {{"server_alph_version", "alph v1.0"}});
  coin::Init_diff_db();
}

void Start() {}

void Stop() { coin::DiffStop(); }

void InitMiner(coin::MinerObj& miner) {
  coin::InitMinerWithJob(miner, *logg, &coin::ServerJobState::AlphJob,
                         &coin::ServerJobState::AlphShared,
                         &msg::AlphStratumJob::TargetBlob);
}

bool IsMhsLow(const coin::MinerObj& miner) { return miner.Windows[coin::W5M].Mhs < 1.0; }

int64_t GetBlockInterval() { return 180; }

void HandleMinerAuth(coin::MinerObj&) {}

}  // namespace alph
