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

#include <chrono>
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

// What the connection task does with the stack pages its lines touched.
// kRelease: until the miner is "online" (submitting), the pages its lines
// touched below the loop's frame are given back (TaskStack) once the
// connection has been quiet for a while (StackRelease), so that an idle
// miner's task holds only the pages of its waiting read; the share path of
// an online miner pays nothing. kKeep leaves them, so that a test can see
// how deep the lines went.
enum class StackPages { kRelease, kKeep };

// How long a connection must stay quiet after a line before its task gives
// the line's stack pages back: quiet, plus a share of spread that differs
// from miner to miner. Giving pages back costs a TLB flush on every CPU
// the process runs on, and the next line faults them in again; done after
// every line, the answers of thousands of idle miners to one keepalive
// wave paid both within a second or two, beside the job fan-out. The
// spread keeps the miners of one wave from giving their pages back
// together afterwards.
struct StackRelease {
  std::chrono::milliseconds quiet{2000};
  std::chrono::milliseconds spread{8000};
};

// The connection task. Returns once the connection has ended and its
// descriptor is closed; the miner has then left the miners map or lingers.
void handle_miner_connection(std::shared_ptr<coin::MinerObj> miner,
                             StackPages pages = StackPages::kRelease, StackRelease when = {});

// Starts the connection task of a miner the listener accepted. Once a line
// has left the miner "authorized" with nothing more read, the task goes on
// on a thread of its own made then, and the first one ends: what the
// set-up's calls freed stays cached by the allocator for the thread that
// freed it, so an idle miner's thread would keep it for good. False with
// *err set when no thread could be made.
[[nodiscard]] bool StartMinerConnection(std::shared_ptr<coin::MinerObj> miner, std::string* err);

// Handles one trimmed line as the loop does (tests).
void handle_line(coin::MinerObj& miner, std::string_view line);

}  // namespace server
