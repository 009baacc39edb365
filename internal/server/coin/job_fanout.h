// Steps of a new bus job that both coin back-ends share: the walk over the
// miners that copies the job into each one, and the pending-difficulty
// decision of the notify.
//
// Thread-safety: FanOutJob runs in the job-intake task; it takes the
// miners map's shard locks one at a time to list the miners, then each
// miner's TxLock in turn, and nothing else. The list it fills is the
// caller's (the job intake owns one for all its jobs). TakePendingDifficulty
// expects the caller to hold the miner's TxLock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/logger.h"
#include "internal/utility/thread_annotations.h"

namespace coin {

// Applies a pending difficulty: a DifficultyNext more than 10 % away from
// Difficulty (ratio above 1.1 or below 0.9) replaces it. The pending value
// is dropped in every case. True when Difficulty changed and the miner
// must be told.
[[nodiscard]] inline bool TakePendingDifficulty(MinerObj& miner)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  if (!(miner.Diff.DifficultyNext > -1)) return false;
  double r = miner.Diff.DifficultyNext / miner.Diff.Difficulty;
  bool changed = r > 1.1 || r < 0.9;
  if (changed) miner.Diff.Difficulty = miner.Diff.DifficultyNext;
  miner.Diff.DifficultyNext = -1;
  return changed;
}

// A miner gets the notify of a new job while its connection is younger
// than this, whatever its status (the notify itself then checks it).
inline constexpr std::chrono::seconds kFreshConnection{600};

// The miners of one fan-out in the order it serves them. The job intake
// keeps one from job to job, so that the lists' memory stays mapped: at
// 10,000 miners they take a few hundred KB, which malloc would otherwise
// map afresh for every job, one page fault per page.
struct FanOutList {
  std::vector<std::shared_ptr<MinerObj>> miners;     // in the map's order
  std::vector<std::pair<uint64_t, uint32_t>> order;  // (ConnSeq, index into miners), sorted

  [[nodiscard]] size_t size() const { return order.size(); }
  [[nodiscard]] MinerObj& operator[](size_t i) const { return *miners[order[i].second]; }
  // Drops the references, keeps the memory.
  void Clear() {
    miners.clear();
    order.clear();
  }
};

// Fills out with the miners of server.Miners (entries that are not miners
// left out) in the order the listener numbered them, records it did not
// number first in the map's order. Sending in that order walks the
// sockets' kernel objects in the order they were made, which makes a
// fan-out markedly cheaper than the map's order.
inline void ListInConnectionOrder(const ServerContext& server, FanOutList& out) {
  // The number is read as the record is taken, on the line its reference
  // count has just been written to, so no record is read twice; the sort
  // moves (number, position) pairs, not the records' pointers.
  out.Clear();
  const size_t size = server.Miners.Size();
  out.miners.reserve(size);
  out.order.reserve(size);
  server.Miners.ForEachLocked([&](const std::shared_ptr<MinerObj>& m) {
    if (!m) return;
    out.order.emplace_back(m->ConnSeq, static_cast<uint32_t>(out.miners.size()));
    out.miners.push_back(m);
  });
  std::sort(out.order.begin(), out.order.end());  // equal numbers by position: the map's order
}

// Starts loading the parts of a miner record that its step of the walk
// reads, so that they arrive while the miners before it are served (at
// 10,000 miners a job took up to 40 ms longer without it).
// Addresses only: nothing is read.
inline void PrefetchMiner(const MinerObj& m) NO_THREAD_SAFETY_ANALYSIS {
  const char* from = reinterpret_cast<const char*>(&m.ConnSetupTime);
  const char* to = reinterpret_cast<const char*>(&m.Diff.Difficulty + 1);
  for (const char* p = from; p < to; p += 64) __builtin_prefetch(p);
  __builtin_prefetch(&m.Status);
  __builtin_prefetch(&m.Protocol);
  __builtin_prefetch(&m.Zlog);
}

// The per-miner step for every entry of server.Miners, one after another,
// in the order of ListInConnectionOrder (filled into miners, which is
// emptied again, its memory kept, before the return): the "[server]" line
// "lock": "start", then under the miner's TxLock parse(miner) copies the
// new job into it, then "lock": "end"; then, without the lock,
// notify(miner) for a fresh connection or an "authorized"/"online" miner.
// Returns when every miner has been handled.
template <typename Parse, typename NotifyFn>
void FanOutJob(ServerContext& server, FanOutList& miners, utility::Logger& log, Parse&& parse,
               NotifyFn&& notify) {
  ListInConnectionOrder(server, miners);
  // Holds no miner beyond the walk, whatever happens in it.
  struct ClearOnExit {
    FanOutList& list;
    ~ClearOnExit() { list.Clear(); }
  } clear{miners};
  // The two lines around each miner's copy differ only in their time, so
  // they are rendered once per job (at 10,000 miners rendering them for
  // each miner costs about 15 ms a job).
  const utility::PreparedLine lock_start =
      log.Prepare(utility::LogLevel::Info, "[server]", {{"lock", "start"}});
  const utility::PreparedLine lock_end =
      log.Prepare(utility::LogLevel::Info, "[server]", {{"lock", "end"}});
  for (size_t i = 0; i < miners.size(); ++i) {
    if (i + 2 < miners.size()) PrefetchMiner(miners[i + 2]);
    MinerObj& miner = miners[i];
    log.Write(lock_start);
    bool active;  // the status as read with the copy
    {
      utility::MutexLock lk(&miner.TxLock);
      active = miner.Status == "online" || miner.Status == "authorized";
      parse(miner);
    }
    log.Write(lock_end);
    const bool fresh = MinerObj::Clock::now() - miner.ConnSetupTime < kFreshConnection;
    if (fresh || active) notify(miner);
  }
}

}  // namespace coin
