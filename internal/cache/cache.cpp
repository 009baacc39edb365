/*
 * Stores and loads per-miner counters, times and item lists in Redis as text. A store first
 * becomes a Write, which fixes the key, the encoded text or the refusal line before anything is
 * sent. The Store functions then run that Write at once, while CacheWrites queues it in a batch
 * and reports the results in the order the writes were queued. Both routes put an expiry on what
 * they store and share the same failure lines. The load functions build the same keys and turn a
 * failed read or parse into a logged line and a fallback value.
 */
#include "internal/cache/cache.h"

#include <iterator>

#include "internal/cache/value_text.h"
#include "internal/utility/proclog.h"

namespace cache {

namespace {

using utility::ProcessLine;

// Builds family, coin, user, miner, index and name into one key with "_" between the parts after
// the family. For example "pool_", "nexa", "u", "m", "0", "retry" gives "pool_nexa_u_m_0_retry".
// Stores and loads both get their keys here, so a change in the layout leaves values already in
// Redis out of reach.
std::string JoinKey(std::string_view family, std::string_view coin, std::string_view user,
                    std::string_view miner, std::string_view index, std::string_view name) {
  std::string k;
  k.reserve(family.size() + coin.size() + user.size() + miner.size() + index.size() +
            name.size() + 5);
  k.append(family).append(coin).append("_").append(user).append("_").append(miner);
  k.append("_").append(index).append("_").append(name);
  return k;
}

const char* TypeName(const AnyValue& v) {
  // The names are indexed by the variant's alternative, so they must stand in the order in which
  // AnyValue lists its types. The assertion below catches a missing or extra name, but not two
  // that are swapped.
  static constexpr const char* kNames[] = {"double", "int64", "time", "CacheMhsItem",
                                           "string", "int",   "bool"};
  static_assert(std::size(kNames) == std::variant_size_v<AnyValue>);
  return kNames[v.index()];
}

const char* ClassName(ValueClass c) {
  switch (c) {
    case ValueClass::kFloat: return "floating-point";
    case ValueClass::kInt: return "integer";
    case ValueClass::kTime: return "time";
  }
  return "";
}

// This form names the key as well: tag, what, key, then ", " and the error. The tag and the text
// are joined with nothing between them, so any blank has to be part of what.
void Line(std::string_view tag, std::string_view what, std::string_view key,
          std::string_view err) {
  std::string s;
  s.append(tag).append(what).append(key).append(", ").append(err);
  ProcessLine(s);
}

void Line(std::string_view tag, std::string_view what, std::string_view err) {
  std::string s;
  s.append(tag).append(what).append(err);
  ProcessLine(s);
}

bool IsMhsList(std::string_view name) { return name == "accepts" || name == "rejects"; }

// The lines of a failed write, as each store operation writes them.
void StoreFailed(const char* tag, std::string_view key, std::string_view err) {
  Line(tag, "Error storing data in Redis: ", key, err);
}
void PushFailed(std::string_view err) {
  Line("[StoreCacheMhsItem]", "Error pushing data to Redis list: ", err);
}
void ExpireFailed(std::string_view err) {
  Line("[StoreCacheMhsItem]", " Error setting expiration for Redis key: ", err);
}
// Only builds the text. It goes into a refused Write and is logged when that Write is run or
// queued, which keeps it in order with the lines of other writes.
std::string InvalidType(const char* tag, const std::string& key, const char* expected,
                        const AnyValue& val) {
  return std::string(tag) + "Invalid type for " + key + ": expected " + expected + ", got " +
         TypeName(val);
}

}  // namespace

// One store operation resolved into what it sends: a SET (tag names the
// operation in its failure line), a list push, or nothing, with the line
// that refuses it.
struct Write {
  enum class Kind { kRefused, kSet, kPush } kind = Kind::kRefused;
  // Stays null for a push, whose failure lines carry a fixed tag, and for a refusal, whose line is
  // already complete.
  const char* tag = nullptr;
  std::string key, text, refusal;
};

namespace {

Write Refused(std::string line) {
  Write w;
  w.refusal = std::move(line);
  return w;
}

Write SetOf(const char* tag, std::string key, std::string text) {
  return {Write::Kind::kSet, tag, std::move(key), std::move(text), {}};
}

// The item is encoded before Redis is contacted, so an encoding failure becomes a refusal and
// leaves the list untouched.
Write PushOf(std::string key, const CacheMhsItem& item) {
  std::string text, err;
  if (!EncodeCacheMhsItem(item, text, err))
    return Refused("[StoreCacheMhsItem]Error marshalling CacheMhsItem to JSON: " + err);
  return {Write::Kind::kPush, nullptr, std::move(key), std::move(text), {}};
}

// The counter's name decides which type val must hold, and nothing is converted. "retry" needs an
// int64_t, so a val holding a plain int is refused with "expected integer, got int".
Write MinerWrite(std::string_view coin, std::string_view user, std::string_view miner,
                 std::string_view index, std::string_view pool_key, const AnyValue& val) {
  auto cls = CounterClass(pool_key);
  if (!cls) return Refused("[StoreMinerCache]Unknown pool_key: " + std::string(pool_key));
  std::string key = MinerKey(coin, user, miner, index, pool_key);
  // Each case returns when the type matches and otherwise breaks to the refusal at the end. The
  // key is moved from only in the returning branches, so it is still intact for that refusal line.
  switch (*cls) {
    case ValueClass::kFloat:
      if (auto* d = std::get_if<double>(&val))
        return SetOf("[StoreFloatCache]", std::move(key), FormatPlainFloat(*d));
      break;
    case ValueClass::kInt:
      if (auto* i = std::get_if<int64_t>(&val))
        return SetOf("[StoreIntCache]", std::move(key), FormatInt(*i));
      break;
    case ValueClass::kTime:
      if (auto* t = std::get_if<Time>(&val))
        return SetOf("[StoreTimeCache]", std::move(key), utility::FormatRFC3339(*t));
      break;
  }
  return Refused(InvalidType("[StoreMinerCache]", key, ClassName(*cls), val));
}

// Here "accepts" and "rejects" are lists of items, whereas MinerWrite treats the same names as
// single numbers. The "mhs_" and "pool_" families keep the two kinds of value under separate keys.
Write MhsWrite(std::string_view coin, std::string_view user, std::string_view miner,
               std::string_view index, std::string_view key, const AnyValue& val) {
  const char* expected = nullptr;
  if (IsMhsList(key)) {
    if (auto* item = std::get_if<CacheMhsItem>(&val))
      return PushOf(MhsKey(coin, user, miner, index, key), *item);
    expected = "CacheMhsItem";
  } else if (key == "starttime") {
    if (auto* t = std::get_if<Time>(&val))
      return SetOf("[StoreTimeCache]", MhsKey(coin, user, miner, index, key),
                   utility::FormatRFC3339(*t));
    expected = "time";
  } else {
    return Refused("[StoreMhsCache]Unknown key: " + std::string(key));
  }
  return Refused(InvalidType("[StoreMhsCache]", MhsKey(coin, user, miner, index, key), expected, val));
}

// A SET with the expiry, its failure logged under tag.
bool SetLogged(RedisClient& client, const char* tag, std::string_view key, std::string_view text) {
  // The expiry goes with each SET, so every successful store starts the key's lifetime anew.
  auto r = client.Set(key, text, kExpiry);
  if (!r.ok) {
    StoreFailed(tag, key, r.error);
    return false;
  }
  return true;
}

// RPUSH then, once it succeeded, EXPIRE, each failure with its line.
bool PushAndExpire(RedisClient& client, std::string_view key, std::string_view text) {
  auto pushed = client.RPush(key, text);
  if (!pushed.ok) {
    PushFailed(pushed.error);
    return false;
  }
  // RPUSH sets no expiry of its own, so this second command is needed. If it fails the function
  // returns false although the element is already in the list, so a caller that repeats the store
  // would add it twice.
  auto expired = client.Expire(key, kExpiry);
  if (!expired.ok) {
    ExpireFailed(expired.error);
    return false;
  }
  return true;
}

// Runs a resolved write on its own.
bool RunWrite(RedisClient& client, const Write& w) {
  switch (w.kind) {
    case Write::Kind::kRefused:
      ProcessLine(w.refusal);
      return false;
    case Write::Kind::kPush:
      return PushAndExpire(client, w.key, w.text);
    case Write::Kind::kSet:
      break;
  }
  return SetLogged(client, w.tag, w.key, w.text);
}

}  // namespace

// The match is exact and case-sensitive. The class found here picks both the type a store accepts
// and the parser a load uses, so changing an entry also changes how values already stored are
// read.
std::optional<ValueClass> CounterClass(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    ValueClass cls;
  } kTable[] = {
      {"fee", ValueClass::kFloat},        {"diff", ValueClass::kFloat},
      {"accepts", ValueClass::kFloat},    {"rewards", ValueClass::kFloat},
      {"retry", ValueClass::kInt},        {"blocks", ValueClass::kInt},
      {"others", ValueClass::kInt},       {"rejects", ValueClass::kInt},
      {"formats", ValueClass::kInt},      {"staleds", ValueClass::kInt},
      {"submits", ValueClass::kInt},      {"lowdiffs", ValueClass::kInt},
      {"duplicates", ValueClass::kInt},   {"lastsubmit", ValueClass::kTime},
      {"startsubmit", ValueClass::kTime},
  };
  for (const auto& e : kTable)
    if (e.name == name) return e.cls;
  return std::nullopt;
}

