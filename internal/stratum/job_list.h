// The per-miner job list: every job notified to a miner is recorded with
// its sending time, newest first, so that the miner's job map Jobs stays
// bounded: at most kMaxJobs entries, and entries kJobExpiry old or older
// are dropped together with their jobs.
//
// Locking: each operation takes the miner's LockForJobs itself, alone or
// inside TxLock (the notify holds TxLock when it calls them), never the
// other way round. AddAndUpdateJob reads the miner's Job.Job_id, which
// TxLock guards: call it with TxLock held.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/server/coin/job_list.h"
#include "internal/server/coin/miner_obj.h"

namespace stratum {

inline constexpr size_t kMaxJobs = 300;
inline constexpr std::chrono::seconds kJobExpiry{300};

// Puts the miner's current Job.Job_id at the front of JobList; when the
// list then holds more than kMaxJobs entries, drops the oldest one and
// deletes its id from Jobs.
//
// Entry times never go back from the front to the back of the list, which
// expiry relies on: the clock is read under TxLock, which every push holds.
// A caller that passes now passes one no earlier than the list's newest.
void AddAndUpdateJob(coin::MinerObj& miner) EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock)
    LOCKS_EXCLUDED(miner.LockForJobs);
void AddAndUpdateJob(coin::MinerObj& miner, const coin::JobTime& now)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) LOCKS_EXCLUDED(miner.LockForJobs);

// AddAndUpdateJob then UpdateJobs, as the notify calls them, in one hold of
// LockForJobs with one clock reading. Expiry costs the expired entries
// only, not a walk of the list.
void AddJobAndExpire(coin::MinerObj& miner) EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock)
    LOCKS_EXCLUDED(miner.LockForJobs);
void AddJobAndExpire(coin::MinerObj& miner, const coin::JobTime& now)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) LOCKS_EXCLUDED(miner.LockForJobs);

// With checkExpiration, removes the entries kJobExpiry old or older;
// without, every entry. Each removed entry's id is deleted from Jobs (an
// id that is not a key there deletes nothing), even when a newer entry
// with the same id stays.
void removeExpiredJobs(coin::MinerObj& miner, bool checkExpiration)
    LOCKS_EXCLUDED(miner.LockForJobs);
void removeExpiredJobs(coin::MinerObj& miner, bool checkExpiration,
                       std::chrono::steady_clock::time_point now)
    LOCKS_EXCLUDED(miner.LockForJobs);

// removeExpiredJobs(miner, true): after each notify.
void UpdateJobs(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.LockForJobs);
// removeExpiredJobs(miner, false): when the connection ends.
void StaleAllJobs(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.LockForJobs);

}  // namespace stratum
