// Publication of an "alph" block candidate on the bus ("blkalph").
//
// Called from the share check in the miner's connection task. Takes the
// server's SLock itself and no other lock, so the caller may hold the
// miner's TxLock or not. Failures are logged only.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/msg/job.h"
#include "internal/server/coin/miner_obj.h"

namespace alph {

// job: the share check's copy of the job, holding the share's nonce;
// PowHash: 64 lower-case hex digits; SubIdx: the server-wide candidate
// number. The payload ends in the job's height and the miner's SubmitIndex
// (its earlier candidates), each as 4 little-endian bytes in hex.
void Produce_block_submit(coin::MinerObj& miner, const msg::AlphStratumJob& job,
                          std::string_view PowHash, int64_t SubIdx);

}  // namespace alph