std::string MinerKey(std::string_view coin, std::string_view user, std::string_view miner,
                     std::string_view index, std::string_view name) {
  return JoinKey("pool_", coin, user, miner, index, name);
}

std::string MhsKey(std::string_view coin, std::string_view user, std::string_view miner,
                   std::string_view index, std::string_view name) {
  return JoinKey("mhs_", coin, user, miner, index, name);
}

// Returns 0 when the read or the parse fails, which a caller can't tell from a stored 0; only the
// logged line shows the difference.
int64_t LoadIntCache(RedisClient& client, std::string_view key_int) {
  auto r = client.Get(key_int);
  if (!r.ok) {
    Line("[LoadIntCache]", "Error retrieving data from Redis: ", key_int, r.error);
    return 0;
  }
  int64_t v = 0;
  std::string err;
  if (!ParseInt(r.value, v, err)) {
    Line("[LoadIntCache]", "Error parsing integer from string: ", err);
    return 0;
  }
  return v;
}

bool StoreIntCache(RedisClient& client, std::string_view key, int64_t intNumber) {
  return SetLogged(client, "[StoreIntCache]", key, FormatInt(intNumber));
}

double LoadFloatCache(RedisClient& client, std::string_view key_float) {
  auto r = client.Get(key_float);
  if (!r.ok) {
    Line("[LoadFloatCache]", "Error retrieving data from Redis: ", key_float, r.error);
    return 0;
  }
  double v = 0;
  std::string err;
  if (!ParseFloat(r.value, v, err)) {
    Line("[LoadFloatCache]", "Error parsing float from string: ", err);
    return 0;
  }
  return v;
}

