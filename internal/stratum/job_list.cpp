#include "internal/stratum/job_list.h"

#include <string>

#include "internal/server/coin/miner_obj.h"

namespace stratum {

namespace {

void AddLocked(coin::MinerObj& miner, const coin::JobTime& now)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock, miner.LockForJobs) {
  miner.JobList.push_front(coin::JobListEntry{miner.JobState.Job.Job_id, now});
  if (miner.JobList.size() > kMaxJobs) {
    miner.Jobs.DeleteOld(miner.JobList.back().Job_id);
    miner.JobList.pop_back();
  }
}

// Entries are pushed at the front with times that never go back (see
// AddAndUpdateJob), so the expired ones are the back of the list: the walk
// from the back stops at the first live entry. Their ids are deleted in
// list order, front to back.
void ExpireLocked(coin::MinerObj& miner, std::chrono::steady_clock::time_point now)
    EXCLUSIVE_LOCKS_REQUIRED(miner.LockForJobs) {
  auto& list = miner.JobList;
  size_t kept = list.size();
  while (kept > 0 && now - list[kept - 1].Ts.Mono >= kJobExpiry) --kept;
  for (size_t i = kept; i < list.size(); ++i) miner.Jobs.DeleteOld(list[i].Job_id);
  list.truncate(kept);
}

}  // namespace

void AddAndUpdateJob(coin::MinerObj& miner) { AddAndUpdateJob(miner, coin::JobTime::Now()); }

void AddAndUpdateJob(coin::MinerObj& miner, const coin::JobTime& now) {
  utility::MutexLock lk(&miner.LockForJobs);
  AddLocked(miner, now);
}

void AddJobAndExpire(coin::MinerObj& miner) { AddJobAndExpire(miner, coin::JobTime::Now()); }

void AddJobAndExpire(coin::MinerObj& miner, const coin::JobTime& now) {
  utility::MutexLock lk(&miner.LockForJobs);
  AddLocked(miner, now);
  ExpireLocked(miner, now.Mono);
}

void removeExpiredJobs(coin::MinerObj& miner, bool checkExpiration) {
  removeExpiredJobs(miner, checkExpiration, std::chrono::steady_clock::now());
}

void removeExpiredJobs(coin::MinerObj& miner, bool checkExpiration,
                       std::chrono::steady_clock::time_point now) {
  utility::MutexLock lk(&miner.LockForJobs);
  if (checkExpiration) {
    ExpireLocked(miner, now);
    return;
  }
  auto& list = miner.JobList;
  for (const coin::JobListEntry& e : list) miner.Jobs.Delete(e.Job_id);
  list.clear();
}

void UpdateJobs(coin::MinerObj& miner) { removeExpiredJobs(miner, true); }

void StaleAllJobs(coin::MinerObj& miner) { removeExpiredJobs(miner, false); }

}  // namespace stratum
