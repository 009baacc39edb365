/* The prismix object as a C program sees it: raw offsets of the entries,
 * calls through them, records passed and returned by value, and known
 * results. Exits non-zero when any check fails. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "prismix/prismix.h"

static int failures;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static void to_hex(const unsigned char* b, size_t n, char* out) {
  static const char digits[] = "0123456789abcdef";
  size_t i;
  for (i = 0; i < n; ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  out[2 * n] = '\0';
}

static int digest_is(const unsigned char d[32], const char* want) {
  char hex[65];
  to_hex(d, 32, hex);
  if (strcmp(hex, want) != 0) {
    fprintf(stderr, "digest %s, want %s\n", hex, want);
    return 0;
  }
  return 1;
}

/* Reads a function entry at a byte offset, as a caller without the header
 * would. Function pointers are compared through their stored bytes. */
static int entry_at(const void* obj, size_t off, const void* want, size_t size) {
  return memcmp((const unsigned char*)obj + off, want, size) == 0;
}

static CPrismix prismix;
static WorkArea work;
static uint64_t matrix[4096];

static void fill_lcg(uint64_t* m, uint64_t seed, int shift) {
  uint64_t s = seed;
  int i;
  for (i = 0; i < 4096; ++i) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    m[i] = s >> shift;
  }
}

static void test_sha3_hasher(void) {
  CSHA3_256 h;
  CSHA3_256_WriteFn w = CSHA3_256_Write;
  CSHA3_256_FinalizeFn f = CSHA3_256_Finalize;
  unsigned char out[32];

  memset(&h, 0, sizeof(h));
  CSHA3_256_init(NULL, &h);
  CHECK(entry_at(&h, 216, &w, sizeof(w)));
  CHECK(entry_at(&h, 224, &f, sizeof(f)));
  h.Write(&h, "ab", 2);
  h.Write(&h, "c", 1);
  h.Finalize(&h, out);
  CHECK(digest_is(out, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));

  /* Restarting keeps the entries, whatever they hold. */
  h.Write = NULL;
  CSHA3_256_CSHA3_256(&h, &h);
  CHECK(h.Write == NULL && h.Finalize == f);
  CSHA3_256_Finalize(&h, out);
  CHECK(digest_is(out, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
}

static void run_prismix(const uint64_t* m, const char* data, unsigned char out[32]) {
  CPrismix_init(NULL, &prismix, m);
  prismix.Write(&prismix, data, strlen(data));
  prismix.Finalize(&work, &prismix, out);
}

static void test_prismix(void) {
  CPrismix_ResetFn r = CPrismix_Reset;
  CPrismix_WriteFn w = CPrismix_Write;
  CPrismix_FinalizeFn f = CPrismix_Finalize;
  CSHA3_256_WriteFn hw = CSHA3_256_Write;
  unsigned char out[32];
  int i;

  memset(&prismix, 0, sizeof(prismix));
  memset(matrix, 0, sizeof(matrix));
  run_prismix(matrix, "abc", out);
  CHECK(entry_at(&prismix, 33000, &r, sizeof(r)));
  CHECK(entry_at(&prismix, 33008, &w, sizeof(w)));
  CHECK(entry_at(&prismix, 33016, &f, sizeof(f)));
  CHECK(entry_at(&prismix, 32768 + 216, &hw, sizeof(hw)));
  /* Zero matrix: SHA3-256 of SHA3-256("abc"). */
  CHECK(digest_is(out, "f6362cbb9fb8a60f03c2f0d8124d2c6a1a828e2db8e8b05a6f699735b4492cbc"));
  /* The inner digest is left in the work area at byte 33552. */
  CHECK(digest_is((const unsigned char*)&work + 33552,
                  "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));

  /* 1024 on the diagonal: the product restores D, so the outer input is 32
   * zero bytes. */
  for (i = 0; i < 64; ++i) matrix[65 * i] = 1024;
  run_prismix(matrix, "abc", out);
  CHECK(digest_is(out, "9e6291970cb44dd94008c79bcaf9d86f18b4b49ba5b2a04781db7199ed3b9e4e"));

  /* Known values for pseudo-random matrices: nibble entries, and full
   * 64-bit entries whose sums wrap. */
  fill_lcg(matrix, 7, 60);
  run_prismix(matrix, "prismix", out);
  CHECK(digest_is(out, "a9b10d8607de013d6719457ed4e822c5c743d02808919b550c0c530b017fa319"));
  fill_lcg(matrix, 7, 0);
  run_prismix(matrix, "prismix", out);
  CHECK(digest_is(out, "5030877e9a72903c55c13aef6383aff7088ec72557bbc260b354dc15c5c86b7b"));
}

static void test_by_value_records(void) {
  HashRecord in, got;
  uint64_t v[64];
  int i;

  memset(&in, 0x5c, sizeof(in));
  for (i = 0; i < 32; ++i) in.Value[i] = (unsigned char)(i * 37 + 0xa5);
  in.Value[0] = 0xa5;

  ConvertTo4BitPrecisionVector(v, in);
  CHECK(v[0] == 0x0a && v[1] == 0x05);
  got = Convert4bitVectorToUint(v);
  CHECK(memcmp(got.Value, in.Value, 32) == 0);

  memset(matrix, 0, sizeof(matrix));
  for (i = 0; i < 64; ++i) matrix[65 * i] = 1024;
  got = MultiplyUsing4bitPrecision(matrix, in);
  CHECK(memcmp(got.Value, in.Value, 32) == 0);
  /* The argument is a copy: the caller's record is untouched. */
  CHECK(in.Unused[0] == 0x5c && in.Value[0] == 0xa5);

  {
    uint64_t ones[64], p[64];
    for (i = 0; i < 64; ++i) {
      ones[i] = 1;
      p[i] = 3;
    }
    MultiplyMatrices(matrix, ones, p);
    CHECK(p[0] == 1027 && p[63] == 1027);
  }
}

int main(void) {
  test_sha3_hasher();
  test_prismix();
  test_by_value_records();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("prismix C interface: all checks passed\n");
  return 0;
}
