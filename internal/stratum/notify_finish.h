// The steps that end both coins' "mining.notify", once the coin has stored
// the job in the miner's job map under Job.Job_id and encoded its line.
//
// Thread-safety: the caller holds the miner's TxLock (the per-miner log is
// replaced under it).
#pragma once

#include <source_location>
#include <string_view>

#include "internal/server/coin/miner_obj.h"

namespace utility {
class Logger;
}  // namespace utility

namespace stratum {

// Records Job.Job_id in the job list (AddJobAndExpire) and moves on the
// miner's job number; then, when encoded, sends line (a failed write
// closes the connection), logs it at debug level ("tx") and writes it to
// the per-miner log. A line that could not be encoded is not sent: the
// error line "Marshal" says so. log's lines carry the caller's location.
void FinishNotify(coin::MinerObj& miner, utility::Logger& log, bool encoded, std::string_view line,
                  const std::source_location& loc = std::source_location::current())
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock);

}  // namespace stratum
