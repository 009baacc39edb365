// The proof-of-work hash calls of the coin libraries libnexa and libalph, as
// the server calls them. Every call takes the output buffer first and writes
// exactly 32 bytes to it; the libraries keep no pointer to either buffer
// after returning.
//
// Thread-safety: the calls keep no state and may be made from any number of
// threads at once, each with its own buffers.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

enum {
  COIN_HASH_SIZE = 32,         // bytes every call writes to its output
  NEXA_HASH_INPUT_LEN = 49,    // bytes nexa_hash reads
  NEXA_HASH12_INPUT_LEN = 45,  // bytes nexa_hash12 reads
  // Bytes alph_hash reads: the call passes no length, so a caller must hand
  // it at least this many.
  ALPH_HASH_INPUT_LEN = 326,
};

// out: 32 writable bytes. in: the 49-byte input (32 header bytes, the length
// byte 16, 16 nonce bytes). The result tells whether the hash was computed;
// on failure out holds 32 bytes of 0xff.
bool nexa_hash(unsigned char *out, const unsigned char *in);

// As nexa_hash for the 45-byte input of a 12-byte nonce.
bool nexa_hash12(unsigned char *out, const unsigned char *in);

// out: 32 writable bytes. in: at least ALPH_HASH_INPUT_LEN readable bytes
// (nonce bytes followed by header-blob bytes); only that many are read.
void alph_hash(unsigned char *out, const unsigned char *in);

#ifdef __cplusplus
}  // extern "C"
#endif
