// Stand-in for libalph: the proof-of-work hash call of the Alephium coin with
// the real library's buffers, computed as SHA3-256 of the input. The real
// library is not packaged here; swapping it in needs no change to callers.
//
// The call takes no length: it reads exactly kInputLen bytes, a full block
// header (24-byte nonce, then the 302-byte header blob), and writes all 32
// bytes of the output. It keeps no state, so any number of threads may call
// it at once as long as each passes its own output buffer.
#include <string.h>

#include <openssl/evp.h>

#define ALPH_EXPORT __attribute__((visibility("default")))

enum { kHashSize = 32, kInputLen = 326 };

ALPH_EXPORT void alph_hash(unsigned char *out, const unsigned char *in);

void alph_hash(unsigned char *out, const unsigned char *in) {
  unsigned int n = 0;
  if (EVP_Digest(in, kInputLen, out, &n, EVP_sha3_256(), NULL) != 1 ||
      n != kHashSize) {
    // The largest possible hash: a failed call can never meet a target.
    memset(out, 0xff, kHashSize);
  }
}
