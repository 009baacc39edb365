// Connection tasks append shares while the statistics task trims the same
// entries: every share ends up either still in its entry or counted as
// dropped by a trim, and each task's shares keep their order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/stratum/mhs.h"
#include "internal/stratum/mhs_testutil.h"

namespace stratum {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(MhsConcurrency, AppendsWhileTrimmingLoseNothing) {
  mhstest::Bench b;
  constexpr int kEntries = 4;
  constexpr int kTasksPerEntry = 3;
  constexpr int kShares = 300;
  constexpr int kOld = 50;  // shares already 49 h old in each entry

  std::vector<std::shared_ptr<coin::MinerObj>> miners;
  for (int e = 0; e < kEntries; ++e) {
    const std::string rig = "rig" + std::to_string(e);
    for (int t = 0; t < kTasksPerEntry; ++t) {
      miners.push_back(
          b.Miner("u", rig, "id" + std::to_string(e) + "_" + std::to_string(t), "online"));
    }
    InitMinerMhs(*miners.back(), "u", rig, "0", "id", "online");
    // Due for a trim on every pass for a long while, with old shares ahead.
    ASSERT_TRUE(b.server.MMhs.Update("u." + rig + "_0", [](coin::MhsObj& o) {
      o.StartDayTime = Clock::now() - 1000000h;
      for (int i = 0; i < kOld; ++i) o.Accepts.push_back({Clock::now() - 49h, -1});
    }));
  }

  std::atomic<bool> appending{true};
  std::map<std::string, size_t> dropped;
  std::thread trimmer([&] {
    // A trim as seen 48 h from now drops every share appended before it.
    do {
      for (int e = 0; e < kEntries; ++e) {
        const std::string key = "u.rig" + std::to_string(e) + "_0";
        MhsTrimResult r = TrimMhs(b.server, key, Clock::now() + 48h);
        EXPECT_TRUE(r.found && r.trimmed);
        dropped[key] += r.accepts;
      }
      std::this_thread::sleep_for(20us);
    } while (appending.load());
  });

  std::vector<std::thread> tasks;
  for (size_t i = 0; i < miners.size(); ++i) {
    tasks.emplace_back([&, i] {
      // Difficulty encodes task and sequence, so order can be checked.
      for (int s = 0; s < kShares; ++s) UpdateMhs(*miners[i], true, double(i * 100000 + s));
    });
  }
  for (auto& t : tasks) t.join();
  appending.store(false);
  trimmer.join();

  for (int e = 0; e < kEntries; ++e) {
    const std::string rig = "rig" + std::to_string(e);
    auto entry = b.server.MMhs.Load("u." + rig + "_0");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Accepts.size() + dropped["u." + rig + "_0"],
              size_t(kOld + kTasksPerEntry * kShares))
        << rig;
    // What is left is, per task, the tail of its sequence in order.
    std::map<int, int> last;
    for (const auto& it : entry->Accepts) {
      ASSERT_GE(it.Diff, 0) << "an old share survived the trim";
      const int task = int(it.Diff) / 100000, seq = int(it.Diff) % 100000;
      if (last.count(task)) {
        EXPECT_EQ(seq, last[task] + 1) << rig;
      }
      last[task] = seq;
    }
    for (auto [task, seq] : last) EXPECT_EQ(seq, kShares - 1) << rig << " task " << task;
    // The trim leaves Redis to its caller: the list holds every share.
    EXPECT_EQ(b.raw->List(b.ListKey("u", rig, "accepts")).size(), size_t(kTasksPerEntry * kShares))
        << rig;
  }
}

TEST(MhsConcurrency, StatusChangesAndCreationsRaceWithAppends) {
  mhstest::Bench b;
  auto a = b.Miner("u", "r", "idA", "online");
  auto c = b.Miner("u", "r", "idC", "offline");
  constexpr int kShares = 300;
  std::thread creator([&] {
    for (int i = 0; i < kShares; ++i) InitMinerMhs(*c, "u", "r", "0", "idC", "offline");
  });
  InitMinerMhs(*a, "u", "r", "0", "idA", "online");
  std::thread status([&] {
    for (int i = 0; i < kShares; ++i) UpdateMhsStatus(*c);
  });
  for (int i = 0; i < kShares; ++i) UpdateMhs(*a, true, 1);
  creator.join();
  status.join();
  auto e = b.server.MMhs.Load("u.r_0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Accepts.size(), size_t(kShares));
}

}  // namespace
}  // namespace stratum
