// Helpers for the difficulty-control tests: a server context whose log
// goes to a file of the test's own, and a miner set up the way init_miner
// leaves it. Header-only so that it stays out of the package library.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/logger.h"
#include "tests/support/testenv.h"

namespace coin::vardifftest {

using Clock = std::chrono::system_clock;

// A fixed clock reading, so intervals come out exact.
inline Clock::time_point T0() { return Clock::time_point(std::chrono::seconds(1700000000)); }
inline Clock::time_point At(double seconds) {
  return T0() + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(seconds));
}

// The difficulty state init_miner gives a miner of difficulty d, with
// every clock reading at now.
inline void InitDifficulty(MinerObj& m, const DiffConfig& c, double d, Clock::time_point now) {
  m.Diff.Difficulty = d;
  m.StartSubmitTime = now;
  m.LastSubmitime = now;
  VarDiffOptions& o = m.Diff.VarDiffOpt;
  o.VariancePercent = c.DiffAdjustPercentage;
  o.AdjustTime = c.DiffAdjustTime;
  o.AdjustInterval = c.DiffAdjustInterval;
  o.MinDiff = c.DiffMin;
  o.MaxDiff = c.DiffMax;
  o.TargetShares = o.AdjustTime / o.AdjustInterval * d;
  o.MinShares = (1 - o.VariancePercent) * o.TargetShares;
  o.MaxShares = (1 + o.VariancePercent) * o.TargetShares;
  o.LastCalcTime = now;
  o.LastSubmitTime = now;
  o.Level = 1;
  m.Diff.DiffHandler.Init(d, c.DiffMin, c.DiffMax, c.DiffAdjustInterval);
}

class TestServer {
 public:
  explicit TestServer(DiffConfig diff = DefaultDiff()) {
    utility::LoggerSettings s;
    s.DisableCaller = true;
    s.DisableStacktrace = true;
    writer_ = std::make_shared<utility::RotatingWriter>(dir_.File("server.log"),
                                                        utility::LogRotateConfig{});
    std::string err;
    if (!writer_->Open(&err)) ADD_FAILURE() << err;
    ctx.Logg = std::make_shared<utility::Logger>(writer_, s, utility::LogLevel::Debug);
    auto cfg = std::make_shared<ServerConfig>();
    cfg->Diff = diff;
    ctx.Config = cfg;
  }

  static DiffConfig DefaultDiff() {
    DiffConfig d;
    d.StartDifficulty = 100;
    d.DiffMin = 0.001;
    d.DiffMax = 1e9;
    d.DiffAdjustInterval = 10;
    d.DiffAdjustPercentage = 0.3;
    d.DiffAdjustTime = 300;
    return d;
  }

  // The server log's lines so far.
  std::vector<std::string> LogLines() const {
    writer_->Flush();
    std::istringstream in(dir_.Read("server.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // A miner with difficulty d and the state init_miner gives it, its
  // clock readings at T0.
  std::unique_ptr<MinerObj> NewMiner(double d) {
    auto m = std::make_unique<MinerObj>();
    const DiffConfig& c = ctx.Config->Diff;
    m->Server = &ctx;
    m->User = "user1";
    m->Miner = "rig1";
    m->Status = "online";
    InitDifficulty(*m, c, d, T0());
    return m;
  }

  ServerContext ctx;

 private:
  testenv::TempDir dir_;
  std::shared_ptr<utility::RotatingWriter> writer_;
};

}  // namespace coin::vardifftest
