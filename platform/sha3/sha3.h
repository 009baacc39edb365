// SHA3-256 (FIPS 202): a small streaming hasher over Keccak-f[1600].
//
// The context is plain memory owned by the caller; nothing is allocated and
// nothing global is kept, so distinct contexts may be used from different
// threads at once. One context is used by one thread at a time.
//
// Life of a context: sha3_init, then sha3_update any number of times, then
// sha3_final once. A context that failed to initialise or has been finalized
// refuses further updates and finals (-1, output untouched) until it is
// initialised again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SHA3_256_DIGEST_SIZE = 32, SHA3_256_RATE = 136 };

typedef struct sha3_ctx {
  uint64_t lanes[25];  // the Keccak state, lane x + 5y at index x + 5y
  uint32_t pos;        // bytes already absorbed into the current block
  uint32_t live;       // 1 between a successful init and the final
} sha3_ctx;

// Starts a SHA3 hash in ctx. first is a pointer that callers may hand on to
// the library; this implementation does not read it, and it may be NULL.
// digest_size must be 32 (SHA3-256). Returns 0, or -1 for another size, in
// which case ctx is left unusable.
int sha3_init(void *first, sha3_ctx *ctx, size_t digest_size);

// Absorbs len bytes of data (data may be NULL when len is 0). Returns 0, or
// -1 when ctx is not live.
int sha3_update(sha3_ctx *ctx, const void *data, size_t len);

// Writes the 32-byte digest to out and ends the hash. Returns 0, or -1 when
// ctx is not live (out is then not written).
int sha3_final(unsigned char *out, sha3_ctx *ctx);

#ifdef __cplusplus
}
#endif
