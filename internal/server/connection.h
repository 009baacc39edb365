// The task of one miner connection: reads its request lines, dispatches
// them by "method" and, when the connection ends, marks the miner
// "offline", lets a miner that was "online" linger so that a new
// connection of the same user and miner can take over its figures, and
// removes it from the miners map.
//
// Locking: runs without any lock while it dispatches (the operations it
// calls take the miner's TxLock themselves); the status change of the
// disconnect and the closing of the per-miner log are made under TxLock.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace coin {
struct MinerObj;
}  // namespace coin

namespace server {

// A line this long or longer, its "\n" included, ends the connection.
inline constexpr size_t kMaxLineBytes = 256;

// The most seconds a miner that was "online" stays in the miners map
// after its connection ended, waiting for a takeover.
inline constexpr int kLingerSeconds = 361;

// The connection task. Returns once the connection has ended and the miner
// has left the miners map.
void handle_miner_connection(std::shared_ptr<coin::MinerObj> miner);

// Handles one trimmed line as the loop does (tests).
void handle_line(coin::MinerObj& miner, std::string_view line);

}  // namespace server
