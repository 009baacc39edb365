// Hex decoding and encoding, and the difficulty and target arithmetic of
// both coins, on arbitrary bytes. Checks the hex round trip: what decodes
// completely encodes back to the same text in lower case, and any bytes
// encode to text that decodes back to them.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "internal/utility/bigint.h"
#include "internal/utility/hex.h"
#include "internal/utility/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const uint8_t> bytes(data, size);

  utility::HexDecoded d = utility::HexDecode(text);
  if (d.bytes.size() > size / 2) std::abort();
  if (d.ok()) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size % 2 != 0 || utility::HexEncode(d.bytes) != lower) std::abort();
  }
  const std::string enc = utility::HexEncode(bytes);
  utility::HexDecoded back = utility::HexDecode(enc);
  if (!back.ok() || back.bytes.size() != size ||
      (size > 0 && std::memcmp(back.bytes.data(), data, size) != 0)) {
    std::abort();
  }

  (void)utility::Target2Diff(bytes);
  (void)utility::AlphShareDiff(bytes);
  (void)utility::BigInt::FromBytesBE(bytes).ToBytesBE();
  double diff = 0;
  if (size >= sizeof diff) {
    std::memcpy(&diff, data, sizeof diff);
    (void)utility::DiffToTarget(diff);
    (void)utility::AlphDiffToTarget2(diff);
  }
  // Difficulties written as text, as the configuration and jobs carry them.
  std::string s(text.substr(0, 64));
  char* end = nullptr;
  double parsed = std::strtod(s.c_str(), &end);
  if (end != s.c_str()) {
    (void)utility::DiffToTarget(parsed);
    (void)utility::AlphDiffToTarget2(parsed);
  }
  return 0;
}
