// The silence adjustment: a miner that answers a keepalive ping but has
// sent no share for more than ten target intervals gets its difficulty
// re-estimated (Kalman filter) or quartered (share-count rule). Like the
// share-count rule it only proposes DifficultyNext; the next notify
// applies it.
//
// Thread-safety: takes the miner's TxLock itself for the whole step, so the
// caller must not hold it. Runs in the miner's connection task.
#pragma once

#include <chrono>

#include "internal/server/coin/miner_obj.h"

namespace server {

// Called for every pong of the miner. Does nothing for a miner without a
// user or miner name, or one that sent a share (or was adjusted) within
// the last ten target intervals.
void Miner_difficulty_adjust(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);

// The same with the clock reading given.
void Miner_difficulty_adjust(coin::MinerObj& miner, std::chrono::system_clock::time_point now) LOCKS_EXCLUDED(miner.TxLock);

}  // namespace server
