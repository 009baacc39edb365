// Steps of a new bus job that both coin back-ends share: the walk over the
// miners that copies the job into each one, and the pending-difficulty
// decision of the notify.
//
// Thread-safety: FanOutJob runs in the job-intake task; it takes the
// miners map's shard locks one at a time to list the miners, then each
// miner's TxLock in turn, and nothing else. Its list of miners belongs to
// the calling thread, so a notify must not start another fan-out on it.
// TakePendingDifficulty expects the caller to hold the miner's TxLock.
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

// Starts loading the parts of a miner record that its per-miner step
// reads (the connection, job and difficulty fields, the status, protocol
// and per-miner log), so they arrive while the miners before it are served.
// Addresses only: nothing is read.
inline void PrefetchMiner(const MinerObj& m) NO_THREAD_SAFETY_ANALYSIS {
  const char* from = reinterpret_cast<const char*>(&m.ConnSetupTime);
  const char* to = reinterpret_cast<const char*>(&m.Diff.Difficulty + 1);
  for (const char* p = from; p < to; p += 64) __builtin_prefetch(p);
  __builtin_prefetch(&m.Status);
  __builtin_prefetch(&m.Protocol);
  __builtin_prefetch(&m.Zlog);
}

// The second step of that: starts loading the connection, the per-miner
// log and its file, the extranonce1 text the job's copy compares, and the
// ring slots its notify's job records will touch, whose addresses the
// record holds once its own lines have arrived (the first step, a miner
// earlier).
inline void PrefetchReached(const MinerObj& m) {
  if (const void* c = m.Hints.Conn.load(std::memory_order_relaxed)) {
    __builtin_prefetch(c);  // the descriptor's lock and the descriptor
    __builtin_prefetch(static_cast<const char*>(c) + 64);
  }
  if (const void* z = m.Hints.Zlog.load(std::memory_order_relaxed)) __builtin_prefetch(z);
  if (const void* f = m.Hints.LogR.load(std::memory_order_relaxed)) __builtin_prefetch(f);
  m.Jobs.Prefetch();
  if (const void* j = m.Hints.JobListFront.load(std::memory_order_relaxed)) __builtin_prefetch(j, 1);
  if (const void* j = m.Hints.JobListBack.load(std::memory_order_relaxed)) __builtin_prefetch(j);
  if (const void* e = m.Hints.Extranonce1.load(std::memory_order_relaxed)) __builtin_prefetch(e);
}

// The miners of one fan-out in the order it serves them. Kept from one job
// to the next by its thread (see FanOutJob), so that the lists' memory
// stays mapped: at 10,000 miners they take a few hundred KB, which malloc
// would otherwise map afresh for every job, one page fault per page.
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

// The per-miner step for every entry of server.Miners, one after another:
// under the miner's TxLock, parse(miner) copies the new job into it; then,
// without the lock, notify(miner) for a fresh connection or an
// "authorized"/"online" miner, in the order of ListInConnectionOrder.
// Returns when every miner has been handled.
template <typename Parse, typename NotifyFn>
void FanOutJob(ServerContext& server, utility::Logger& log, Parse&& parse, NotifyFn&& notify) {
  // The two lines around each miner's copy differ only in their time.
  const utility::PreparedLine lock_start =
      log.Prepare(utility::LogLevel::Info, "[server]", {{"lock", "start"}});
  const utility::PreparedLine lock_end =
      log.Prepare(utility::LogLevel::Info, "[server]", {{"lock", "end"}});
  const bool lock_lines = log.Enabled(utility::LogLevel::Info);
  auto step = [&](MinerObj& miner) {
    // "start" is stamped before the lock. It goes out at once only when the
    // lock is held elsewhere, so that a lock that never comes still shows;
    // otherwise it is queued together with "end", one chunk for the two.
    const utility::LineTime start_at = lock_lines ? utility::LineTime::Now() : utility::LineTime{};
    bool waited = false;
    bool active;  // the status as read with the copy
    {
      utility::MutexLock lk(&miner.TxLock, [&] {
        log.Write(lock_start, start_at);
        waited = true;
      });
      active = miner.Status == "online" || miner.Status == "authorized";
      parse(miner);
    }
    if (waited) {
      log.Write(lock_end);
    } else {
      log.WritePair(lock_start, start_at, lock_end);
    }
    bool fresh = MinerObj::Clock::now() - miner.ConnSetupTime < kFreshConnection;
    if (fresh || active) notify(miner);
  };
  // One list per thread, emptied after each job: a fan-out holds no miner
  // beyond its own run.
  static thread_local FanOutList miners;
  ListInConnectionOrder(server, miners);
  struct ClearOnExit {
    FanOutList& list;
    ~ClearOnExit() { list.Clear(); }
  } clear{miners};
  // Each miner is served when the walk has reached the second one after
  // it: that one's record is then loading, and the objects the record
  // points to are loading for the one in between.
  const size_t n = miners.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 < n) PrefetchMiner(miners[i + 2]);
    if (i + 1 < n) PrefetchReached(miners[i + 1]);
    step(miners[i]);
  }
}

}  // namespace coin
