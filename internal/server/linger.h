// The linger of ended connections. A miner that was "online" when its
// connection ended stays in the miners map, "offline", for up to
// kLingerTime, so that a new connection of the same user and miner can take
// over its figures; the takeover ends the linger by setting NeedExit. Only
// the record lingers: its descriptor is closed and its connection task has
// returned, and one shared task ends every lingering record.
//
// Thread-safety: Linger may be called from any task. The end step runs in
// the linger task, one record after another.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace coin {
struct MinerObj;
}  // namespace coin

namespace server {

// The longest a record lingers.
inline constexpr std::chrono::seconds kLingerTime{361};
// How often the linger task looks at NeedExit: a takeover ends a linger
// within this time.
inline constexpr std::chrono::seconds kLingerCheck{1};

// Runs end(miner) once NeedExit of miner is 1 or its linger time has passed:
// in the linger task, or at once in the caller when NeedExit is already 1.
// The linger task is started on first use and keeps miner alive until then.
void Linger(std::shared_ptr<coin::MinerObj> miner, std::function<void(coin::MinerObj&)> end);

// The linger time of records handed over from now on (tests only; it is
// kLingerTime otherwise).
void SetLingerTimeForTest(std::chrono::milliseconds t);

}  // namespace server
