/*
 * Finishes a job notification under the miner's TxLock: job bookkeeping first, then the write,
 * then both logs, which get the line even when the write fails.
 */
#include "internal/stratum/notify_finish.h"

#include "internal/server/coin/miner_log.h"
#include "internal/stratum/job_list.h"
#include "internal/stratum/send.h"
#include "internal/utility/logger.h"

namespace stratum {

void FinishNotify(coin::MinerObj& miner, utility::Logger& log, bool encoded, std::string_view line,
                  const std::source_location& loc) {
  AddJobAndExpire(miner);
  // Moves on before the encoding check, so a notify that is not sent still uses up its number.
  ++miner.JobState.JobId;
  if (!encoded) {
    log.Log(utility::LogLevel::Error, "[server]",
            {{"Marshal", "notify holds a value JSON cannot carry"}}, loc);
    return;
  }
  // A failed write closes the connection, which ends its task.
  (void)SendLine(miner, line);
  log.Log(utility::LogLevel::Debug, "[server]", {{"tx", line}}, loc);
  if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(line);
}

}  // namespace stratum
