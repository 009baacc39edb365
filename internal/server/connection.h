// The task of one miner connection: reads its request lines, dispatches
// them by "method" and, when the connection ends, marks the miner
// "offline", closes the descriptor and removes the miner from the miners
// map, or hands a miner that was "online" to the linger task, which removes
// it once a new connection of the same user and miner has taken over its
// figures or its linger time has passed.
//
// Locking: runs without any lock while it dispatches (the operations it
// calls take the miner's TxLock themselves); the status change of the
// disconnect and the closing of the per-miner log are made under TxLock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace coin {
struct MinerObj;
}  // namespace coin

namespace server {

// A line this long or longer, its "\n" included, ends the connection.
inline constexpr size_t kMaxLineBytes = 256;

// The connection task. Returns once the connection has ended and its
// descriptor is closed; the miner has then left the miners map or lingers.
void handle_miner_connection(std::shared_ptr<coin::MinerObj> miner);

// Starts the connection task of a miner the listener accepted. Once a line
// has left the miner "authorized" with nothing more read, the task goes on
// on a thread of its own made then, and the first one ends: the set-up's
// calls (the per-miner log, the first notify) leave stack pages resident
// and freed blocks in the allocator's cache of the thread that freed them,
// and an idle miner's thread would otherwise keep both for good. False
// with *err set when no thread could be made.
[[nodiscard]] bool StartMinerConnection(std::shared_ptr<coin::MinerObj> miner, std::string* err);

// Handles one trimmed line as the loop does (tests).
void handle_line(coin::MinerObj& miner, std::string_view line);

}  // namespace server
