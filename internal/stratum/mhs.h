// Hashrate bookkeeping: the share lists of each user, miner and index in
// ServerContext::MMhs, from which the statistics task computes the hashrate
// windows, and their mirror in the Redis cache.
//
// Locking: every change of an entry (creation, append, status, trim) is one
// read-change-write of the whole entry with ServerContext::MhsLock held, so
// a share appended by one task is never lost to a change by another. The
// change is made in place in the map: an append costs the same whatever the
// length of the lists. No other lock is taken while MhsLock is held (the
// map's own shard lock aside); the Redis write of UpdateMhs comes after its
// release. The functions that take a MinerObj read its names and status
// under its TxLock first and release it, so their caller must not hold it.
//
// Keys: "<User>.<Miner>_<index>" in memory and the cache keys in Redis are
// built from the miner's User and Miner only, which authorization limits to
// letters, digits and "_".
//
// Thread-safety: every function may be called from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace cache {
class CacheWrites;
}  // namespace cache

namespace coin {
struct MinerObj;
struct ServerContext;
}  // namespace coin

namespace stratum {

// Creates the entry of user, minerName and index in miner.Server->MMhs when
// it is missing: MinerId and Status as given, Name the miner's coin name,
// empty share lists, StartDayTime now. An existing entry is left as it is.
void InitMinerMhs(coin::MinerObj& miner, const std::string& user, const std::string& minerName,
                  const std::string& index, const std::string& minerId, const std::string& status);

// Appends one share (now, diff) to the miner's entry, to Accepts when accept
// is true and to Rejects otherwise, and gives the entry the miner's Status
// and MinerId; then pushes the share to the miner's Redis list "accepts" or
// "rejects". When the miner has no entry, does nothing at all (no Redis
// write either). A failed Redis write is logged by the cache; the entry
// keeps the share all the same. The server context's Redis client must be
// set.
void UpdateMhs(coin::MinerObj& miner, bool accept, double diff);
// The same with the Redis push added to writes, to go with the caller's
// other cache writes.
void UpdateMhs(coin::MinerObj& miner, bool accept, double diff, cache::CacheWrites& writes);

// Gives the miner's entry, when there is one, the miner's Status and
// MinerId.
void UpdateMhsStatus(coin::MinerObj& miner);

// The trimming of the statistics task: an entry is trimmed once
// kMhsTrimAfter has passed since its StartDayTime; a trim moves
// StartDayTime on by kMhsTrimStep and drops the shares older than kMhsKeep.
inline constexpr std::chrono::seconds kMhsTrimAfter{187200};  // 52 h
inline constexpr std::chrono::seconds kMhsTrimStep{14400};    // 4 h
inline constexpr std::chrono::seconds kMhsKeep{172800};       // 48 h

struct MhsTrimResult {
  bool found = false;    // the entry exists
  bool trimmed = false;  // it was due, and StartDayTime moved on
  size_t accepts = 0;    // shares dropped from the front of Accepts
  size_t rejects = 0;    // shares dropped from the front of Rejects
  // StartDayTime after the trim (found only), for the "starttime" mirror.
  std::chrono::system_clock::time_point start_day_time{};
};

// One read-change-write of the entry for key under MhsLock: when at least
// kMhsTrimAfter has passed between its StartDayTime and now, moves
// StartDayTime on by kMhsTrimStep and drops, oldest first, the leading
// shares of each list that are more than kMhsKeep older than now, stopping
// at the first that is not. Shares appended meanwhile by other tasks are
// never lost. Touches no Redis list: the caller removes as many elements
// from each Redis list as the result reports.
[[nodiscard]] MhsTrimResult TrimMhs(coin::ServerContext& server, const std::string& key,
                                    std::chrono::system_clock::time_point now);

}  // namespace stratum
