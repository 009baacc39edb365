// Byte-order reversal of a byte list, for reading a number in the other
// byte order. Pure; reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace utility {

// A new list with the same bytes in reverse order.
[[nodiscard]] inline std::vector<uint8_t> Reverse(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.rbegin(), bytes.rend());
}

}  // namespace utility
