// Proof-of-work input of the "nexa" coin and the calls into libnexa.
//
// A share is hashed over 32 header bytes, one byte holding the nonce length
// and the nonce: 16 nonce bytes for most miner programs, 12 for those that
// send a 12-byte nonce. The hash comes back as the library wrote it; byte
// order is the caller's business.
//
// Thread-safety: all functions are pure apart from the library call, which
// is safe from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nexa {

inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kNonceSize12 = 12;
inline constexpr size_t kPowInputSize = kHeaderSize + 1 + kNonceSize;      // 49
inline constexpr size_t kPowInputSize12 = kHeaderSize + 1 + kNonceSize12;  // 45

using PowHash = std::array<uint8_t, 32>;

// Input of the 16-byte-nonce form.
struct NexaBlockHeader {
  std::array<uint8_t, kHeaderSize> Header{};
  std::array<uint8_t, kNonceSize> Nonce{};
};

// Input of the 12-byte-nonce form.
struct NexaBlockHeader12 {
  std::array<uint8_t, kHeaderSize> Header{};
  std::array<uint8_t, kNonceSize12> Nonce{};
};

// Takes the first 32 bytes of a decoded job header and the first 16 (or 12)
// bytes of a decoded nonce; further bytes are ignored. Returns nullopt when
// either is shorter than that.
[[nodiscard]] std::optional<NexaBlockHeader> MakeNexaBlockHeader(std::span<const uint8_t> header,
                                                                 std::span<const uint8_t> nonce);
[[nodiscard]] std::optional<NexaBlockHeader12> MakeNexaBlockHeader12(
    std::span<const uint8_t> header, std::span<const uint8_t> nonce);

// The serialized hash input: Header, the nonce length (0x10 or 0x0c), Nonce.
[[nodiscard]] std::array<uint8_t, kPowInputSize> NexaBlockHeaderToBytes(const NexaBlockHeader& h);
[[nodiscard]] std::array<uint8_t, kPowInputSize12> NexaBlockHeaderToBytes12(
    const NexaBlockHeader12& h);

// The 32-byte hash of the serialized input from nexa_hash / nexa_hash12.
// The library's result flag is not consulted: whatever it wrote is the hash.
[[nodiscard]] PowHash BuildPowHash(const NexaBlockHeader& h);
[[nodiscard]] PowHash BuildPowHash12(const NexaBlockHeader12& h);

}  // namespace nexa
