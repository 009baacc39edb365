/*
 * Lays a header and a nonce out as the byte string the hash library expects and returns the digest
 * it writes. The 16-byte and 12-byte forms share two templates, and the public functions only
 * choose the type and size.
 */
#include "internal/server/nexa/pow.h"

#include <algorithm>

#include "internal/server/include/coinhash.h"

namespace nexa {

// The library gets bare pointers without lengths, so a size that differed from its own would make
// it read or write past the arrays. These checks stop the build instead.
static_assert(kPowInputSize == NEXA_HASH_INPUT_LEN);
static_assert(kPowInputSize12 == NEXA_HASH12_INPUT_LEN);
static_assert(std::tuple_size_v<PowHash> == COIN_HASH_SIZE);

namespace {

template <class Header>
std::optional<Header> MakeHeader(std::span<const uint8_t> header,
                                 std::span<const uint8_t> nonce) {
  Header h;
  // Checked before copying, because copy_n does not look at the length of its source.
  if (header.size() < h.Header.size() || nonce.size() < h.Nonce.size()) {
    return std::nullopt;
  }
  std::copy_n(header.begin(), h.Header.size(), h.Header.begin());
  std::copy_n(nonce.begin(), h.Nonce.size(), h.Nonce.begin());
  return h;
}

template <size_t N, class Header>
std::array<uint8_t, N> ToBytes(const Header& h) {
  // Makes the three parts fill the array exactly: 32 + 1 + 12 = 45 for the short nonce.
  static_assert(N == kHeaderSize + 1 + std::tuple_size_v<decltype(h.Nonce)>);
  std::array<uint8_t, N> out{};
  auto it = std::copy(h.Header.begin(), h.Header.end(), out.begin());
  *it++ = static_cast<uint8_t>(h.Nonce.size());
  std::copy(h.Nonce.begin(), h.Nonce.end(), it);
  return out;
}

}  // namespace

std::optional<NexaBlockHeader> MakeNexaBlockHeader(
    std::span<const uint8_t> header, std::span<const uint8_t> nonce) {
  return MakeHeader<NexaBlockHeader>(header, nonce);
}

std::optional<NexaBlockHeader12> MakeNexaBlockHeader12(
    std::span<const uint8_t> header, std::span<const uint8_t> nonce) {
  return MakeHeader<NexaBlockHeader12>(header, nonce);
}

std::array<uint8_t, kPowInputSize> NexaBlockHeaderToBytes(
    const NexaBlockHeader& h) {
  return ToBytes<kPowInputSize>(h);
}

std::array<uint8_t, kPowInputSize12> NexaBlockHeaderToBytes12(
    const NexaBlockHeader12& h) {
  return ToBytes<kPowInputSize12>(h);
}

PowHash BuildPowHash(const NexaBlockHeader& h) {
  const auto in = NexaBlockHeaderToBytes(h);
  PowHash out{};
  (void)nexa_hash(out.data(), in.data());
  return out;
}

PowHash BuildPowHash12(const NexaBlockHeader12& h) {
  const auto in = NexaBlockHeaderToBytes12(h);
  PowHash out{};
  (void)nexa_hash12(out.data(), in.data());
  return out;
}

}  // namespace nexa
