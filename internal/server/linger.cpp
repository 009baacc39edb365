#include "internal/server/linger.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/coin/miner_obj.h"
#include "internal/utility/mutex.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> linger_ms{std::chrono::milliseconds(kLingerTime).count()};

struct Lingering {
  std::shared_ptr<coin::MinerObj> miner;
  std::function<void(coin::MinerObj&)> end;
  Clock::time_point until;
};

// The one linger task of the process and the records handed to it.
class LingerTask {
 public:
  void Add(Lingering l) LOCKS_EXCLUDED(mu_) {
    utility::MutexLock lk(&mu_);
    if (!started_) {
      // Never joined: it runs until the process exits.
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    handed_.push_back(std::move(l));
  }

 private:
  void Run() LOCKS_EXCLUDED(mu_) {
    std::vector<Lingering> held;  // this task's own
    for (;;) {
      std::this_thread::sleep_for(kLingerCheck);
      {
        utility::MutexLock lk(&mu_);
        for (Lingering& l : handed_) held.push_back(std::move(l));
        handed_.clear();
      }
      const Clock::time_point now = Clock::now();
      std::vector<Lingering> on;
      on.reserve(held.size());
      for (Lingering& l : held) {
        // The end step runs without mu_, so a slow one delays no hand-over.
        if (l.miner->NeedExit.load() == 1 || now >= l.until) {
          l.end(*l.miner);
        } else {
          on.push_back(std::move(l));
        }
      }
      held.swap(on);
    }
  }

  utility::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  std::vector<Lingering> handed_ GUARDED_BY(mu_);  // not yet taken by the task
};

// Never destroyed: the task may still run while the process exits.
LingerTask& Task() {
  static LingerTask* task = new LingerTask();
  return *task;
}

}  // namespace

void Linger(std::shared_ptr<coin::MinerObj> miner, std::function<void(coin::MinerObj&)> end) {
  if (miner->NeedExit.load() == 1) {
    end(*miner);
    return;
  }
  const auto t = std::chrono::milliseconds(linger_ms.load());
  Task().Add({std::move(miner), std::move(end), Clock::now() + t});
}

void SetLingerTimeForTest(std::chrono::milliseconds t) { linger_ms.store(t.count()); }

}  // namespace server
