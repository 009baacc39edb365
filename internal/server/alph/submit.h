// The "alph" share check behind the row's HandleMinerSubmit.
//
// Runs in the miner's connection task; see share/share_check.h for the
// locking.
#pragma once

#include <string_view>

#include "internal/server/coin/coin_obj.h"
#include "internal/server/coin/miner_obj.h"

namespace alph {

// Checks, answers and accounts one share. miner_user is not read.
[[nodiscard]] coin::SubmitResult handle_submit(coin::MinerObj& miner, double id,
                                               std::string_view miner_user, std::string_view job_id,
                                               std::string_view nonce);

}  // namespace alph
