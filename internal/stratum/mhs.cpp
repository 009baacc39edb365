#include "internal/stratum/mhs.h"

#include <utility>

#include "internal/cache/cache.h"
#include "internal/server/coin/mhs.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/zonedtime.h"

namespace stratum {

namespace {

using Clock = std::chrono::system_clock;

// What the bookkeeping reads of a miner; taken under its TxLock so that no
// MhsLock section ever waits on a TxLock.
struct MinerFacts {
  std::string user;
  std::string miner;
  std::string status;
  std::string miner_id;
  std::string index;
};

MinerFacts Facts(coin::MinerObj& m) {
  MinerFacts f;
  {
    utility::MutexLock lk(&m.TxLock);
    f.user = m.User;
    f.miner = m.Miner;
    f.status = m.Status;
  }
  f.miner_id = m.MinerId;  // set before the record is shared
  f.index = std::to_string(m.MinerIndex);
  return f;
}

size_t DropOlder(std::deque<coin::MhsItem>& items, Clock::time_point now) {
  size_t n = 0;
  while (!items.empty() && now - items.front().Tt > kMhsKeep) {
    items.pop_front();
    ++n;
  }
  return n;
}

}  // namespace

void InitMinerMhs(coin::MinerObj& miner, const std::string& user, const std::string& minerName,
                  const std::string& index, const std::string& minerId, const std::string& status) {
  coin::ServerContext& server = *miner.Server;
  coin::MhsObj entry;
  entry.MinerId = minerId;
  entry.Name = miner.Name;
  entry.StartDayTime = Clock::now();
  entry.User = user;
  entry.Miner = minerName;
  entry.Index = index;
  entry.Status = status;
  const std::string key = coin::MhsKey(user, minerName, index);
  utility::MutexLock lk(&server.MhsLock);
  (void)server.MMhs.StoreIfAbsent(key, std::move(entry));  // a miner back again keeps its entry
}

void UpdateMhs(coin::MinerObj& miner, bool accept, double diff) {
  cache::CacheWrites writes(*miner.Server->RedisClient);
  UpdateMhs(miner, accept, diff, writes);
}

void UpdateMhs(coin::MinerObj& miner, bool accept, double diff, cache::CacheWrites& writes) {
  coin::ServerContext& server = *miner.Server;
  const MinerFacts f = Facts(miner);
  const std::string key = coin::MhsKey(f.user, f.miner, f.index);
  const Clock::time_point now = Clock::now();
  bool found;
  {
    utility::MutexLock lk(&server.MhsLock);
    found = server.MMhs.Update(key, [&](coin::MhsObj& e) {
      (accept ? e.Accepts : e.Rejects).push_back(coin::MhsItem{now, diff});
      e.Status = f.status;
      e.MinerId = f.miner_id;
    });
  }
  if (!found) return;
  // One connection task accounts a miner's shares one after another, so the
  // Redis list keeps their order although the push is outside the lock.
  cache::CacheMhsItem item{utility::FormatRFC3339(utility::ZonedTime::Local(now)), diff};
  writes.StoreMhs(server.MinerType, f.user, f.miner, f.index, accept ? "accepts" : "rejects",
                  item);
}

void UpdateMhsStatus(coin::MinerObj& miner) {
  coin::ServerContext& server = *miner.Server;
  const MinerFacts f = Facts(miner);
  const std::string key = coin::MhsKey(f.user, f.miner, f.index);
  utility::MutexLock lk(&server.MhsLock);
  // A miner without an entry has no status to keep.
  (void)server.MMhs.Update(key, [&](coin::MhsObj& e) {
    e.Status = f.status;
    e.MinerId = f.miner_id;
  });
}

MhsTrimResult TrimMhs(coin::ServerContext& server, const std::string& key,
                      std::chrono::system_clock::time_point now) {
  MhsTrimResult r;
  utility::MutexLock lk(&server.MhsLock);
  r.found = server.MMhs.Update(key, [&](coin::MhsObj& e) {
    if (now - e.StartDayTime >= kMhsTrimAfter) {
      e.StartDayTime += kMhsTrimStep;
      r.trimmed = true;
      r.accepts = DropOlder(e.Accepts, now);
      r.rejects = DropOlder(e.Rejects, now);
    }
    r.start_day_time = e.StartDayTime;
  });
  return r;
}

}  // namespace stratum
