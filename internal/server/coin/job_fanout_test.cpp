#include "internal/server/coin/job_fanout.h"

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/file_log_testutil.h"

namespace coin {
namespace {

// The walk serves every miner once, in the order the listener numbered
// them (miners it did not number first, in the map's order), skips entries
// that are not miners, and finishes one miner's steps (the copy under
// TxLock, then the notify for an active or fresh miner) before it starts
// the next one's.
TEST(FanOutJob, EveryMinerOnceInConnectionOrderOneAfterAnother) {
  utility::LoggerSettings settings;
  settings.Level = "info";
  utility::Logger log(nullptr, settings, utility::LogLevel::Info);
  const std::string statuses[] = {"authorized", "connected", "online", "offline", "subscribed"};
  for (int n : {0, 1, 2, 3, 17, 200}) {
    SCOPED_TRACE(n);
    auto server = std::make_unique<ServerContext>();
    std::map<uint64_t, std::string> numbered;  // by connection number
    for (int i = 0; i < n; ++i) {
      auto m = std::make_shared<MinerObj>();
      m->MinerId = "m" + std::to_string(i);
      // Numbers in an order unlike both the ids' and the map's; every
      // eleventh miner has none.
      if (i % 11 != 5) {
        m->ConnSeq = 1 + static_cast<uint64_t>(i) * 7919 % 1000;
        numbered[m->ConnSeq] = m->MinerId;
      }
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
    server->Miners.Store("not a miner", nullptr);
    std::vector<std::string> order;
    server->Miners.Range([&](const std::string& id, const std::shared_ptr<MinerObj>& m) {
      if (m && m->ConnSeq == 0) order.push_back(id);
      return true;
    });
    for (const auto& [seq, id] : numbered) order.push_back(id);
    std::vector<std::string> want;
    for (const std::string& id : order) {
      const int i = std::stoi(id.substr(1));
      want.push_back("copy " + id);
      const bool active = i % 5 == 0 || i % 5 == 2;
      if (active || i % 7 == 0) want.push_back("notify " + id);
    }

    std::vector<std::string> got;
    FanOutList list;
    FanOutJob(*server, list, log,
        [&](MinerObj& m) {
          m.TxLock.AssertHeld();
          got.push_back("copy " + m.MinerId);
        },
        [&](MinerObj& m) { got.push_back("notify " + m.MinerId); });
    EXPECT_EQ(got, want);
  }
}

// Around each miner's copy the walk writes the "[server]" lines "lock":
// "start" and "lock": "end", in that order, as Info lines of its own call
// sites.
TEST(FanOutJob, LockLinesAroundEveryCopy) {
  testutil::FileLog file;
  auto server = std::make_unique<ServerContext>();
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<MinerObj>();
    m->MinerId = "m" + std::to_string(i);
    server->Miners.Store(m->MinerId, m);
  }
  FanOutList list;
  FanOutJob(*server, list, *file.log, [](MinerObj&) {}, [](MinerObj&) {});

  // Time and caller line masked; both checked for their form.
  auto mask = [](std::string line) {
    static const std::regex ts(R"re("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})")re");
    static const std::regex caller(R"("caller":"coin/job_fanout\.h:\d+")");
    line = std::regex_replace(line, ts, R"("ts":"TS")");
    return std::regex_replace(line, caller, R"("caller":"C")");
  };
  const std::string head = R"({"level":"info","ts":"TS","caller":"C","msg":"[server]","lock":)";
  std::string want;
  for (int i = 0; i < 3; ++i) want += head + "\"start\"}\n" + head + "\"end\"}\n";
  EXPECT_EQ(mask(file.Read()), want);
}

// The caller's list keeps no miner once the walk is done: a miner removed
// from the map is freed at once (its connection with it), not at the next
// job.
TEST(FanOutJob, HoldsNoMinerOnceDone) {
  utility::LoggerSettings settings;
  settings.Level = "info";
  utility::Logger log(nullptr, settings, utility::LogLevel::Info);
  auto server = std::make_unique<ServerContext>();
  std::vector<std::weak_ptr<MinerObj>> weak;
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<MinerObj>();
    m->MinerId = "m" + std::to_string(i);
    server->Miners.Store(m->MinerId, m);
    weak.push_back(m);
  }
  int served = 0;
  FanOutList list;
  FanOutJob(*server, list, log, [&](MinerObj&) { ++served; }, [](MinerObj&) {});
  EXPECT_EQ(served, 3);
  EXPECT_EQ(list.size(), 0u);
  server->Miners.Clear();
  for (const auto& w : weak) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace coin
