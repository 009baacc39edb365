// The part of a new miner's set-up that both coin back-ends share: the
// extranonce1 from the server's counter, the share target from the
// miner's difficulty, and the copy of the server's newest coin job.
//
// Runs only in the listener task, before the miner is visible to other
// tasks; takes SLock for the job copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/msg/shared_text.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/bigint.h"
#include "internal/utility/hex.h"
#include "internal/utility/logger.h"
#include "internal/utility/target.h"

namespace coin {

// The 8 bytes of the extranonce counter, least significant first, as hex.
[[nodiscard]] inline std::string ExtranonceText(uint64_t counter) {
  std::array<uint8_t, 8> b{};
  for (auto& byte : b) {
    byte = static_cast<uint8_t>(counter);
    counter >>= 8;
  }
  return utility::HexEncode(b);
}

// Job is the coin's job record; server_job selects it in the server's job
// state, server_shared its shared copy, target its network-target text.
// The miner is not shared yet: its fields are set without TxLock.
template <typename Job>
void InitMinerWithJob(MinerObj& miner, utility::Logger& logg, Job ServerJobState::*server_job,
                      std::shared_ptr<const Job> ServerJobState::*server_shared,
                      msg::SharedText Job::*target) NO_THREAD_SAFETY_ANALYSIS {
  ServerContext& server = *miner.Server;
  Job& job = miner.JobState.As<Job>();

  std::string extranonce1 = ExtranonceText(server.Extranonce1);
  miner.JobState.Job.Extranonce1 = extranonce1;
  job.Extranonce1 = extranonce1;
  ++server.Extranonce1;

  utility::Checked<utility::BigInt> share_target = utility::DiffToTarget(miner.Diff.Difficulty);
  if (!share_target.ok()) {
    logg.Error("[server]", {{"DiffToTarget", share_target.error}});
    return;
  }
  miner.Diff.Target = std::move(share_target.value);
  if (logg.Enabled(utility::LogLevel::Debug)) {
    logg.Debug("[target]", {{"target", utility::HexEncode(miner.Diff.Target.ToBytesBE())},
                            {"diff", miner.Diff.Difficulty}});
  }

  auto server_target = utility::BigInt::FromHex((job.*target).view());
  miner.ServerTarget = server_target ? std::move(*server_target) : utility::BigInt();

  utility::MutexLock lk(&server.SLock);
  miner.JobState.TakeCopy(server.JobState.*server_job, server.JobState.*server_shared);
}

}  // namespace coin
