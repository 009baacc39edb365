/*
 * Encodes block candidates for the bus: a writer function turns the record into JSON, and a shared
 * template appends two fixed-width hex numbers. The two public payload functions differ only in
 * the record type and the writer they pass in.
 */
#include "internal/msg/block.h"

#include <array>

#include "internal/utility/hex.h"

namespace msg {

// Shifting picks the bytes by value, so the result does not depend on the host's byte order.
// 4000000 is 0x3d0900 and gives "00093d00".
std::string Uint32LeHex(uint32_t v) {
  std::array<uint8_t, 4> b = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return utility::HexEncode(b);
}

void WriteBlockNexaMsg(utility::json::Writer& w, const BlockNexaMsg& m) {
  w.BeginObject()
      .Member("id", m.Id)
      .Member("user", m.User)
      .Member("miner", m.Miner)
      .Member("index", m.Index)
      .Member("header", m.Header.view())
      .Member("nonce", m.Nonce)
      .Member("pow", m.Pow)
      .Member("subidx", m.SubIdx)
      .EndObject();
}

void WriteBlockAlphMsg(utility::json::Writer& w, const BlockAlphMsg& m) {
  w.BeginObject()
      .Member("id", m.Id)
      .Member("user", m.User)
      .Member("miner", m.Miner)
      .Member("index", m.Index)
      .Member("fromGroup", m.FromGroup)
      .Member("toGroup", m.ToGroup)
      .Member("header", m.Header.view())
      .Member("nonce", m.Nonce)
      .Member("txs", m.Txs)
      .Member("hash", m.Hash)
      .Member("subidx", m.SubIdx)
      .EndObject();
}

namespace {

// out is assigned only at the end, so a failed encoding leaves the caller's string as it was.
template <typename Msg, typename WriteFn>
bool Payload(const Msg& m, uint32_t height, uint32_t submit_index, std::string& out,
             WriteFn write) {
  std::string s;
  utility::json::Writer w(s);
  write(w, m);
  if (!w.ok()) return false;
  // The two numbers always take 16 characters together, so a reader can cut them off the end
  // without parsing the JSON. Height 1 and count 2 append "0100000002000000".
  s += Uint32LeHex(height);
  s += Uint32LeHex(submit_index);
  out = std::move(s);
  return true;
}

}  // namespace

bool BlockNexaPayload(const BlockNexaMsg& m, uint32_t height, uint32_t submit_index,
                      std::string& out) {
  return Payload(m, height, submit_index, out, WriteBlockNexaMsg);
}

bool BlockAlphPayload(const BlockAlphMsg& m, uint32_t height, uint32_t submit_index,
                      std::string& out) {
  return Payload(m, height, submit_index, out, WriteBlockAlphMsg);
}

}  // namespace msg
