// The restore of a reconnecting miner's counters from the Redis cache, so
// that a miner keeps its figures across connections and server restarts.
//
// Thread-safety: runs in the miner's connection task. The Redis reads are
// made without any lock; the restored fields are written under the miner's
// TxLock, which the caller must not hold. The hashrate entry is only read.
#pragma once

#include "internal/server/coin/miner_obj.h"

namespace server {

// Reads the miner's cached counters and applies them: "submits", "blocks",
// "rejects", "retry", "staleds", "lowdiffs", "duplicates", "formats" and
// "others" are added to the record's counters; "accepts", "rewards" and
// "fee" replace Accepts, Reward and Fee; "startsubmit" replaces
// StartSubmitTime when the cache holds one. A key that is missing or cannot
// be read counts as 0 (the time key is skipped); the cache logs it. When the
// miner has a hashrate entry, counts its mirrored start time and share lists
// in Redis, leaving the entry unchanged. Ends with one process line
// "from redis <user>.<miner> Submits ... mhs cnt <start> <accepts> <rejects>"
// holding the restored values.
void RestoreMinerFromCache(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);

}  // namespace server
