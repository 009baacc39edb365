// CoinObj: one coin back-end as a row of operations. The core reaches a
// back-end only through the row copied into ServerContext::CoinCtx.
//
// A plain record of function pointers: trivially copyable, constant after
// start, read by every task without a lock. A slot may be null only in a
// row under construction; the rows of the coin table fill all twelve.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace coin {

struct ServerContext;
struct MinerObj;
struct FanOutList;

// What HandleMinerSubmit answers. The core accounts for a share only when
// Handled is set; a rejected share answers all false after the back-end
// sent the error reply itself.
struct SubmitResult {
  bool Accepted = false;
  bool Candidate = false;  // published as a block candidate
  bool Handled = false;
};

struct CoinObj {
  std::string Coin;
  // 1. Once at start, after the bus sockets exist.
  void (*Init)(ServerContext& server) = nullptr;
  // 2. Once, right after Init.
  void (*Start)() = nullptr;
  // 3. Once at stop; closes the difficulty log.
  void (*Stop)() = nullptr;
  // 4. Completes a new miner before it enters the miners map (listener
  // task only).
  void (*InitMiner)(MinerObj& miner) = nullptr;
  // 5. Answers "mining.subscribe"; takes TxLock itself.
  void (*HandleMinerSubscribe)(MinerObj& miner, double id, std::string_view extranonce1,
                               std::string_view line) = nullptr;
  // 6. Never called by the core.
  void (*HandleMinerAuth)(MinerObj& miner) = nullptr;
  // 7. Checks one share (worker, job id, extranonce2, time, nonce).
  SubmitResult (*HandleMinerSubmit)(MinerObj& miner, double id, std::string_view worker,
                                    std::string_view job_id, std::string_view extranonce2,
                                    std::string_view ntime, std::string_view nonce) = nullptr;
  // 8. Sends the miner's difficulty; takes TxLock itself.
  void (*SetDifficulty)(MinerObj& miner) = nullptr;
  // 9. Sends the current job; takes TxLock itself.
  void (*Notify)(MinerObj& miner) = nullptr;
  // 10. Takes one job from the bus and notifies every eligible miner
  // before it returns (job-intake task), listing them in miners, the job
  // intake's list (job_fanout.h).
  void (*HandleJobMsg)(ServerContext& server, std::string_view job, FanOutList& miners) = nullptr;
  // 11. Never called by the core.
  bool (*IsMhsLow)(const MinerObj& miner) = nullptr;
  // 12. Seconds of job silence the watchdog tolerates.
  int64_t (*GetBlockInterval)() = nullptr;
};

}  // namespace coin
