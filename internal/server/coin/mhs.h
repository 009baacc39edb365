// Hashrate bookkeeping records: one MhsObj per user, miner and index, held
// by value in ServerContext::MMhs under the key "<user>.<miner>_<index>".
//
// Value types. An entry is changed only as a whole (one read-change-write)
// with ServerContext::MhsLock held; the changes are made in place in the
// map (ConcurrentMap::Update), so an append does not copy the lists.
// The lists are deques: shares are appended at the back and trimmed from
// the front, both in constant time.
#pragma once

#include <chrono>
#include <deque>
#include <string>

namespace coin {

// One share: when it was accounted and the difficulty credited for it.
struct MhsItem {
  std::chrono::system_clock::time_point Tt{};
  double Diff = 0;
};

struct MhsObj {
  std::string MinerId;            // connection that last updated the entry
  std::string Name;               // coin name
  std::deque<MhsItem> Accepts;    // oldest first
  std::deque<MhsItem> Rejects;    // oldest first
  std::chrono::system_clock::time_point StartDayTime{};
  std::string User;
  std::string Miner;
  std::string Index;
  std::string Status;  // the miner's status at its last update
};

// "<user>.<miner>_<index>".
[[nodiscard]] inline std::string MhsKey(const std::string& user, const std::string& miner,
                                        const std::string& index) {
  return user + "." + miner + "_" + index;
}

}  // namespace coin
