#include "internal/server/coin/accepted_shares.h"

#include <string_view>

namespace coin {

size_t AcceptedShares::Hasher::operator()(const PowHash& h) const noexcept {
  // Accepted hashes share their leading zero bytes (at the front for one
  // coin, at the back for the other): hash every byte.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

AcceptedShares::HashSet* AcceptedShares::SetFor(uint32_t current, uint32_t height) {
  if (!moved_ || current != current_) {
    moved_ = true;
    current_ = current;
    for (auto it = by_height_.begin(); it != by_height_.end();) {
      if (it->first == current || it->first == current - 1u) {
        ++it;
      } else {
        it = by_height_.erase(it);
      }
    }
  }
  if (height != current && height != current - 1u) return nullptr;
  return &by_height_[height];
}

bool AcceptedShares::Contains(uint32_t current, uint32_t height, const PowHash& hash) {
  utility::MutexLock lk(&mu_);
  HashSet* set = SetFor(current, height);
  return set && set->count(hash) > 0;
}

bool AcceptedShares::Insert(uint32_t current, uint32_t height, const PowHash& hash) {
  utility::MutexLock lk(&mu_);
  HashSet* set = SetFor(current, height);
  return set == nullptr || set->insert(hash).second;
}

void AcceptedShares::Erase(uint32_t height, const PowHash& hash) {
  utility::MutexLock lk(&mu_);
  auto it = by_height_.find(height);
  if (it != by_height_.end()) it->second.erase(hash);
}

size_t AcceptedShares::Size() {
  utility::MutexLock lk(&mu_);
  size_t n = 0;
  for (const auto& [height, set] : by_height_) n += set.size();
  return n;
}

}  // namespace coin
