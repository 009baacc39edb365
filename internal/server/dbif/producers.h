// Statistics producers: turn the server's own records into the row
// records of the persistence side and hand them over. The miners, the
// miners-statistics and the pool-block-statistics record go on their queue
// of the server's DbContext (a full queue makes the caller wait; a closed
// one drops the record); the block-detail row goes to the block-detail
// writer without waiting (to its queue, or to the recovery file when the
// queue is full), and that writer keeps it until the database takes it.
// None of them reports a failure: the other rows that cannot be written
// are logged and dropped by their writer. A miner without a
// server, or a server without a DbContext, produces nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/db/records.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/pool_blk_msg.h"
#include "internal/server/coin/server_context.h"

namespace dbif {

// Statistics task. Takes m.TxLock to read the live miner and write back
// its Duration and DurationTime, and sends after releasing it.
void NotifyMinersDb(coin::MinerObj& m) LOCKS_EXCLUDED(m.TxLock);
// Statistics task, with a temporary miner only that task sees (no lock).
void NotifyMinersStatsDb(coin::MinerObj& m);
// Connection task of a block candidate.
void NotifyPoolBlkStatsDb2(coin::ServerContext& server, const coin::PoolBlkMsg& block);
// Connection task of every accepted share: hands the row over and returns
// without waiting on the database (db::QueueBlkDetail). Takes no lock of
// the miner.
void NotifyBlkDetailDb(coin::MinerObj& m, int64_t height, std::string_view hash, bool success,
                       double miner_diff, double pool_diff, std::string_view nonce,
                       int64_t subidx);

// The records as the producers fill them, at the given time (tests).
// MinersRecord must be called with m.TxLock held; it writes m.Duration and
// m.DurationTime.
[[nodiscard]] db::Miners_db_msg MinersRecord(coin::MinerObj& m, const db::ZonedTime& now)
    EXCLUSIVE_LOCKS_REQUIRED(m.TxLock);
[[nodiscard]] db::MinersStats_db_msg MinersStatsRecord(const coin::MinerObj& m,
                                                       const db::ZonedTime& now);
[[nodiscard]] db::PoolBlkStats_db_msg PoolBlkStatsRecord(const coin::ServerContext& server,
                                                         const coin::PoolBlkMsg& block,
                                                         const db::ZonedTime& now);
[[nodiscard]] db::BlkDetail_db_msg BlkDetailRecord(const coin::MinerObj& m, int64_t height,
                                                   std::string_view hash, bool success,
                                                   double miner_diff, double pool_diff,
                                                   std::string_view nonce, int64_t subidx,
                                                   const db::ZonedTime& now);

}  // namespace dbif
