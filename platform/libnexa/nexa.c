// Stand-in for libnexa: the proof-of-work hash calls of the Nexa coin with
// the real library's buffers, computed as SHA-256(SHA-256(input)). The real
// library is not packaged here; swapping it in needs no change to callers.
//
// Both calls read exactly their fixed input length and write all 32 bytes of
// the output. They keep no state, so any number of threads may call them at
// once as long as each passes its own output buffer.
#include <stdbool.h>
#include <string.h>

#include <openssl/evp.h>

#define NEXA_EXPORT __attribute__((visibility("default")))

enum { kHashSize = 32, kInputLen = 49, kInputLen12 = 45 };

NEXA_EXPORT bool nexa_hash(unsigned char *out, const unsigned char *in);
NEXA_EXPORT bool nexa_hash12(unsigned char *out, const unsigned char *in);

// Writes SHA-256(SHA-256(in[0..len))) to out. On a failure of the digest
// (allocation inside OpenSSL) out is filled with 0xff, the largest possible
// hash, so that a failed call can never meet a target.
static bool double_sha256(unsigned char *out, const unsigned char *in,
                          size_t len) {
  unsigned char first[kHashSize];
  unsigned int n1 = 0;
  unsigned int n2 = 0;
  if (EVP_Digest(in, len, first, &n1, EVP_sha256(), NULL) != 1 ||
      n1 != kHashSize ||
      EVP_Digest(first, sizeof first, out, &n2, EVP_sha256(), NULL) != 1 ||
      n2 != kHashSize) {
    memset(out, 0xff, kHashSize);
    return false;
  }
  return true;
}

// in: 32 header bytes, the length byte 16, 16 nonce bytes.
bool nexa_hash(unsigned char *out, const unsigned char *in) {
  return double_sha256(out, in, kInputLen);
}

// in: 32 header bytes, the length byte 12, 12 nonce bytes.
bool nexa_hash12(unsigned char *out, const unsigned char *in) {
  return double_sha256(out, in, kInputLen12);
}
