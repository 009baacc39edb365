#include "internal/stratum/job_list.h"

#include <string>
#include <vector>

#include "internal/server/coin/miner_obj.h"

namespace stratum {

void AddAndUpdateJob(coin::MinerObj& miner) { AddAndUpdateJob(miner, coin::JobTime::Now()); }

void AddAndUpdateJob(coin::MinerObj& miner, const coin::JobTime& now) {
  coin::JobListEntry entry{miner.JobState.Job.Job_id, now};
  utility::MutexLock lk(&miner.LockForJobs);
  miner.JobList.push_front(std::move(entry));
  if (miner.JobList.size() > kMaxJobs) {
    miner.Jobs.Delete(miner.JobList.back().Job_id);
    miner.JobList.pop_back();
  }
}

void removeExpiredJobs(coin::MinerObj& miner, bool checkExpiration) {
  removeExpiredJobs(miner, checkExpiration, std::chrono::steady_clock::now());
}

void removeExpiredJobs(coin::MinerObj& miner, bool checkExpiration,
                       std::chrono::steady_clock::time_point now) {
  utility::MutexLock lk(&miner.LockForJobs);
  std::vector<std::string> removed;
  auto& list = miner.JobList;
  // One compacting pass, front to back, keeping the order of the rest.
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!checkExpiration || now - list[i].Ts.Mono >= kJobExpiry) {
      removed.push_back(std::move(list[i].Job_id));
    } else {
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
  }
  list.truncate(kept);
  for (const std::string& id : removed) miner.Jobs.Delete(id);
}

void UpdateJobs(coin::MinerObj& miner) { removeExpiredJobs(miner, true); }

void StaleAllJobs(coin::MinerObj& miner) { removeExpiredJobs(miner, false); }

}  // namespace stratum