bool StoreFloatCache(RedisClient& client, std::string_view key, double floatNumber) {
  return SetLogged(client, "[StoreFloatCache]", key, FormatPlainFloat(floatNumber));
}

// A time has no natural fallback like the 0 of the numeric loads, so found tells whether time may
// be used. It is set only after the parse has succeeded, and a failed parse returns a fresh object
// instead of a half-filled one.
FoundTime LoadTimeCache(RedisClient& client, std::string_view keyTime) {
  auto r = client.Get(keyTime);
  if (!r.ok) {
    Line("[LoadTimeCache]", "Error retrieving data from Redis: ", keyTime, r.error);
    return {};
  }
  FoundTime out;
  std::string err;
  if (!utility::ParseRFC3339(r.value, out.time, &err)) {
    Line("[LoadTimeCache]", "Error parsing time from string: ", err);
    return {};
  }
  out.found = true;
  return out;
}

bool StoreTimeCache(RedisClient& client, std::string_view key, const Time& timeValue) {
  return SetLogged(client, "[StoreTimeCache]", key, utility::FormatRFC3339(timeValue));
}

bool StoreCacheMhsItem(RedisClient& client, std::string_view key, const CacheMhsItem& item) {
  return RunWrite(client, PushOf(std::string(key), item));
}

