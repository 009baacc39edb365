/*
 * Turns the share check's job, the miner's names and the proof-of-work hash into one block
 * message, encodes it and passes the payload to coin::PublishBlock under the "blkalph" topic. A
 * message that cannot be encoded is logged and ends the call before anything is published.
 */
#include "internal/server/alph/block_submit.h"

#include <string>

#include "internal/msg/block.h"
#include "internal/server/alph/alph.h"
#include "internal/server/coin/block_publish.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/logger.h"

namespace alph {

void Produce_block_submit(coin::MinerObj& miner, const msg::AlphStratumJob& job,
                          std::string_view PowHash, int64_t SubIdx) {
  msg::BlockAlphMsg m;
  m.Id = job.JobId;
  // The names change only at an authorization, in this connection task.
  m.User = UNGUARDED_READ(miner.User);
  m.Miner = UNGUARDED_READ(miner.Miner);
  m.Index = std::to_string(miner.MinerIndex);
  m.FromGroup = job.FromGroup;
  m.ToGroup = job.ToGroup;
  // Header and nonce are copied but the job's TxsBlob is not, so "txs" goes out empty.
  m.Header = job.HeaderBlob;
  m.Nonce = job.Nonce;
  m.Hash = PowHash;
  m.SubIdx = SubIdx;
  std::string payload;
  if (!msg::BlockAlphPayload(m, job.Height, miner.SubmitIndex, payload)) {
    logg->Error("[server]", {{"failed to Marshal job", "block holds a value JSON cannot carry"}});
    return;
  }
  logg->Warn("[server]", {{"Height", job.Height}});
  logg->Info("[server]", {{"SubmitIndex", miner.SubmitIndex}});
  logg->Info("[server]", {{"blk", payload}});
  (void)coin::PublishBlock(*miner.Server, "blkalph", payload);  // logs the outcome
}

}  // namespace alph
