// The keepalive task: every 5 s it walks the miners, closes a connection
// that has sent nothing for 13 ticks in a row and sends each other miner a
// "mining.ping" every fourth tick.
//
// Only this task writes a miner's PongFailCnt, PingCnt and KeepliveCnt; it
// clears RecvedLiveAck, which the connection task sets for every line. The
// ping and every per-miner log line are written under the miner's TxLock.
#pragma once

#include <chrono>

#include "internal/server/coin/miner_obj.h"

namespace coin {
struct ServerContext;
}  // namespace coin

namespace server {

inline constexpr std::chrono::seconds kKeepaliveTick{5};
// A connection younger than this is neither counted nor pinged.
inline constexpr std::chrono::seconds kKeepaliveGrace{10};
// Silent ticks in a row after which the connection is closed: more than this.
inline constexpr int64_t kMaxSilentTicks = 12;
// Ticks between two pings: more than this.
inline constexpr int64_t kPingEvery = 3;

// Runs until ExitPingChan yields a value or is closed, or ExitFlag is
// found set.
void do_keepalive_ping(coin::ServerContext& server);

// Runs do_keepalive_ping.
void HandleKeepAlive(coin::ServerContext& server);

// One tick for one miner at time now (the caller must not hold TxLock).
void keepalive_step(coin::MinerObj& miner, std::chrono::system_clock::time_point now) LOCKS_EXCLUDED(miner.TxLock);

}  // namespace server
