// Hex text <-> bytes. Written hex is always lower case, two digits a byte.
// Reading accepts either case, decodes pairwise and stops before the first
// pair holding a non-hex character; a lone trailing digit is dropped. The
// bytes decoded so far are always returned, with an error when the text was
// not entirely valid.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utility {

[[nodiscard]] std::string HexEncode(std::span<const uint8_t> bytes);
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

struct HexDecoded {
  std::vector<uint8_t> bytes;  // the bytes before the first bad pair
  std::string error;           // "" when the whole text decoded
  [[nodiscard]] bool ok() const { return error.empty(); }
};

[[nodiscard]] HexDecoded HexDecode(std::string_view text);

}  // namespace utility
