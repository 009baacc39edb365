// "mining.authorize": the worker name "<user>.<miner>" is split, checked,
// optionally confirmed by the account service, and the miner is answered,
// marked "authorized" and given its own log file.
//
// Locking: Handle_authorize takes the miner's TxLock itself (the caller
// must not hold it) and keeps it from the decoding to the status change,
// the account check included, so no job or difficulty reaches the miner in
// between. It runs in the miner's connection task, the only task that
// replaces or closes the per-miner log.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/server/coin/miner_obj.h"

namespace stratum {

// True when the miner was authorized and the reply was sent (or its send
// failed, which closes the connection). False without a reply for a
// request with no worker name, no "." or an empty part; false after error
// 29 for an invalid or refused name.
[[nodiscard]] bool Handle_authorize(coin::MinerObj& miner, double id, std::string_view line)
    LOCKS_EXCLUDED(miner.TxLock);

// True when name is min to max bytes of A-Z, a-z, 0-9 and "_". False also
// for bounds no such rule can have (min < 0, max < min, max > 1000).
[[nodiscard]] bool validateUsername(std::string_view name, int min, int max);

// The difficulty option of the password: what follows the first "d=",
// when all of it reads as a finite floating-point number. {0, false}
// otherwise.
[[nodiscard]] std::pair<double, bool> extractAndConvertDiff(std::string_view text);

// ./logs/<coin>/<user>_<miner>_<index>.log
[[nodiscard]] std::string MinerLogPath(std::string_view coin, std::string_view user,
                                       std::string_view miner, long long index);

}  // namespace stratum
