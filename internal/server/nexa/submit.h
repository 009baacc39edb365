// The "nexa" share check behind the row's HandleMinerSubmit.
//
// Runs in the miner's connection task; see share/share_check.h for the
// locking.
#pragma once

#include <string_view>

#include "internal/server/coin/coin_obj.h"
#include "internal/server/coin/miner_obj.h"

namespace nexa {

// Checks, answers and accounts one share. miner_user and ntime are not
// read; the nonce already holds the extranonce2 where the miner software
// needs it, and nonce2 is read there only to refuse a part-byte text.
[[nodiscard]] coin::SubmitResult handle_submit(coin::MinerObj& miner, double id,
                                               std::string_view miner_user, std::string_view job_id,
                                               std::string_view nonce2, std::string_view ntime,
                                               std::string_view nonce);

}  // namespace nexa
