// Miner software of a "nexa" connection, as told by its subscribe line.
//
// The software picks the forms of the subscribe reply, of
// "mining.notify" and of "mining.set_difficulty", and the nonce size of
// the share check. Comparisons are exact and case-sensitive.
//
// Pure functions; reentrant.
#pragma once

#include <string_view>

namespace nexa {

// "yxminer", "bzminer", "lolminer", "Rigel", "WildRig" or "standard": the
// first of "YxMiner", "BzMiner", "lolMiner", "Rigel", "WildRig" found
// anywhere in the request line decides.
[[nodiscard]] std::string_view DetectProtocol(std::string_view request_line);

// True for the GPU group ("bzminer", "lolminer", "Rigel", "WildRig"),
// which gets the jsonrpc forms and the 12-byte nonce.
[[nodiscard]] inline bool IsGpuProtocol(std::string_view p) {
  return p == "bzminer" || p == "lolminer" || p == "Rigel" || p == "WildRig";
}

}  // namespace nexa
