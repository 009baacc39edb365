// The miner statistics task: every 300 s one miners row per miner that has
// accepted shares and one miners-statistics row per hashrate-bookkeeping
// entry of a connected miner, with the hashrate windows from 5 minutes to
// 48 hours; it also sums the pool totals and trims share lists older than
// 48 hours, in memory and in Redis.
//
// Runs alone in its own task (started by the listener). It reads a live
// miner's status, totals and times under the miner's TxLock and writes the
// miner's window values without it (only this task writes them); the
// pool totals of the server context are written only by this task. The
// queue sends may wait on full queues.
#pragma once

#include <chrono>

#include "internal/db/context.h"
#include "internal/server/coin/mhs.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/coin/windows.h"

namespace dbif {

inline constexpr auto kStatsPeriod = std::chrono::seconds(300);

// The hashes one share of difficulty 1 stands for: 2^36-1 for "alph",
// 2^32-1 for every other coin.
[[nodiscard]] double DiffOneShareHashesAvg(std::string_view coin);

// The windows of one entry at now: a share counts in every window at least
// as long as its age (a share exactly 300 s old counts in the 5-minute one).
[[nodiscard]] coin::WindowSet ComputeMhsWindows(const coin::MhsObj& entry,
                                                std::chrono::system_clock::time_point now,
                                                double diffOneShareHashesAvg);

// The task body: waits period (300 s in the server) for a value on
// server.ExitDbMiners, runs notify_miners_db and notify_miners_stats_db
// when none came, and again; ends when a value arrives or the queue is
// closed, with the process line "[server] Handle_user_timer exited.".
void Handle_miners_timer(coin::ServerContext& server, db::DbContext& DbCtx);
void RunMinersTimer(coin::ServerContext& server, db::DbContext& DbCtx,
                    std::chrono::milliseconds period);

// One run of each step.
void notify_miners_db(coin::ServerContext& server, db::DbContext& DbCtx);
void notify_miners_stats_db(coin::ServerContext& server, db::DbContext& DbCtx);

}  // namespace dbif
