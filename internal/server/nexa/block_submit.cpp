/*
 * Builds the block message of a nexa job from the job's header and nonce, the miner's names and
 * the given proof of work, then publishes its encoded form under "blknexa".
 */
#include "internal/server/nexa/block_submit.h"

#include <string>

#include "internal/msg/block.h"
#include "internal/server/coin/block_publish.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/nexa/nexa.h"
#include "internal/utility/logger.h"

namespace nexa {

// Needs logg to be set already, as Init does.
void Produce_block_submit(coin::MinerObj& miner, const msg::NexaStratumJob& job,
                          std::string_view PowHash, int64_t SubIdx) {
  msg::BlockNexaMsg m;
  m.Id = job.Id;
  // The names change only at an authorization, in this connection task.
  m.User = UNGUARDED_READ(miner.User);
  m.Miner = UNGUARDED_READ(miner.Miner);
  m.Index = std::to_string(miner.MinerIndex);
  m.Header = job.Header;
  m.Nonce = job.Nonce;
  m.Pow = PowHash;
  m.SubIdx = SubIdx;
  std::string payload;
  // Height and SubmitIndex follow the JSON as four little-endian bytes each, in hex: 256 and 2
  // give 0001000002000000. A block that fails to encode is logged and not published.
  if (!msg::BlockNexaPayload(m, job.Height, miner.SubmitIndex, payload)) {
    logg->Error("[server]", {{"failed to Marshal job", "block holds a value JSON cannot carry"}});
    return;
  }
  logg->Warn("[server]", {{"Height", job.Height}});
  logg->Info("[server]", {{"SubmitIndex", miner.SubmitIndex}});
  logg->Info("[server]", {{"blk", payload}});
  (void)coin::PublishBlock(*miner.Server, "blknexa", payload);  // logs the outcome
}

}  // namespace nexa
