// JobListEntry: one job sent to a miner, kept in the miner's JobList
// (newest first, at most 300). Value type.
#pragma once

#include <chrono>
#include <string>

#include "internal/utility/ring.h"

namespace coin {

// A moment read from both clocks: wall time for display, monotonic time for
// ages, so a clock step never expires or keeps a job wrongly.
struct JobTime {
  std::chrono::system_clock::time_point Wall{};
  std::chrono::steady_clock::time_point Mono{};

  [[nodiscard]] static JobTime Now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
};

struct JobListEntry {
  std::string Job_id;  // key of the job in the miner's Jobs map
  JobTime Ts;          // when the entry was made
};

// A miner's job list, newest first: a ring, so that the few entries of an
// idle miner cost one small block (a deque would hold a map and a 512-byte
// node) and the oldest goes without moving the rest.
using RecentJobs = utility::Ring<JobListEntry>;

}  // namespace coin
