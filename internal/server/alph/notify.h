// "alph" jobs from the bus, "mining.notify" and the difficulty and
// extranonce lines sent after "mining.authorize".
//
// HandleJobMsg runs in the job-intake task; AlphNotify also in a miner's
// connection task. Both take the miner's TxLock themselves and must be
// called without it. EncodeLine is pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/msg/job.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/target.h"

namespace alph {

// {"id":null,"method":"mining.notify","params":[<job>]}
struct Notify_msg_alph {
  std::string_view Method = "mining.notify";
  const msg::AlphStratumJob* Params = nullptr;  // the one parameter; not owned
};

// Replaces out with the message as one line ending in "\n". False when it
// cannot be encoded (a non-finite job difficulty); out is then unusable.
[[nodiscard]] bool EncodeLine(const Notify_msg_alph& m, std::string& out);

// The parameter of the notify for a miner's job: the job's id, header,
// height, groups and transactions, the miner's share target, every other
// field empty or 0. The texts are shared with job, not copied.
[[nodiscard]] msg::AlphStratumJob NotifyParams(const msg::AlphStratumJob& job,
                                               std::string share_target);

// The notify line of job with share_target (hex digits), byte for byte
// what EncodeLine writes for NotifyParams(job, share_target). What is the
// same for every miner of the job is encoded once and shared. False when
// the job cannot be encoded. Safe from any thread.
[[nodiscard]] bool NotifyLine(const msg::AlphStratumJob& job, std::string_view share_target,
                              std::string& out);

// AlphDiffToTarget2 of difficulty, kept for the last difficulty asked (most
// miners share one) and handed out shared, not copied. Never null. Safe
// from any thread.
[[nodiscard]] std::shared_ptr<const utility::Checked<std::string>> ShareTargetOf(
    double difficulty);

// Copies a new job into the miner (caller holds TxLock): sets Job.IsClean
// when the height changed, keeps the miner's own extranonce1, takes the
// job's extranonce2 size. job is shared with the miner's job records.
void alph_parse_miner_notify(coin::MinerObj& miner,
                             const std::shared_ptr<const msg::AlphStratumJob>& job)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock);

// Sends the miner's current job with its share target, after applying a
// pending difficulty, and records it in the miner's job map and job list.
// Sends nothing to a miner that is neither "authorized" nor "online".
void AlphNotify(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);

}  // namespace alph