// Takes from the head of the list while stores append at the tail, so items come out oldest first.
// The element leaves Redis before it is decoded, so one that does not decode is logged and lost.
FoundItem PopCacheMhsItem(RedisClient& client, std::string_view key) {
  auto r = client.LPop(key);
  if (!r.ok) {
    Line("[PopCacheMhsItem]", "Error retrieving data from Redis list: ", r.error);
    return {};
  }
  FoundItem out;
  std::string err;
  if (!DecodeCacheMhsItem(r.value, out.item, err)) {
    Line("[PopCacheMhsItem]", "Error unmarshalling JSON to CacheMhsItem: ", err);
    return {};
  }
  out.found = true;
  return out;
}

// An empty result means an unknown name or a time that could not be loaded. A float or integer
// counter that could not be loaded comes back as 0 instead.
std::optional<MinerValue> LoadMinerCache(RedisClient& client, std::string_view coin,
                                         std::string_view user, std::string_view miner,
                                         std::string_view index, std::string_view pool_key) {
  auto cls = CounterClass(pool_key);
  if (!cls) {
    Line("[LoadMinerCache]", "Unknown pool_key: ", pool_key);
    return std::nullopt;
  }
  std::string key = MinerKey(coin, user, miner, index, pool_key);
  switch (*cls) {
    case ValueClass::kFloat: return MinerValue(LoadFloatCache(client, key));
    case ValueClass::kInt: return MinerValue(LoadIntCache(client, key));
    case ValueClass::kTime: {
      FoundTime t = LoadTimeCache(client, key);
      if (!t.found) return std::nullopt;
      return MinerValue(t.time);
    }
  }
  return std::nullopt;
}

bool StoreMinerCache(RedisClient& client, std::string_view coin, std::string_view user,
                     std::string_view miner, std::string_view index, std::string_view pool_key,
                     const AnyValue& val) {
  return RunWrite(client, MinerWrite(coin, user, miner, index, pool_key, val));
}

// The result tells only whether key names a list: it is true even if the pop failed or found
// nothing, and false for "starttime", which is left alone.
bool RemoveMhsCache(RedisClient& client, std::string_view coin, std::string_view user,
                    std::string_view miner, std::string_view index, std::string_view key) {
  if (!IsMhsList(key)) return false;
  // The oldest element is dropped, not used; a Redis failure is logged by the pop.
  (void)PopCacheMhsItem(client, MhsKey(coin, user, miner, index, key));
  return true;
}

