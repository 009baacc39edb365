// ConcurrentMap: a hash map shared by many tasks, split into shards with a
// mutex each so tasks touching different keys rarely meet.
//
// Values are copied in and out; hold large or identity-bearing values by
// shared_ptr. Range walks a snapshot taken shard by shard and calls the
// callback with no lock held, so a callback may Load, Store or Delete on
// the same map (and block on other locks) without deadlock; entries stored
// or deleted during a walk may or may not be seen.
//
// Shards: the number of shards; 1 for a small map that few tasks share
// (each shard costs a mutex and an empty hash table).
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/utility/mutex.h"

namespace utility {

template <typename K, typename V, typename Hash = std::hash<K>, size_t Shards = 16>
class ConcurrentMap {
 public:
  static_assert(Shards > 0);
  static constexpr size_t kShards = Shards;

  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // A copy of the value for key, or nullopt.
  [[nodiscard]] std::optional<V> Load(const K& key) const {
    const Shard& s = ShardFor(key);
    MutexLock lk(&s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] bool Contains(const K& key) const {
    const Shard& s = ShardFor(key);
    MutexLock lk(&s.mu);
    return s.m.count(key) != 0;
  }

  // Inserts or replaces.
  void Store(const K& key, V value) {
    Shard& s = ShardFor(key);
    MutexLock lk(&s.mu);
    s.m.insert_or_assign(key, std::move(value));
  }

  // Inserts only when key is absent. True when the value was stored; an
  // existing entry is left as it is.
  [[nodiscard]] bool StoreIfAbsent(const K& key, V value) {
    Shard& s = ShardFor(key);
    MutexLock lk(&s.mu);
    return s.m.try_emplace(key, std::move(value)).second;
  }

  // Calls fn(value&) on the entry for key in place, under its shard's
  // lock, and returns true; returns false without calling fn when key is
  // absent. Saves the copy of a Load and Store pair for large values. fn
  // must be short (it blocks the shard) and must not use this map.
  template <typename F>
  [[nodiscard]] bool Update(const K& key, F&& fn) {
    Shard& s = ShardFor(key);
    MutexLock lk(&s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

  // True when an entry was removed.
  bool Delete(const K& key) {
    Shard& s = ShardFor(key);
    MutexLock lk(&s.mu);
    return s.m.erase(key) != 0;
  }

  // Removes every entry.
  void Clear() {
    for (Shard& s : shards_) {
      MutexLock lk(&s.mu);
      s.m.clear();
    }
  }

  [[nodiscard]] size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      MutexLock lk(&s.mu);
      n += s.m.size();
    }
    return n;
  }

  // Calls fn(key, value) for the entries in no fixed order until fn
  // returns false. No lock is held while fn runs.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> snap;
    for (const Shard& s : shards_) {
      snap.clear();
      {
        MutexLock lk(&s.mu);
        snap.reserve(s.m.size());
        for (const auto& kv : s.m) snap.emplace_back(kv.first, kv.second);
      }
      for (const auto& kv : snap) {
        if (!fn(kv.first, kv.second)) return;
      }
    }
  }

  // Calls fn(value) for every entry in no fixed order, shard by shard
  // under the shard's lock: for a walk that copies out what it needs in
  // one pass. fn must be short (it blocks the shard), must not use this
  // map and must take no lock; entries stored or deleted meanwhile may or
  // may not be seen.
  template <typename F>
  void ForEachLocked(F&& fn) const {
    for (const Shard& s : shards_) {
      MutexLock lk(&s.mu);
      for (const auto& kv : s.m) fn(kv.second);
    }
  }

 private:
  struct Shard {
    mutable Mutex mu;
    std::unordered_map<K, V, Hash> m GUARDED_BY(mu);
  };

  Shard& ShardFor(const K& key) { return shards_[Hash{}(key) % kShards]; }
  [[nodiscard]] const Shard& ShardFor(const K& key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace utility
