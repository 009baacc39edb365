// Miners on many connections sending the same work at the same moment: each
// share is acknowledged on exactly one connection and refused as a
// duplicate on all the others.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/coin/config.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/submit_testutil.h"

namespace nexa {
namespace {

TEST(NexaSubmitConcurrency, RacingCopiesAreAcceptedOnce) {
  constexpr int kMiners = 8;
  constexpr int kShares = 150;
  coin::ServerContext server;
  // A single server takes all eight miners, as copies can be matched across connections only
  // through what they share.
  auto cfg = std::make_shared<coin::ServerConfig>();
  cfg->Diff.DiffAdjustInterval = 10;
  submittest::ReadyServer(server, cfg);
  std::vector<std::unique_ptr<coin::testutil::WireMiner>> wires;
  for (int i = 0; i < kMiners; i++) {
    wires.push_back(std::make_unique<coin::testutil::WireMiner>(server, "m" + std::to_string(i)));
    coin::MinerObj& m = *wires.back()->miner;
    submittest::ReadyMiner(m, "u" + std::to_string(i));
    // Each miner stores its own job, but the header is the same, so equal nonces mean equal work.
    submittest::AddJobTo(m, "1", 100, submittest::kHardTarget);
  }

  // Holds the threads until all have been created; otherwise the first could finish its shares
  // before the last one starts.
  std::atomic<bool> go{false};
  // Indexed by share, not by thread, so several threads may add to one element and it has to be
  // atomic.
  std::vector<std::atomic<int>> wins(kShares);
  std::vector<std::thread> threads;
  for (int t = 0; t < kMiners; t++) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      coin::MinerObj& m = *wires[t]->miner;
      for (int i = 0; i < kShares; i++) {
        // Room for 32 hex digits and the ending zero. Share 10 becomes 31 digits led by zeros,
        // ending in "a" as the 32nd.
        char nonce[33];
        std::snprintf(nonce, sizeof nonce, "%032x", i);
        if (HandleMinerSubmit(m, i, "u.rig", "1", "", "", nonce).Accepted) wins[i].fetch_add(1);
        // Takes the reply off the wire after each share, so replies don't pile up over 150 rounds.
        wires[t]->Read();
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  int64_t duplicates = 0;
  for (int i = 0; i < kShares; i++) EXPECT_EQ(wins[i].load(), 1) << i;
  for (auto& w : wires) {
    w->Read();
    duplicates += w->miner->Errors.ErrDuplicates;
  }
  // Of 8 * 150 = 1200 submissions 150 win, which leaves 150 * 7 = 1050 duplicates.
  EXPECT_EQ(duplicates, static_cast<int64_t>(kShares) * (kMiners - 1));
}

}  // namespace
}  // namespace nexa
