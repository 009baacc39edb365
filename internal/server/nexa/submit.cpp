/*
 * Turns a submitted nonce into a proof-of-work hash and has it settled as a share. Both entry
 * points read the miner's protocol to choose between the 12-byte and 16-byte nonce forms, and
 * HandleMinerSubmit also joins the extranonce2 for the GPU group. CheckShare then goes through
 * authorization, job lookup, decoding and hashing in that order, leaving at the first refusal.
 * Settle gets the hash, the target and a callback that publishes a block.
 */
#include "internal/server/nexa/submit.h"

#include <optional>
#include <utility>
#include <string>

#include "internal/msg/job.h"
#include "internal/server/nexa/block_submit.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/pow.h"
#include "internal/server/nexa/protocol.h"
#include "internal/server/share/share_check.h"
#include "internal/utility/hex.h"
#include "internal/utility/logger.h"
#include "internal/utility/target.h"

namespace nexa {
namespace {

bool UsesGpuProtocol(coin::MinerObj& miner) {
  // The lock covers only this comparison and is released before the share check starts, which
  // works from the returned bool.
  utility::MutexLock lk(&miner.TxLock);
  return IsGpuProtocol(miner.Protocol);
}

coin::SubmitResult CheckShare(coin::MinerObj& miner, double id, std::string_view job_id,
                              std::string_view nonce, bool gpu);

}  // namespace

coin::SubmitResult HandleMinerSubmit(coin::MinerObj& miner, double id, std::string_view,
                                     std::string_view job_id, std::string_view extranonce2,
                                     std::string_view, std::string_view nonce) {
  if (UsesGpuProtocol(miner)) {
    // An extranonce2 of 8 digits and a nonce of 16 join to 24 digits, the 12 bytes the GPU form
    // hashes. Joining text, not bytes, lets an odd digit in one part pair up with the other.
    std::string joined;
    joined.reserve(extranonce2.size() + nonce.size());
    joined.append(extranonce2).append(nonce);
    return CheckShare(miner, id, job_id, joined, true);
  }
  return CheckShare(miner, id, job_id, nonce, false);
}

// Leaves nonce2 out, so for a GPU miner the caller must pass a nonce that already starts with it.
coin::SubmitResult handle_submit(coin::MinerObj& miner, double id, std::string_view,
                                 std::string_view job_id, std::string_view,
                                 std::string_view, std::string_view nonce) {
  return CheckShare(miner, id, job_id, nonce, UsesGpuProtocol(miner));
}

namespace {

// The share check of a nonce that already holds the extranonce2 where the
// miner's protocol (gpu) needs it.
coin::SubmitResult CheckShare(coin::MinerObj& miner, double id, std::string_view job_id,
                              std::string_view nonce, bool gpu) {
  utility::Logger* log = logg.get();
  if (!share::CheckAuthorized(miner, id)) return {};

  std::optional<msg::NexaStratumJob> stored = coin::LoadJob<msg::NexaStratumJob>(miner.Jobs, job_id);
  const bool found = stored.has_value();
  // An unknown id leaves an empty job, so the view below can still be built; CheckJob learns of
  // the miss from the null pointer.
  msg::NexaStratumJob job = found ? std::move(*stored) : msg::NexaStratumJob{};
  share::JobView view{job.Height, job.JobDifficulty, job.Header.view(), job.Target};
  if (!share::CheckJob(miner, id, found ? &view : nullptr, nonce, log)) return {};
  job.Nonce = std::string(nonce);

  // Only the decoded bytes are kept. Text that yields too few of them is refused below, when the
  // hash input is built.
  const std::vector<uint8_t> header = utility::HexDecode(job.Header.view()).bytes;
  const std::vector<uint8_t> nonce_bytes = utility::HexDecode(nonce).bytes;
  share::HashedShare s;
  s.Id = id;
  s.Job = view;
  s.Nonce = nonce;
  // The hash input's text is only ever logged at debug level.
  const bool log_input = log && log->Enabled(utility::LogLevel::Debug);
  std::string hash_in;
  if (gpu) {
    std::optional<NexaBlockHeader12> in = MakeNexaBlockHeader12(header, nonce_bytes);
    if (!in) {
      share::RefuseIllegal(miner, id, "header or nonce shorter than the hash input", log);
      return {};
    }
    if (log_input) hash_in = utility::HexEncode(NexaBlockHeaderToBytes12(*in));
    s.H = BuildPowHash12(*in);
  } else {
    std::optional<NexaBlockHeader> in = MakeNexaBlockHeader(header, nonce_bytes);
    if (!in) {
      share::RefuseIllegal(miner, id, "header or nonce shorter than the hash input", log);
      return {};
    }
    if (log_input) hash_in = utility::HexEncode(NexaBlockHeaderToBytes(*in));
    s.H = BuildPowHash(*in);
  }
  s.HashIn = hash_in;

  std::vector<uint8_t> target = utility::HexDecode(job.Target).bytes;
  // A bad target doesn't end the check here: the share goes on to Settle with TargetError set. A
  // target of 62 digits, for example, decodes to 31 bytes.
  if (target.size() == 32) {
    s.T = std::move(target);
  } else {
    s.TargetError = "job target does not decode to 32 bytes";
  }

  share::CoinRules rules;
  rules.Diff = &utility::Target2Diff;
  // Captures miner and job by reference, so the callback may run only while this call is active.
  rules.Publish = [&miner, &job](std::string_view hash, int64_t subidx) {
    Produce_block_submit(miner, job, hash, subidx);
  };
  return share::Settle(miner, s, rules, log);
}

}  // namespace

}  // namespace nexa
