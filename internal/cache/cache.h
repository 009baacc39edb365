// The Redis mirror of each miner's counters and share lists, so a miner that
// connects again (after a disconnect or a restart of the server) gets its
// figures back.
//
// Keys, joined with "_" and no escaping (user and miner names are limited to
// letters, digits and "_" by authorization):
//   pool_<coin>_<user>_<miner>_<index>_<name>   one counter, a plain text
//   mhs_<coin>_<user>_<miner>_<index>_accepts   list of CacheMhsItem JSON,
//   mhs_<coin>_<user>_<miner>_<index>_rejects   oldest first
//   mhs_<coin>_<user>_<miner>_<index>_starttime a time
// Every write gives its key an expiry of 7 days from that write; removing
// the head of a list leaves the expiry alone.
//
// Every operation runs one command (StoreCacheMhsItem two) in the caller's
// thread on the shared client, never retries, writes a process line on
// standard error when it fails and then returns false, 0 or nothing. The
// cache is never required: callers go on after a failure. CacheWrites sends
// a run of store operations in as few round trips as their order allows.
//
// Thread-safety: all functions may be called from many threads at once;
// nothing is atomic across keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/cache/mhs_item.h"
#include "internal/utility/redis.h"
#include "internal/utility/zonedtime.h"

namespace cache {

using utility::RedisClient;
// A point in time with the zone offset it is written in.
using Time = utility::ZonedTime;

inline constexpr std::chrono::seconds kExpiry{604800};

// Text and value form of a counter name.
enum class ValueClass { kFloat, kInt, kTime };

// The class of one of the fifteen counter names ("fee", "diff", "accepts",
// "rewards": floating-point; "retry", "blocks", "others", "rejects",
// "formats", "staleds", "submits", "lowdiffs", "duplicates": integer;
// "lastsubmit", "startsubmit": time). Names compare byte for byte, so "Fee"
// is not a counter name. nullopt for any other name.
[[nodiscard]] std::optional<ValueClass> CounterClass(std::string_view name);

// A value read back by LoadMinerCache.
using MinerValue = std::variant<double, int64_t, Time>;
// A value read back by LoadMhsCache: a share list or the start time.
using MhsValue = std::variant<std::vector<CacheMhsItem>, Time>;
// A value handed to the Store*Cache operations that take any value. Only
// double, int64_t, Time and CacheMhsItem are ever stored; the others exist
// so a caller's wrong type is refused with a line rather than converted.
using AnyValue = std::variant<double, int64_t, Time, CacheMhsItem, std::string, int, bool>;

struct FoundTime {
  Time time;  // the zero time Time{} when !found
  bool found = false;
};

struct FoundItem {
  CacheMhsItem item;
  bool found = false;
};

// "pool_<coin>_<user>_<miner>_<index>_<name>" and "mhs_..." in the same form.
[[nodiscard]] std::string MinerKey(std::string_view coin, std::string_view user,
                                   std::string_view miner, std::string_view index,
                                   std::string_view name);
[[nodiscard]] std::string MhsKey(std::string_view coin, std::string_view user,
                                 std::string_view miner, std::string_view index,
                                 std::string_view name);

// Whole-key operations.
// GET and decimal parse; 0 on any failure (a missing key included).
[[nodiscard]] int64_t LoadIntCache(RedisClient& client, std::string_view key_int);
// SET of the decimal text with the 7-day expiry.
[[nodiscard]] bool StoreIntCache(RedisClient& client, std::string_view key, int64_t intNumber);
// GET and parse; 0 on any failure.
[[nodiscard]] double LoadFloatCache(RedisClient& client, std::string_view key_float);
// SET of the plain shortest decimal text with the 7-day expiry.
[[nodiscard]] bool StoreFloatCache(RedisClient& client, std::string_view key, double floatNumber);
// GET and RFC 3339 parse (fractions accepted); the parsed offset is kept.
[[nodiscard]] FoundTime LoadTimeCache(RedisClient& client, std::string_view keyTime);
// SET of the RFC 3339 text (whole seconds, the value's offset), 7-day expiry.
[[nodiscard]] bool StoreTimeCache(RedisClient& client, std::string_view key, const Time& timeValue);
// RPUSH of the item's JSON, then EXPIRE 7 days. An element pushed before a
// failed EXPIRE stays in the list.
[[nodiscard]] bool StoreCacheMhsItem(RedisClient& client, std::string_view key,
                                     const CacheMhsItem& item);
// LPOP and decode.
[[nodiscard]] FoundItem PopCacheMhsItem(RedisClient& client, std::string_view key);

// Operations that build the key from its parts.
// pool_ counter by the class of its name: a double (0 when missing or
// unreadable), an int64_t (likewise), a Time only when one was found;
// nothing for a name outside the table.
[[nodiscard]] std::optional<MinerValue> LoadMinerCache(RedisClient& client, std::string_view coin,
                                                       std::string_view user,
                                                       std::string_view miner,
                                                       std::string_view index,
                                                       std::string_view pool_key);
// Stores val with the operation of the name's class when val has that class
// (double, int64_t, Time); otherwise writes nothing and returns false.
[[nodiscard]] bool StoreMinerCache(RedisClient& client, std::string_view coin,
                                   std::string_view user, std::string_view miner,
                                   std::string_view index, std::string_view pool_key,
                                   const AnyValue& val);
// "accepts"/"rejects": drops the oldest element of that list and returns
// true (also for an empty or missing list). Any other name: false, and
// nothing is sent.
[[nodiscard]] bool RemoveMhsCache(RedisClient& client, std::string_view coin, std::string_view user,
                                  std::string_view miner, std::string_view index,
                                  std::string_view key);
// "accepts"/"rejects": every element that decodes, oldest first (possibly
// none); "starttime": the time when found; anything else: nothing.
[[nodiscard]] std::optional<MhsValue> LoadMhsCache(RedisClient& client, std::string_view coin,
                                                   std::string_view user, std::string_view miner,
                                                   std::string_view index, std::string_view key);
// "accepts"/"rejects" append a CacheMhsItem; "starttime" stores a Time.
// A val of another type, or another name, is refused with false.
[[nodiscard]] bool StoreMhsCache(RedisClient& client, std::string_view coin, std::string_view user,
                                 std::string_view miner, std::string_view index,
                                 std::string_view key, const AnyValue& val);

struct Write;  // one resolved store operation (cache.cpp)

// A run of StoreMinerCache and StoreMhsCache writes sent together: the same
// commands in the same order, each failure logged with its operation's line
// in that order, but one round trip for every command up to and including
// a list push and one for its EXPIRE and the commands after it (the EXPIRE
// is sent only once the push succeeded, as StoreCacheMhsItem does). The
// caller learns nothing of the outcome. Not thread-safe; one per task.
class CacheWrites {
 public:
  explicit CacheWrites(RedisClient& client) : client_(client) {}
  CacheWrites(const CacheWrites&) = delete;
  CacheWrites& operator=(const CacheWrites&) = delete;
  // Sends what is still pending.
  ~CacheWrites() { Flush(); }

  // As StoreMinerCache and StoreMhsCache, sent by a later call or Flush.
  void StoreMiner(std::string_view coin, std::string_view user, std::string_view miner,
                  std::string_view index, std::string_view pool_key, const AnyValue& val);
  void StoreMhs(std::string_view coin, std::string_view user, std::string_view miner,
                std::string_view index, std::string_view key, const AnyValue& val);
  // Sends every pending command and handles the replies.
  void Flush();

 private:
  enum class Op { kSet, kPush, kExpire };
  struct Entry {
    Op op;
    const char* tag;  // kSet: the operation named in its failure line
    std::string key;
  };
  void Queue(Write w);
  void Send();

  RedisClient& client_;
  utility::RedisBatch batch_;
  std::vector<Entry> entries_;
  std::vector<utility::RedisResult<int64_t>> results_;
};

}  // namespace cache
