// Proof-of-work hash of the "alph" coin through libalph.
//
// The input is the share's nonce bytes followed by the job's header-blob
// bytes. alph_hash takes no length and reads a fixed number of bytes, so
// the input is checked against that length before the call; bytes beyond
// it do not enter the hash.
//
// Thread-safety: Hash keeps no state; it is safe from any number of threads
// at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/server/include/coinhash.h"

namespace alph {

using PowHash = std::array<uint8_t, 32>;

// Bytes the library reads from the input.
inline constexpr size_t kHashInputSize = ALPH_HASH_INPUT_LEN;

// The 32-byte hash of input, as the library wrote it. Returns nullopt, with
// no library call, when input holds fewer than kHashInputSize bytes.
[[nodiscard]] std::optional<PowHash> Hash(std::span<const uint8_t> input);

}  // namespace alph
