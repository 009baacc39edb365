// Test helpers of the "nexa" share check: a job header and targets, the
// miner and the server as the share tests start them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/msg/job.h"
#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/nexa/nexa.h"

namespace nexa::submittest {

inline const std::string kHeader = std::string(62, '1') + "ab";  // 32 bytes
inline const std::string kNonce = "00112233445566778899aabbccddeeff";
inline const std::string kEasyTarget(64, 'f');                    // every hash is a block
inline const std::string kHardTarget = std::string(63, '0') + "1";  // no hash is a block

// The miner as the tests start it: authorized, difficulty 8, at height 100.
inline void ReadyMiner(coin::MinerObj& m, const std::string& user) {
  m.Authorized = true;
  m.LastNonce.clear();
  m.LastHeader.clear();
  m.User = user;
  m.Miner = "rig";
  m.Protocol = "standard";
  m.Diff.Difficulty = 8;
  m.JobState.CurHeight = 100;
  m.StartSubmitTime = m.LastSubmitime = m.M5SubmitTime = coin::MinerObj::Clock::now();
  m.Diff.VarDiffOpt.AdjustTime = 1e9;
  m.Diff.VarDiffOpt.LastCalcTime = m.StartSubmitTime;
  m.Diff.VarDiffOpt.MinDiff = 1;
  m.Diff.VarDiffOpt.MaxDiff = 1e6;
}

inline void AddJobTo(coin::MinerObj& m, const std::string& id, uint32_t height,
                     const std::string& target, double job_diff = 0) {
  msg::NexaStratumJob j;
  j.Id = 7;
  j.Header = kHeader;
  j.Target = target;
  j.Height = height;
  j.JobDifficulty = job_diff;
  m.Jobs.Store(id, coin::JobRecord(j));
}

// A server whose newest job is at height 100.
inline void ReadyServer(coin::ServerContext& server,
                        std::shared_ptr<const coin::ServerConfig> cfg) {
  server.Config = cfg;
  server.Logg = coin::testutil::QuietLogger();
  server.NetHight = 100;
  logg = server.Logg;
}

}  // namespace nexa::submittest
