// PoolBlkMsg: a block candidate as the share check hands it to the
// statistics side. Value type.
#pragma once

#include <cstdint>
#include <string>

namespace coin {

struct PoolBlkMsg {
  int64_t Height = 0;
  std::string Hash;        // proof-of-work hash, 64 lower-case hex digits
  std::string Pow;         // the same text as Hash
  std::string Net_target;  // network target, lower-case hex
  std::string Submit;      // "y"
  bool Success = false;
  double Accepts = 0;  // the miner's accepted total, this share included
  double Rejects = 0;
  double Reward = 0;
  double Fee = 0;
  std::string Nonce;
  int64_t SubIdx = 0;  // server-wide candidate number
};

}  // namespace coin
