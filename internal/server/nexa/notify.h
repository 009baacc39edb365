// "nexa" jobs from the bus and "mining.notify" in the forms of the miner
// software.
//
// HandleJobMsg runs in the job-intake task; NexaNotify also in a miner's
// connection task (after "mining.authorize"). Both take the miner's TxLock
// themselves and must be called without it. The Encode functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/msg/job.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"

namespace nexa {

// Plain form (yxminer, standard, unknown): [job id, header, nBits,
// timestamp, clean].
struct Notify_msg_nexa {
  std::string_view Method = "mining.notify";
  struct {
    std::string_view JobId;
    std::string_view Header;
    std::string_view NBits;
    uint64_t CurTime = 0;
    bool Clean = false;
  } Params;
};

// GPU form (bzminer, lolminer, Rigel, WildRig): [job id, header, height,
// nBits].
struct Notify_msg_nexa_gpu {
  std::string_view Jsonrpc = "2.0";
  std::string_view Method = "mining.notify";
  struct {
    std::string_view JobId;
    std::string_view Header;
    uint32_t Height = 0;
    std::string_view NBits;
  } Params;
};

// Replaces out with the message as one line ending in "\n". False when it
// cannot be encoded (out is then unusable).
[[nodiscard]] bool EncodeLine(const Notify_msg_nexa& m, std::string& out);
[[nodiscard]] bool EncodeLine(const Notify_msg_nexa_gpu& m, std::string& out);

// The notify line of job for one miner, byte for byte what EncodeLine
// writes: the GPU form when gpu, else the plain form with clean. What is
// the same for every miner of the job is encoded once and shared. False
// when the job cannot be encoded. Safe from any thread.
[[nodiscard]] bool NotifyLine(const msg::NexaStratumJob& job, std::string_view job_id, bool gpu,
                              bool clean, std::string& out);

// The job id text of a job counter: its 4 bytes, most significant first
// (26 -> "0000001a").
[[nodiscard]] std::string JobIdText(uint32_t job_id);

// Copies a new job into the miner (caller holds TxLock): sets Job.IsClean
// when the height changed, keeps the miner's own extranonce1, takes the
// job's extranonce2 size. job is shared with the miner's job records.
void nexa_parse_miner_notify(coin::MinerObj& miner,
                             const std::shared_ptr<const msg::NexaStratumJob>& job)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock);

// Sends the miner's current job, after applying a pending difficulty, and
// records it in the miner's job map and job list. Sends nothing to a miner
// that is neither "authorized" nor "online".
void NexaNotify(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);

}  // namespace nexa