std::optional<MhsValue> LoadMhsCache(RedisClient& client, std::string_view coin,
                                     std::string_view user, std::string_view miner,
                                     std::string_view index, std::string_view key) {
  if (IsMhsList(key)) {
    std::vector<CacheMhsItem> items;
    // The range 0 to -1 is the whole list, read oldest first and without removing anything.
    auto r = client.LRange(MhsKey(coin, user, miner, index, key), 0, -1);
    if (!r.ok) {
      Line("[LoadMhsCache]", "Error getting list values: ", r.error);
      // A failed read gives an empty list, not an empty optional, so a caller sees it as a list
      // without items.
      return MhsValue(std::move(items));
    }
    items.reserve(r.value.size());
    std::string err;
    for (const std::string& text : r.value) {
      CacheMhsItem item;
      // An element that does not decode is skipped without a line, so the result can be shorter
      // than the list in Redis.
      if (DecodeCacheMhsItem(text, item, err)) items.push_back(std::move(item));
    }
    return MhsValue(std::move(items));
  }
  if (key == "starttime") {
    FoundTime t = LoadTimeCache(client, MhsKey(coin, user, miner, index, key));
    if (!t.found) return std::nullopt;
    return MhsValue(t.time);
  }
  return std::nullopt;
}

bool StoreMhsCache(RedisClient& client, std::string_view coin, std::string_view user,
                   std::string_view miner, std::string_view index, std::string_view key,
                   const AnyValue& val) {
  return RunWrite(client, MhsWrite(coin, user, miner, index, key, val));
}

// Keeps batch_ and entries_ in step: each command added to one has its entry at the same position
// in the other, which is how Send matches results to keys. With a push of A followed by a SET of
// B, the RPUSH is sent first, and the next batch then holds EXPIRE A and SET B.
void CacheWrites::Queue(Write w) {
  // A push must be answered before anything follows it.
  if (!entries_.empty() && entries_.back().op == Op::kPush) Send();
  switch (w.kind) {
    case Write::Kind::kRefused:
      Flush();  // the lines of the writes before it come first
      ProcessLine(w.refusal);
      return;
    case Write::Kind::kPush:
      // The batch has to be given the key before the next line moves it into the entry.
      batch_.RPush(w.key, w.text);
      entries_.push_back({Op::kPush, nullptr, std::move(w.key)});
      return;
    case Write::Kind::kSet:
      batch_.Set(w.key, w.text, kExpiry);
      entries_.push_back({Op::kSet, w.tag, std::move(w.key)});
      return;
  }
}

// Runs the batch once and logs its failures in queue order. After a successful push it leaves one
// new EXPIRE queued, so entries_ may not be empty when it returns; a failed push queues none.
void CacheWrites::Send() {
  client_.Run(batch_, results_);
  bool pushed = false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const auto& r = results_[i];
    if (e.op == Op::kPush && r.ok) pushed = true;  // only ever the last entry
    if (r.ok) continue;
    if (e.op == Op::kSet) StoreFailed(e.tag, e.key, r.error);
    if (e.op == Op::kPush) PushFailed(r.error);
    if (e.op == Op::kExpire) ExpireFailed(r.error);
  }
  // The key is taken out before entries_ is cleared, since it is needed again for the EXPIRE.
  std::string expire_key = pushed ? std::move(entries_.back().key) : std::string();
  batch_.Clear();
  entries_.clear();
  if (pushed) {
    batch_.Expire(expire_key, kExpiry);
    entries_.push_back({Op::kExpire, nullptr, std::move(expire_key)});
  }
}

// One Send is not enough when the batch ends in a push, because the EXPIRE is queued only after
// the push has succeeded. The second round then holds just that EXPIRE and leaves nothing behind,
// so the loop ends after at most two rounds.
void CacheWrites::Flush() {
  while (!entries_.empty()) Send();
}

// Returns nothing: a refusal is logged during this call, but a Redis failure shows up only once a
// later push, refusal or Flush sends the batch.
void CacheWrites::StoreMiner(std::string_view coin, std::string_view user, std::string_view miner,
                             std::string_view index, std::string_view pool_key,
                             const AnyValue& val) {
  Queue(MinerWrite(coin, user, miner, index, pool_key, val));
}

void CacheWrites::StoreMhs(std::string_view coin, std::string_view user, std::string_view miner,
                           std::string_view index, std::string_view key, const AnyValue& val) {
  Queue(MhsWrite(coin, user, miner, index, key, val));
}

}  // namespace cache
