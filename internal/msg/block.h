// Block candidates in the form published on the bus under "blk" + coin,
// and the payload framing that follows the JSON text.
//
// Value types; the encoders are reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "internal/msg/shared_text.h"
#include "internal/utility/json.h"

namespace msg {

struct BlockNexaMsg {
  uint64_t Id = 0;     // "id": the producer's job number
  std::string User;    // "user"
  std::string Miner;   // "miner"
  std::string Index;   // "index": "0"
  SharedText Header;   // "header"
  std::string Nonce;   // "nonce"
  std::string Pow;     // "pow": 64 lower-case hex digits
  int64_t SubIdx = 0;  // "subidx": server-wide candidate number
};

struct BlockAlphMsg {
  std::string Id;          // "id": the job's JobId
  std::string User;        // "user"
  std::string Miner;       // "miner"
  std::string Index;       // "index": "0"
  uint32_t FromGroup = 0;  // "fromGroup"
  uint32_t ToGroup = 0;    // "toGroup"
  SharedText Header;       // "header": the job's HeaderBlob
  std::string Nonce;       // "nonce"
  std::string Txs;         // "txs": always ""
  std::string Hash;        // "hash": 64 lower-case hex digits
  int64_t SubIdx = 0;      // "subidx"
};

// Write the record as one compact JSON object, every member in field
// order.
void WriteBlockNexaMsg(utility::json::Writer& w, const BlockNexaMsg& m);
void WriteBlockAlphMsg(utility::json::Writer& w, const BlockAlphMsg& m);

// The second bus part of a candidate: the JSON text immediately followed by
// the height and the miner's candidate count, each as 4 bytes least
// significant first in lower-case hex (height 1 -> "01000000"). Returns
// false when the record cannot be encoded (nothing is then to be sent).
[[nodiscard]] bool BlockNexaPayload(const BlockNexaMsg& m, uint32_t height, uint32_t submit_index,
                                    std::string& out);
[[nodiscard]] bool BlockAlphPayload(const BlockAlphMsg& m, uint32_t height, uint32_t submit_index,
                                    std::string& out);

// 4 bytes of v, least significant first, as 8 lower-case hex digits.
[[nodiscard]] std::string Uint32LeHex(uint32_t v);

}  // namespace msg
