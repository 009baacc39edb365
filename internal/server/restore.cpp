/*
 * Brings a miner's saved counters back from Redis into its live object and logs the result. The
 * names are copied under TxLock, the cache is read without it, and the values are applied under a
 * second hold, so slow reads do not block other users of the lock. Because the miner may change
 * between the two holds, the counts are added to the live ones instead of replacing them.
 */
#include "internal/server/restore.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/cache/cache.h"
#include "internal/server/coin/mhs.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/stratum/send.h"
#include "internal/utility/proclog.h"
#include "internal/utility/time_text.h"

namespace server {

namespace {

// Gives 0 when the value is missing or holds another type, which leaves a sum unchanged.
int64_t IntOf(const std::optional<cache::MinerValue>& v) {
  if (v)
    if (const auto* i = std::get_if<int64_t>(&*v)) return *i;
  return 0;
}

// An integer is not converted: a value held as int64_t also reads as 0 here.
double FloatOf(const std::optional<cache::MinerValue>& v) {
  if (v)
    if (const auto* d = std::get_if<double>(&*v)) return *d;
  return 0;
}

// Only the length is needed, for the log line; a missing value or one that is no list counts as 0.
size_t ListLength(const std::optional<cache::MhsValue>& v) {
  if (v)
    if (const auto* l = std::get_if<std::vector<cache::CacheMhsItem>>(&*v)) return l->size();
  return 0;
}

}  // namespace

// Meant to run once per miner object, as a second call would add the same saved counts again. The
// miner's Server and its RedisClient must be set, since both are used unchecked.
void RestoreMinerFromCache(coin::MinerObj& miner) {
  coin::ServerContext& server = *miner.Server;
  std::string user, name;
  {
    utility::MutexLock lk(&miner.TxLock);
    user = miner.User;
    name = miner.Miner;
  }
  const std::string index = std::to_string(miner.MinerIndex);
  cache::RedisClient& rc = *server.RedisClient;
  auto load = [&](const char* key) {
    return cache::LoadMinerCache(rc, server.MinerType, user, name, index, key);
  };

  // Read in the order the values are applied.
  const int64_t submits = IntOf(load("submits"));
  const int64_t blocks = IntOf(load("blocks"));
  const int64_t rejects = IntOf(load("rejects"));
  const int64_t retry = IntOf(load("retry"));
  const int64_t staleds = IntOf(load("staleds"));
  const int64_t lowdiffs = IntOf(load("lowdiffs"));
  const int64_t duplicates = IntOf(load("duplicates"));
  const int64_t formats = IntOf(load("formats"));
  const int64_t others = IntOf(load("others"));
  const double accepts = FloatOf(load("accepts"));
  const double rewards = FloatOf(load("rewards"));
  const double fee = FloatOf(load("fee"));
  // Stays empty unless a time was loaded, so that a missing entry cannot overwrite the miner's own
  // start time.
  std::optional<cache::Time> start;
  if (auto v = load("startsubmit"))
    if (const auto* t = std::get_if<cache::Time>(&*v)) start = *t;

  size_t start_cnt = 0, accepts_cnt = 0, rejects_cnt = 0;
  // The lists are loaded only if the server already tracks this miner's key; otherwise all three
  // counts stay 0. They are reported in the log and not stored in the miner.
  if (server.MMhs.Contains(coin::MhsKey(user, name, index))) {
    auto mhs = [&](const char* key) {
      return cache::LoadMhsCache(rc, server.MinerType, user, name, index, key);
    };
    if (auto t = mhs("starttime"); t && std::holds_alternative<cache::Time>(*t)) start_cnt = 1;
    accepts_cnt = ListLength(mhs("accepts"));
    rejects_cnt = ListLength(mhs("rejects"));
  }

  std::string line = "from redis " + user + "." + name;
  {
    utility::MutexLock lk(&miner.TxLock);
    // With 5 saved and 2 counted since the miner connected, the total becomes 7.
    miner.Submits += submits;
    miner.Blocks += blocks;
    miner.Rejects += static_cast<double>(rejects);
    miner.Retry += retry;
    miner.Errors.ErrStaleds += staleds;
    miner.Errors.ErrLowDiffs += lowdiffs;
    miner.Errors.ErrDuplicates += duplicates;
    miner.Errors.ErrFormats += formats;
    miner.Errors.ErrOthers += others;
    // These three are replaced, not added, so a value missing from the cache sets them to 0.
    miner.Accepts = accepts;
    miner.Reward = rewards;
    miner.Fee = fee;
    if (start) miner.StartSubmitTime = start->instant;

    auto add = [&line](const char* label, const std::string& value) {
      line.append(" ").append(label).append(" ").append(value);
    };
    // The line shows the totals after the merge, read under the same hold so that they belong
    // together.
    add("Submits", std::to_string(miner.Submits));
    add("Blocks", std::to_string(miner.Blocks));
    add("Rejects", stratum::DefaultText(miner.Rejects));
    add("Retry", std::to_string(miner.Retry));
    add("ErrStaleds", std::to_string(miner.Errors.ErrStaleds));
    add("ErrLowDiffs", std::to_string(miner.Errors.ErrLowDiffs));
    add("ErrDuplicates", std::to_string(miner.Errors.ErrDuplicates));
    add("ErrFormats", std::to_string(miner.Errors.ErrFormats));
    add("ErrOthers", std::to_string(miner.Errors.ErrOthers));
    add("Accepts", stratum::DefaultText(miner.Accepts));
    add("Reward", stratum::DefaultText(miner.Reward));
    add("Fee", stratum::DefaultText(miner.Fee));
    add("StartSubmitTime", utility::TimeText(miner.StartSubmitTime));
  }
  line += " mhs cnt " + std::to_string(start_cnt) + " " + std::to_string(accepts_cnt) + " " +
          std::to_string(rejects_cnt);
  // Written after the lock is released, as line is a local copy.
  utility::ProcessLine(line);
}

}  // namespace server
