// SHA3-256 over Keccak-f[1600], written from the FIPS 202 description. The
// round constants and rotation offsets are derived at compile time from the
// standard's own definitions (the rc LFSR and the rho walk) rather than
// typed in, so a mistyped table cannot creep in.
#include "platform/sha3/sha3.h"

#include <array>
#include <cstring>

namespace {

constexpr int kRounds = 24;

constexpr int Lane(int x, int y) { return x + 5 * y; }

// rc(t) of FIPS 202: one output bit of an 8-bit LFSR.
constexpr bool Rc(int t) {
  if (t % 255 == 0) return true;
  unsigned r = 1;  // bit k holds R[k]
  for (int i = 1; i <= t % 255; ++i) {
    r <<= 1;
    const unsigned r8 = (r >> 8) & 1;
    r ^= r8 | (r8 << 4) | (r8 << 5) | (r8 << 6);
    r &= 0xff;
  }
  return (r & 1) != 0;
}

constexpr std::array<uint64_t, kRounds> MakeRoundConstants() {
  std::array<uint64_t, kRounds> rc{};
  for (int ir = 0; ir < kRounds; ++ir) {
    for (int j = 0; j <= 6; ++j) {
      if (Rc(j + 7 * ir)) rc[ir] |= uint64_t{1} << ((1 << j) - 1);
    }
  }
  return rc;
}

constexpr std::array<int, 25> MakeRhoOffsets() {
  std::array<int, 25> off{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    off[Lane(x, y)] = ((t + 1) * (t + 2) / 2) % 64;
    const int nx = y;
    const int ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return off;
}

constexpr auto kRoundConstants = MakeRoundConstants();
constexpr auto kRhoOffsets = MakeRhoOffsets();

// Spot checks against the values printed in the standard's companion
// documents; a wrong derivation fails the build instead of a test.
static_assert(kRoundConstants[0] == 0x0000000000000001ULL);
static_assert(kRoundConstants[1] == 0x0000000000008082ULL);
static_assert(kRoundConstants[23] == 0x8000000080008008ULL);
static_assert(kRhoOffsets[Lane(1, 0)] == 1 && kRhoOffsets[Lane(0, 1)] == 36);

constexpr uint64_t Rotl(uint64_t v, int n) {
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

void KeccakF1600(uint64_t a[25]) {
  for (int ir = 0; ir < kRounds; ++ir) {
    // theta
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) {
      c[x] = a[Lane(x, 0)] ^ a[Lane(x, 1)] ^ a[Lane(x, 2)] ^ a[Lane(x, 3)] ^ a[Lane(x, 4)];
    }
    for (int x = 0; x < 5; ++x) {
      const uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 5; ++y) a[Lane(x, y)] ^= d;
    }
    // rho and pi: A'[x, y] = rho(A)[(x + 3y) mod 5, x]
    uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        const int src = Lane((x + 3 * y) % 5, x);
        b[Lane(x, y)] = Rotl(a[src], kRhoOffsets[src]);
      }
    }
    // chi
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 5; ++x) {
        a[Lane(x, y)] = b[Lane(x, y)] ^ (~b[Lane((x + 1) % 5, y)] & b[Lane((x + 2) % 5, y)]);
      }
    }
    // iota
    a[0] ^= kRoundConstants[ir];
  }
}

// Byte i of the state string is byte i % 8 of lane i / 8, least significant
// first; done arithmetically so the host's byte order does not matter.
void XorByte(sha3_ctx* ctx, unsigned i, uint8_t b) {
  ctx->lanes[i / 8] ^= uint64_t{b} << (8 * (i % 8));
}

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

}  // namespace

extern "C" int sha3_init(void* first, sha3_ctx* ctx, size_t digest_size) {
  (void)first;
  std::memset(ctx, 0, sizeof(*ctx));
  if (digest_size != SHA3_256_DIGEST_SIZE) return -1;
  ctx->live = 1;
  return 0;
}

extern "C" int sha3_update(sha3_ctx* ctx, const void* data, size_t len) {
  if (ctx->live != 1) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  // Fill a partly absorbed block byte by byte, then take whole blocks a lane
  // at a time, then the tail byte by byte.
  while (len > 0 && ctx->pos != 0) {
    XorByte(ctx, ctx->pos, *p++);
    --len;
    if (++ctx->pos == SHA3_256_RATE) {
      KeccakF1600(ctx->lanes);
      ctx->pos = 0;
    }
  }
  while (len >= SHA3_256_RATE) {
    for (unsigned i = 0; i < SHA3_256_RATE / 8; ++i) ctx->lanes[i] ^= LoadLe64(p + 8 * i);
    KeccakF1600(ctx->lanes);
    p += SHA3_256_RATE;
    len -= SHA3_256_RATE;
  }
  while (len > 0) {
    XorByte(ctx, ctx->pos++, *p++);
    --len;
  }
  return 0;
}

extern "C" int sha3_final(unsigned char* out, sha3_ctx* ctx) {
  if (ctx->live != 1) return -1;
  // SHA3 domain bits 01, then pad10*1; both may land in the same byte.
  XorByte(ctx, ctx->pos, 0x06);
  XorByte(ctx, SHA3_256_RATE - 1, 0x80);
  KeccakF1600(ctx->lanes);
  for (unsigned i = 0; i < SHA3_256_DIGEST_SIZE; ++i) {
    out[i] = static_cast<unsigned char>(ctx->lanes[i / 8] >> (8 * (i % 8)));
  }
  std::memset(ctx, 0, sizeof(*ctx));
  return 0;
}
