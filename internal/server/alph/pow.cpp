#include "internal/server/alph/pow.h"

namespace alph {

static_assert(std::tuple_size_v<PowHash> == COIN_HASH_SIZE);

namespace {

// input must hold at least kHashInputSize bytes.
PowHash computeHash(std::span<const uint8_t> input) {
  PowHash out{};
  alph_hash(out.data(), input.data());
  return out;
}

}  // namespace

std::optional<PowHash> Hash(std::span<const uint8_t> input) {
  if (input.size() < kHashInputSize) {
    return std::nullopt;
  }
  return computeHash(input);
}

}  // namespace alph
