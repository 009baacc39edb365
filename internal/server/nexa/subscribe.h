// "nexa" answer to "mining.subscribe", in the form of the miner software.
//
// HandleMinerSubscribe and Handle_subscribe_nexa run in the miner's
// connection task and take its TxLock themselves. SubscribeReplyLine is
// pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/server/coin/miner_obj.h"

namespace nexa {

// The reply line ending in "\n" for a miner of the given software:
// plain group {"result":[null,<extranonce1>,<size>],"id":<id>,"error":null}
// with size job_extranonce2_size, or 4 while that is 0; GPU group
// {"jsonrpc":"2.0","result":[[["mining.set_difficulty",X],["mining.notify",E]],E,4],...}
// with E the first 8 digits of extranonce1 and X = E for "WildRig", the
// difficulty otherwise. False when it cannot be encoded (a non-finite id
// or difficulty), with *err set when given.
[[nodiscard]] bool SubscribeReplyLine(std::string_view protocol, double id,
                                      std::string_view extranonce1, uint64_t job_extranonce2_size,
                                      double difficulty, std::string& out,
                                      std::string* err = nullptr);

// Builds and sends the reply, then sets the status "subscribed". An empty
// extranonce1 is answered with error 25 and changes nothing.
void Handle_subscribe_nexa(coin::MinerObj& miner, double id, std::string_view extranonce1) LOCKS_EXCLUDED(miner.TxLock);

}  // namespace nexa
