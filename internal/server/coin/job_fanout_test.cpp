#include "internal/server/coin/job_fanout.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace coin {
namespace {

// The walk serves every miner once, in the map's order, and finishes one
// miner's steps (the copy under TxLock, then the notify for an active or
// fresh miner) before it starts the next one's.
TEST(FanOutJob, EveryMinerOnceInMapOrderOneAfterAnother) {
  utility::LoggerSettings settings;
  settings.Level = "info";
  utility::Logger log(nullptr, settings, utility::LogLevel::Info);
  const std::string statuses[] = {"authorized", "connected", "online", "offline", "subscribed"};
  for (int n : {0, 1, 2, 3, 17, 200}) {
    SCOPED_TRACE(n);
    auto server = std::make_unique<ServerContext>();
    for (int i = 0; i < n; ++i) {
      auto m = std::make_shared<MinerObj>();
      m->MinerId = "m" + std::to_string(i);
      // Old connections, so the status alone decides, but for every
      // seventh miner, which is fresh whatever its status.
      m->ConnSetupTime = MinerObj::Clock::now() - (i % 7 == 0 ? std::chrono::seconds(1)
                                                              : 2 * kFreshConnection);
      {
        utility::MutexLock lk(&m->TxLock);
        m->Status = statuses[i % 5];
      }
      server->Miners.Store(m->MinerId, m);
    }
    std::vector<std::string> want;
    server->Miners.RangeValues([&](const std::shared_ptr<MinerObj>& m) {
      const int i = std::stoi(m->MinerId.substr(1));
      want.push_back("copy " + m->MinerId);
      const bool active = i % 5 == 0 || i % 5 == 2;
      if (active || i % 7 == 0) want.push_back("notify " + m->MinerId);
      return true;
    });

    std::vector<std::string> got;
    FanOutJob(
        *server, log,
        [&](MinerObj& m) {
          m.TxLock.AssertHeld();
          got.push_back("copy " + m.MinerId);
        },
        [&](MinerObj& m) { got.push_back("notify " + m.MinerId); });
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace coin
