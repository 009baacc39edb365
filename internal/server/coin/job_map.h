// JobMap: one miner's jobs as notified, by job id (a few hundred at most,
// see the job list), with a lock of its own.
//
// Entries sit newest first in one Ring, beside a ring of their ids'
// hashes: a lookup scans the hashes from the newest job, which is what a
// share names almost always, and a new id (every notify) reads a few cache
// lines instead of every entry. No allocation per job once the block has
// grown, none while empty, and no bucket array: with one map per miner
// that matters more than the O(n) scan of a few hundred hashes.
//
// Values are copied in and out. Thread-safety: every member function may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/utility/mutex.h"
#include "internal/utility/ring.h"

namespace coin {

template <typename V>
class JobMap {
 public:
  JobMap() = default;
  JobMap(const JobMap&) = delete;
  JobMap& operator=(const JobMap&) = delete;

  // A copy of the value for id, or nullopt.
  [[nodiscard]] std::optional<V> Load(std::string_view id) const {
    utility::MutexLock lk(&mu_);
    const size_t i = Find(id);
    if (i == kNone) return std::nullopt;
    return entries_[i].value;
  }

  [[nodiscard]] bool Contains(std::string_view id) const {
    utility::MutexLock lk(&mu_);
    return Find(id) != kNone;
  }

  // Inserts or replaces.
  void Store(std::string_view id, V value) {
    utility::MutexLock lk(&mu_);
    const size_t i = Find(id);
    if (i != kNone) {
      entries_[i].value = std::move(value);
      return;
    }
    Add(id, std::move(value));
  }

  // Inserts only when id is absent. True when the value was stored; an
  // existing entry is left as it is.
  [[nodiscard]] bool StoreIfAbsent(std::string_view id, V value) {
    utility::MutexLock lk(&mu_);
    if (Find(id) != kNone) return false;
    Add(id, std::move(value));
    return true;
  }

  // Inserts id, which the caller knows is not a key (it never stored it, or
  // deleted it since), without searching for it. An id stored twice this
  // way stands twice: Load finds the newer.
  void StoreNew(std::string_view id, V value) {
    utility::MutexLock lk(&mu_);
    Add(id, std::move(value));
  }

  // True when an entry was removed.
  bool Delete(std::string_view id) {
    utility::MutexLock lk(&mu_);
    return Erase(Find(id));
  }

  // Delete for an id among the oldest (an expired or pushed-out job): the
  // same result, searched from the oldest entry.
  bool DeleteOld(std::string_view id) {
    utility::MutexLock lk(&mu_);
    return Erase(FindFromOldest(id));
  }

  [[nodiscard]] size_t Size() const {
    utility::MutexLock lk(&mu_);
    return entries_.size();
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  struct Entry {
    std::string id;
    V value;
  };

  static uint32_t HashOf(std::string_view id) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(id));
  }

  size_t Find(std::string_view id) const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const uint32_t h = HashOf(id);
    for (size_t i = 0; i < hashes_.size(); ++i) {
      if (hashes_[i] == h && entries_[i].id == id) return i;
    }
    return kNone;
  }

  size_t FindFromOldest(std::string_view id) const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const uint32_t h = HashOf(id);
    for (size_t i = hashes_.size(); i-- > 0;) {
      if (hashes_[i] == h && entries_[i].id == id) return i;
    }
    return kNone;
  }

  bool Erase(size_t i) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (i == kNone) return false;
    hashes_.erase(i);
    entries_.erase(i);
    return true;
  }

  void Add(std::string_view id, V value) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    hashes_.push_front(HashOf(id));
    entries_.push_front(Entry{std::string(id), std::move(value)});
  }

  mutable utility::Mutex mu_;
  // Same length and order: hashes_[i] is the hash of entries_[i].id.
  utility::Ring<uint32_t> hashes_ GUARDED_BY(mu_);
  utility::Ring<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace coin
