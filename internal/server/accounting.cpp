/*
 * Does the bookkeeping for a handled share, in memory and in Redis. On the first share after an
 * authorization, AccountHandledShare creates the hashrate entry, lets NotifyMinerEnd walk the
 * other connections and restores the cached counters; after that, as on later shares, it takes one
 * snapshot and writes from it. Both functions copy what they need under TxLock and release it
 * before going on.
 */
#include "internal/server/accounting.h"

#include <memory>
#include <optional>

#include "internal/cache/cache.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/restore.h"
#include "internal/stratum/mhs.h"
#include "internal/utility/zonedtime.h"

namespace server {

void NotifyMinerEnd(coin::MinerObj& miner) {
  coin::ServerContext& server = *miner.Server;
  std::string user, name;
  {
    utility::MutexLock lk(&miner.TxLock);
    user = miner.User;
    name = miner.Miner;
  }
  if (user.empty() || name.empty()) return;
  server.Miners.Range([&](const std::string&, const std::shared_ptr<coin::MinerObj>& other) {
    if (!other || other.get() == &miner) return true;
    std::optional<coin::MinerObj::Clock::time_point> offline;
    {
      utility::MutexLock lk(&other->TxLock);
      if (other->User == user && other->Miner == name && other->Accepts > 0 &&
          other->Status == "offline") {
        // Carried out of the block so that other's lock is released before the miner's own is
        // taken.
        offline = other->OfflineTime;
      }
    }
    if (!offline) return true;
    other->NeedExit.store(1);
    utility::MutexLock lk(&miner.TxLock);
    miner.OfflineTime = *offline;
    return true;
  });
}

void AccountHandledShare(coin::MinerObj& miner, const std::string& statusBefore, bool accepted,
                         bool block, bool handled) {
  (void)accepted;  // the rows report a share as handled only when accepted
  if (!handled) return;
  coin::ServerContext& server = *miner.Server;
  const std::string index = std::to_string(miner.MinerIndex);

  std::string user, name, status;
  {
    utility::MutexLock lk(&miner.TxLock);
    user = miner.User;
    name = miner.Miner;
    status = miner.Status;
  }
  if (statusBefore == "authorized" && status == "online") {
    stratum::InitMinerMhs(miner, user, name, index, miner.MinerId, status);
    NotifyMinerEnd(miner);
    // Has to come before the snapshot below, since it changes Accepts and the restored figures are
    // the ones to be written.
    RestoreMinerFromCache(miner);
  }

  double accepts, difficulty;
  int64_t submits, retry = 0;
  bool retry_due;
  coin::MinerObj::Clock::time_point last;
  {
    utility::MutexLock lk(&miner.TxLock);
    accepts = miner.Accepts;
    submits = miner.Submits;
    // Accepts is a sum of difficulties: from 0, shares of 1 reach exactly 1 once, while a first
    // share of 4 skips it.
    retry_due = miner.Accepts == 1;
    if (retry_due) retry = ++miner.Retry;
    last = miner.LastSubmitime;
    difficulty = miner.Diff.Difficulty;
  }

  // One round trip for the counters and the push, one for the push's
  // EXPIRE and "diff".
  cache::CacheWrites writes(*server.RedisClient);
  auto store = [&](const char* key, const cache::AnyValue& v) {
    writes.StoreMiner(server.MinerType, user, name, index, key, v);
  };
  store("accepts", accepts);
  if (block) store("submits", submits);
  if (retry_due) store("retry", retry);
  store("lastsubmit", utility::ZonedTime::Local(last));
  stratum::UpdateMhs(miner, true, difficulty, writes);
  store("diff", difficulty);
  writes.Flush();
}

}  // namespace server
