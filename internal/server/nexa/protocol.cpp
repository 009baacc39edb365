/*
 * Names the miner software by searching the subscribe line for a fixed list of texts.
 */
#include "internal/server/nexa/protocol.h"

#include <array>
#include <utility>

namespace nexa {

std::string_view DetectProtocol(std::string_view request_line) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNames = {{
      {"YxMiner", "yxminer"},
      {"BzMiner", "bzminer"},
      {"lolMiner", "lolminer"},
      {"Rigel", "Rigel"},
      {"WildRig", "WildRig"},
  }};
  for (const auto& [text, name] : kNames) {
    // The returned name views a string literal, so it stays valid after the request line is gone.
    if (request_line.find(text) != std::string_view::npos) return name;
  }
  return "standard";
}

}  // namespace nexa
