// The prismix object: SHA3-256 hasher entries and the nibble-matrix hash.
// Kept to one translation unit so the build yields a single prismix.o; it
// uses no C++ runtime (no exceptions, no allocation), so plain C programs
// can link it.
#include "prismix/prismix.h"

#include <cstring>

#include "platform/sha3/sha3.h"

static_assert(sizeof(sha3_ctx) <= sizeof(CSHA3_256::Context), "SHA3 context must fit in 216 bytes");
static_assert(alignof(sha3_ctx) <= alignof(CSHA3_256), "SHA3 context alignment");

namespace {

constexpr size_t kDigestSize = 32;

// The state block placed in the work area before the outer hash starts, 25
// Keccak lanes of 8 bytes, least significant byte first.
constexpr unsigned char kOuterStateBlock[200] = {
    0x16, 0x19, 0x32, 0x7d, 0x10, 0xb9, 0xda, 0x35, 0x54, 0x9a, 0xe0, 0x31, 0x2f, 0x9f, 0xc6, 0x15, 0x92, 0xbb, 0x39, 0x9d,
    0xb5, 0x29, 0x0c, 0x0a, 0x47, 0xc3, 0x9f, 0x67, 0x51, 0x12, 0xc2, 0x2e, 0xc7, 0x76, 0xc5, 0x04, 0x84, 0x81, 0xb9, 0x57,
    0xb9, 0x92, 0xf2, 0xd3, 0x7b, 0x34, 0xca, 0x58, 0xea, 0x8f, 0xdb, 0x80, 0xba, 0xc4, 0x6d, 0x39, 0x7e, 0x8f, 0x1d, 0xb1,
    0x77, 0x65, 0xcc, 0x07, 0x87, 0xe9, 0x61, 0xb0, 0x36, 0xbc, 0x94, 0x16, 0x77, 0x4c, 0x86, 0x83, 0x54, 0x34, 0xf2, 0xb0,
    0x4e, 0xf7, 0x4b, 0x3a, 0x99, 0xcd, 0xb0, 0x44, 0x2e, 0xc6, 0x5b, 0xd3, 0x56, 0x24, 0x93, 0xe4, 0x6c, 0x6b, 0x7d, 0x01,
    0xa7, 0x69, 0xcc, 0x3d, 0xd3, 0x1f, 0x4c, 0xc3, 0x54, 0xc1, 0x8c, 0x3f, 0xf4, 0x31, 0xc0, 0x5d, 0xd0, 0xa9, 0xa2, 0x26,
    0xa0, 0xbc, 0xaa, 0x9f, 0x79, 0x2a, 0x3d, 0x0c, 0x80, 0x39, 0xf9, 0xa6, 0x0d, 0xcf, 0x6a, 0x48, 0x5e, 0x21, 0x90, 0x40,
    0x25, 0x0f, 0xc4, 0x62, 0xc1, 0x00, 0xff, 0x2a, 0x93, 0x89, 0x35, 0xba, 0x72, 0xc7, 0xd8, 0x2e, 0x14, 0xf3, 0x40, 0x69,
    0xe7, 0x20, 0xe0, 0xdf, 0x44, 0xee, 0xce, 0xde, 0x11, 0xa7, 0x5f, 0x4c, 0x80, 0x05, 0x64, 0x98, 0x7a, 0x14, 0xff, 0x48,
    0x16, 0xc7, 0xf8, 0xee, 0x79, 0x62, 0x9b, 0x0e, 0x2f, 0x9f, 0x42, 0x16, 0x3a, 0xd7, 0x4c, 0x52, 0xb2, 0x24, 0x85, 0x09,
};
static_assert(sizeof(kOuterStateBlock) == sizeof(WorkArea::OuterState));

// The context lives at the start of the hasher; the library owns its layout.
sha3_ctx* Ctx(CSHA3_256* hasher) { return reinterpret_cast<sha3_ctx*>(hasher->Context); }

}  // namespace

