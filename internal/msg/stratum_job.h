// StratumJob: the generic per-miner job record, kept in memory only.
//
// The server holds one (SJob) from which every new miner's record is
// copied. Of its fields the server uses Job_id (id of the last job notified
// to the miner), Extranonce1 (the miner's extranonce1), Extranonce2_size
// (told in the subscribe reply) and IsClean (set once a job of another
// height reached the miner). The rest are carried for completeness.
//
// Value type, not synchronised: guarded by the owner's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace msg {

struct StratumJob {
  std::string Job_id;
  int32_t Version = 0;
  std::array<uint8_t, 32> Prevblock{};
  std::string Coinbase1;
  std::string Coinbase2;
  uint32_t Bits = 0;
  std::chrono::system_clock::time_point Timestamp{};
  std::string Extranonce1;
  uint64_t Extranonce2_size = 0;
  std::string Extranonce2;
  std::string Nonce;
  std::string Target;
  double Difficulty = 0;
  std::string PrevblockS;
  std::string PrevblockBig;
  std::shared_ptr<const std::vector<std::string>> Transactions;  // may be absent
  std::string BitsS;
  uint32_t Height = 0;
  std::shared_ptr<const std::vector<std::string>> TransData;  // may be absent
  std::string Payloadstart;
  std::string TimestampS;
  std::string Segwit;
  bool IsClean = false;
  uint32_t Mintime = 0;
  double JobDifficulty = 0;
};

}  // namespace msg
