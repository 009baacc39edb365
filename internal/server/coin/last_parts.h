// LastParts: the most recent value of something every miner of one job
// needs alike (the encoded parts of a notify line, a share target), made
// once and then handed out by reference count.
//
// Thread-safety: Get may be called from any thread; build runs without the
// lock, so two tasks may build at once and the later one's value stays.
#pragma once

#include <memory>

#include "internal/utility/mutex.h"

namespace coin {

template <typename Parts>
class LastParts {
 public:
  // The kept value when same(value) holds; otherwise build() is kept and
  // returned.
  template <typename Same, typename Build>
  [[nodiscard]] std::shared_ptr<const Parts> Get(Same&& same, Build&& build) {
    {
      utility::MutexLock lk(&mu_);
      if (last_ && same(*last_)) return last_;
    }
    auto p = std::make_shared<const Parts>(build());
    utility::MutexLock lk(&mu_);
    last_ = p;
    return p;
  }

 private:
  utility::Mutex mu_;
  std::shared_ptr<const Parts> last_ GUARDED_BY(mu_);
};

}  // namespace coin
