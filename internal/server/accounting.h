// The core's bookkeeping after the coin row has checked and answered a
// share: the hashrate entry, the takeover of a lingering connection and
// the restore on the first share after an authorization, and on every
// handled share the counters mirrored into the Redis cache and the share
// appended to the hashrate bookkeeping.
//
// Thread-safety: both functions run in the miner's connection task and
// take miners' TxLock one at a time (never two at once), so the caller must
// hold none. The Redis writes are made with no lock held; a failed write is
// logged by the cache and changes nothing here.
#pragma once

#include <string>

#include "internal/server/coin/miner_obj.h"

namespace server {

// The takeover walk: every other record in Miners with the miner's User
// and Miner (both not empty) whose Accepts is above 0 and whose Status is
// "offline" gets NeedExit = 1, which ends its linger within a second, and
// hands its OfflineTime to the miner (when several match, the last one
// walked wins).
void NotifyMinerEnd(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);

// Accounts one share that the row reported. Does nothing unless handled.
// statusBefore is the miner's Status noted before the row was called; when
// it was "authorized" and the Status is now "online", first creates the
// hashrate entry, takes over a lingering connection and restores the
// counters. Then writes to the cache, in this order: "accepts"; "submits"
// when block is set; "retry" after raising Retry when Accepts is exactly 1;
// "lastsubmit"; the share to the hashrate bookkeeping and its Redis list
// (difficulty = the miner's Difficulty); "diff". The writes up to the
// list push share one round trip, the push's EXPIRE and "diff" a second.
void AccountHandledShare(coin::MinerObj& miner, const std::string& statusBefore, bool accepted,
                         bool block, bool handled) LOCKS_EXCLUDED(miner.TxLock);

}  // namespace server
