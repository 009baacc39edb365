/*
 * Checks one share from authorization to settlement. handle_submit loads the miner's record of the
 * job, hashes the nonce followed by the header, prepares the network target and leaves the verdict
 * to share::Settle. Settle gets the coin's rules, among them a callback that publishes a block
 * candidate through Produce_block_submit.
 */
#include "internal/server/alph/submit.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/msg/job.h"
#include "internal/server/alph/alph.h"
#include "internal/server/alph/block_submit.h"
#include "internal/server/alph/pow.h"
#include "internal/server/share/share_check.h"
#include "internal/utility/hex.h"
#include "internal/utility/target.h"

namespace alph {

coin::SubmitResult HandleMinerSubmit(coin::MinerObj& miner, double id, std::string_view worker,
                                     std::string_view job_id, std::string_view, std::string_view,
                                     std::string_view nonce) {
  return handle_submit(miner, id, worker, job_id, nonce);
}

coin::SubmitResult handle_submit(coin::MinerObj& miner, double id, std::string_view,
                                 std::string_view job_id, std::string_view nonce) {
  utility::Logger* log = logg.get();
  if (!share::CheckAuthorized(miner, id)) return {};

  std::optional<msg::AlphStratumJob> stored = coin::LoadJob<msg::AlphStratumJob>(miner.Jobs, job_id);
  const bool found = stored.has_value();
  msg::AlphStratumJob job = found ? std::move(*stored) : msg::AlphStratumJob{};
  // The view refers to texts owned by job, so job must stay in place until Settle returns.
  share::JobView view{job.Height, job.JobDifficulty, job.HeaderBlob.view(), job.TargetBlob};
  // A null view tells CheckJob that the miner has no such job.
  if (!share::CheckJob(miner, id, found ? &view : nullptr, nonce, log)) return {};
  // Stored in the local copy for Produce_block_submit; the miner's record is untouched.
  job.Nonce = std::string(nonce);

  std::vector<uint8_t> input = utility::HexDecode(nonce).bytes;
  const std::vector<uint8_t> header = utility::HexDecode(job.HeaderBlob.view()).bytes;
  input.insert(input.end(), header.begin(), header.end());
  std::optional<PowHash> h = input.empty() ? std::nullopt : Hash(input);
  if (!h) {
    share::RefuseIllegal(miner, id, "nonce and header shorter than the hash input", log);
    return {};
  }
  const std::string hash_in = utility::HexEncode(input);
  share::HashedShare s;
  s.Id = id;
  s.Job = view;
  s.Nonce = nonce;
  s.HashIn = hash_in;
  s.H = *h;

  if (job.TargetBlob.size() > 64) {
    s.TargetError = "job target longer than 64 hex digits";
  } else {
    // Left padding keeps the value: 00ff gets 60 zeros in front and decodes to 32 bytes.
    std::string padded(64 - job.TargetBlob.size(), '0');
    padded += job.TargetBlob;
    std::vector<uint8_t> target = utility::HexDecode(padded).bytes;
    if (std::all_of(target.begin(), target.end(), [](uint8_t b) { return b == 0; })) {
      s.TargetError = "job target is zero";
    } else {
      s.T = std::move(target);
    }
  }

  share::CoinRules rules;
  rules.Diff = &utility::AlphShareDiff;
  rules.PadNetTarget = true;
  // Captured by reference, which holds because rules and job both live until this function
  // returns.
  rules.Publish = [&miner, &job](std::string_view hash, int64_t subidx) {
    Produce_block_submit(miner, job, hash, subidx);
  };
  return share::Settle(miner, s, rules, log);
}

}  // namespace alph
