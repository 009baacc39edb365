// AcceptedShares: the proof-of-work hashes of the shares accepted at the
// current and the previous height, from every connection, so that the same
// work is credited once.
//
// Memory: the hashes of two heights at most. Each call names the current
// height (the height of the newest job); when it differs from the one the
// set last saw, the hashes of every other height than it and the one below
// it are dropped. Heights outside those two are neither looked up nor kept.
//
// Thread-safety: every member may be called from any task; one internal
// mutex, held only for the hash-table operation itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_set>

#include "internal/utility/mutex.h"

namespace coin {

class AcceptedShares {
 public:
  using PowHash = std::array<uint8_t, 32>;

  AcceptedShares() = default;
  AcceptedShares(const AcceptedShares&) = delete;
  AcceptedShares& operator=(const AcceptedShares&) = delete;

  // True when hash has been recorded for height.
  [[nodiscard]] bool Contains(uint32_t current, uint32_t height, const PowHash& hash);

  // Records hash for height. False when it was already there, so of two
  // shares racing with the same work exactly one gets true. A height
  // outside the two kept is not recorded and gives true.
  [[nodiscard]] bool Insert(uint32_t current, uint32_t height, const PowHash& hash);

  // Forgets a recorded hash (a share that was not accepted after all).
  void Erase(uint32_t height, const PowHash& hash);

  // Number of hashes kept (tests).
  [[nodiscard]] size_t Size();

 private:
  struct Hasher {
    size_t operator()(const PowHash& h) const noexcept;
  };
  using HashSet = std::unordered_set<PowHash, Hasher>;

  // The set of height when it is kept, else nullptr.
  [[nodiscard]] HashSet* SetFor(uint32_t current, uint32_t height) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  utility::Mutex mu_;
  bool moved_ GUARDED_BY(mu_) = false;
  uint32_t current_ GUARDED_BY(mu_) = 0;
  // At most current_ and current_ - 1.
  std::map<uint32_t, HashSet> by_height_ GUARDED_BY(mu_);
};

}  // namespace coin