extern "C" {

void CSHA3_256_init(void* first, CSHA3_256* hasher) {
  sha3_init(first, Ctx(hasher), kDigestSize);
  hasher->Write = CSHA3_256_Write;
  hasher->Finalize = CSHA3_256_Finalize;
}

void CSHA3_256_CSHA3_256(void* first, CSHA3_256* hasher) {
  sha3_init(first, Ctx(hasher), kDigestSize);
}

void CSHA3_256_Write(CSHA3_256* hasher, const void* data, uint64_t len) {
  sha3_update(Ctx(hasher), data, len);
}

void CSHA3_256_Finalize(CSHA3_256* hasher, unsigned char out[32]) {
  sha3_final(out, Ctx(hasher));
}

void CPrismix_init(void* first, CPrismix* obj, const uint64_t matrix[4096]) {
  obj->Write = CPrismix_Write;
  obj->Finalize = CPrismix_Finalize;
  obj->Reset = CPrismix_Reset;
  obj->Hasher.Write = CSHA3_256_Write;
  obj->Hasher.Finalize = CSHA3_256_Finalize;
  sha3_init(first, Ctx(&obj->Hasher), kDigestSize);
  // memmove: a caller may hand back the object's own matrix.
  std::memmove(obj->Matrix, matrix, sizeof(obj->Matrix));
}

void CPrismix_Write(CPrismix* obj, const void* data, uint64_t len) {
  obj->Hasher.Write(&obj->Hasher, data, len);
}

void CPrismix_Reset(CPrismix* obj, const uint64_t matrix[4096]) {
  std::memmove(obj->Matrix, matrix, sizeof(obj->Matrix));
}

void CPrismix_Finalize(WorkArea* work, CPrismix* obj, unsigned char out[32]) {
  obj->Hasher.Finalize(&obj->Hasher, work->Inner.Value);
  const HashRecord product = MultiplyUsing4bitPrecision(obj->Matrix, work->Inner);
  unsigned char mixed[kDigestSize];
  for (size_t i = 0; i < kDigestSize; ++i) {
    mixed[i] = static_cast<unsigned char>(work->Inner.Value[i] ^ product.Value[i]);
  }
  std::memcpy(work->OuterState, kOuterStateBlock, sizeof(kOuterStateBlock));
  CSHA3_256_CSHA3_256(work, &obj->Hasher);
  CSHA3_256_Write(&obj->Hasher, mixed, sizeof(mixed));
  CSHA3_256_Finalize(&obj->Hasher, out);
}

void MultiplyMatrices(const uint64_t matrix[4096], const uint64_t vector[64],
                      uint64_t product[64]) {
  for (size_t i = 0; i < 64; ++i) {
    for (size_t j = 0; j < 64; ++j) product[i] += matrix[64 * i + j] * vector[j];
  }
}

HashRecord MultiplyUsing4bitPrecision(const uint64_t matrix[4096], HashRecord record) {
  uint64_t nibbles[64] = {};
  ConvertTo4BitPrecisionVector(nibbles, record);
  uint64_t product[64] = {};
  MultiplyMatrices(matrix, nibbles, product);
  for (uint64_t& p : product) p >>= 10;
  return Convert4bitVectorToUint(product);
}

void ConvertTo4BitPrecisionVector(uint64_t vector[64], HashRecord record) {
  for (size_t j = 0; j < 32; ++j) {
    vector[2 * j] = record.Value[j] >> 4;
    vector[2 * j + 1] = record.Value[j] & 0x0f;
  }
}

HashRecord Convert4bitVectorToUint(const uint64_t vector[64]) {
  HashRecord record = {};  // the unused half is zeroed only to keep it defined
  for (size_t i = 0; i < 32; ++i) {
    record.Value[i] = static_cast<unsigned char>((vector[2 * i] << 4) | vector[2 * i + 1]);
  }
  return record;
}

}  // extern "C"
