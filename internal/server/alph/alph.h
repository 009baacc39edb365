// The "alph" coin back-end: the operations of its row in the coin table.
//
// Init, Start and Stop run in the main task; InitMiner in the listener
// task; the others in the tasks the core calls them from. logg is set once
// by Init, before any other task starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/server/coin/coin_obj.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"

namespace utility {
class Logger;
}  // namespace utility

namespace alph {

// The back-end's logger: the server logger once Init ran.
extern std::shared_ptr<utility::Logger> logg;

void Init(coin::ServerContext& server);
void Start();
void Stop();
void InitMiner(coin::MinerObj& miner);
void HandleMinerSubscribe(coin::MinerObj& miner, double id, std::string_view extranonce1,
                          std::string_view line) LOCKS_EXCLUDED(miner.TxLock);
void HandleMinerAuth(coin::MinerObj& miner);
[[nodiscard]] coin::SubmitResult HandleMinerSubmit(coin::MinerObj& miner, double id,
                                                   std::string_view worker, std::string_view job_id,
                                                   std::string_view extranonce2,
                                                   std::string_view ntime, std::string_view nonce)
    LOCKS_EXCLUDED(miner.TxLock);
void SetDifficulty(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);
void Notify(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);
void HandleJobMsg(coin::ServerContext& server, std::string_view job, coin::FanOutList& miners);
// True when the miner's five-minute hashrate is below 1.0.
[[nodiscard]] bool IsMhsLow(const coin::MinerObj& miner);
// Seconds of job silence the watchdog tolerates.
[[nodiscard]] int64_t GetBlockInterval();

}  // namespace alph
