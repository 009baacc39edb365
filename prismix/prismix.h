// prismix: a SHA3-256 hasher and a matrix hash, exported with C linkage for
// any C or C++ caller on x86-64 Linux.
//
// The structs below are a binary interface: callers allocate them (and the
// work area) and may reach the function entries at fixed offsets, which the
// assertions at the end of this file pin down. Nothing here allocates or
// keeps global state; every object and buffer belongs to the caller. Calls on
// distinct objects and work areas may run concurrently; one object is used by
// one thread at a time.
//
// The SHA3 primitives (sha3_init, sha3_update, sha3_final) are not part of
// this object; the program links them in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CSHA3_256 CSHA3_256;
typedef struct CPrismix CPrismix;

// 64 bytes handed around by value; only the second half carries the value,
// the first half has no defined content and is never read.
typedef struct HashRecord {
  unsigned char Unused[32];
  unsigned char Value[32];
} HashRecord;

// Caller memory for CPrismix_Finalize. Only OuterState and Inner are
// written; the rest is left as the caller had it.
typedef struct WorkArea {
  unsigned char Head[64];
  unsigned char OuterState[200];  // receives the outer-hash state block
  unsigned char Gap[33256];
  HashRecord Inner;               // Inner.Value receives the inner digest
} WorkArea;

typedef void (*CSHA3_256_WriteFn)(CSHA3_256* hasher, const void* data, uint64_t len);
typedef void (*CSHA3_256_FinalizeFn)(CSHA3_256* hasher, unsigned char out[32]);
typedef void (*CPrismix_ResetFn)(CPrismix* obj, const uint64_t matrix[4096]);
typedef void (*CPrismix_WriteFn)(CPrismix* obj, const void* data, uint64_t len);
typedef void (*CPrismix_FinalizeFn)(WorkArea* work, CPrismix* obj, unsigned char out[32]);

struct CSHA3_256 {
  unsigned char Context[216];  // the SHA3 library's context, opaque here
  CSHA3_256_WriteFn Write;
  CSHA3_256_FinalizeFn Finalize;
};

struct CPrismix {
  uint64_t Matrix[4096];  // row-major: Matrix[64 * row + column]
  CSHA3_256 Hasher;
  CPrismix_ResetFn Reset;
  CPrismix_WriteFn Write;
  CPrismix_FinalizeFn Finalize;
};

// Starts a SHA3-256 hash in hasher (first goes unchanged to sha3_init) and
// sets its Write and Finalize entries.
void CSHA3_256_init(void* first, CSHA3_256* hasher);
// Starts a new SHA3-256 hash in hasher; the entries are left as they are.
void CSHA3_256_CSHA3_256(void* first, CSHA3_256* hasher);
void CSHA3_256_Write(CSHA3_256* hasher, const void* data, uint64_t len);
// Writes the 32-byte digest; the hash must be started again before reuse.
void CSHA3_256_Finalize(CSHA3_256* hasher, unsigned char out[32]);

// Sets all entries of obj and of its Hasher, starts the inner hash and copies
// the 64x64 matrix in.
void CPrismix_init(void* first, CPrismix* obj, const uint64_t matrix[4096]);
// Feeds the inner hash through the Hasher's Write entry.
void CPrismix_Write(CPrismix* obj, const void* data, uint64_t len);
// Replaces the matrix only; data already written still counts.
void CPrismix_Reset(CPrismix* obj, const uint64_t matrix[4096]);
// Finishes the inner hash D, folds the matrix product of D's nibbles into R
// and writes SHA3-256(D xor R) to out. obj's Hasher then holds a finished
// hash: start it again (CPrismix_init or CSHA3_256_CSHA3_256) before reuse.
void CPrismix_Finalize(WorkArea* work, CPrismix* obj, unsigned char out[32]);

// product[i] += sum over j of matrix[64 * i + j] * vector[j], wrapping mod
// 2^64. The product is added to, not cleared.
void MultiplyMatrices(const uint64_t matrix[4096], const uint64_t vector[64],
                      uint64_t product[64]);
// The nibbles of record's value times matrix, each sum shifted right by 10
// and packed back into 32 bytes.
HashRecord MultiplyUsing4bitPrecision(const uint64_t matrix[4096], HashRecord record);
// vector[2j] = high nibble and vector[2j + 1] = low nibble of value byte j.
void ConvertTo4BitPrecisionVector(uint64_t vector[64], HashRecord record);
// Value byte i = low 8 bits of (vector[2i] << 4 | vector[2i + 1]).
HashRecord Convert4bitVectorToUint(const uint64_t vector[64]);

#ifdef __cplusplus
}  // extern "C"
#define PRISMIX_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#else
#define PRISMIX_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#endif

PRISMIX_LAYOUT_CHECK(sizeof(void*) == 8, "prismix needs 8-byte pointers");
PRISMIX_LAYOUT_CHECK(sizeof(CSHA3_256) == 232, "CSHA3_256 size");
PRISMIX_LAYOUT_CHECK(offsetof(CSHA3_256, Context) == 0, "CSHA3_256.Context offset");
PRISMIX_LAYOUT_CHECK(offsetof(CSHA3_256, Write) == 216, "CSHA3_256.Write offset");
PRISMIX_LAYOUT_CHECK(offsetof(CSHA3_256, Finalize) == 224, "CSHA3_256.Finalize offset");
PRISMIX_LAYOUT_CHECK(sizeof(CPrismix) == 33024, "CPrismix size");
PRISMIX_LAYOUT_CHECK(offsetof(CPrismix, Matrix) == 0, "CPrismix.Matrix offset");
PRISMIX_LAYOUT_CHECK(offsetof(CPrismix, Hasher) == 32768, "CPrismix.Hasher offset");
PRISMIX_LAYOUT_CHECK(offsetof(CPrismix, Reset) == 33000, "CPrismix.Reset offset");
PRISMIX_LAYOUT_CHECK(offsetof(CPrismix, Write) == 33008, "CPrismix.Write offset");
PRISMIX_LAYOUT_CHECK(offsetof(CPrismix, Finalize) == 33016, "CPrismix.Finalize offset");
PRISMIX_LAYOUT_CHECK(sizeof(HashRecord) == 64, "HashRecord size");
PRISMIX_LAYOUT_CHECK(offsetof(HashRecord, Value) == 32, "HashRecord.Value offset");
PRISMIX_LAYOUT_CHECK(sizeof(WorkArea) == 33584, "WorkArea size");
PRISMIX_LAYOUT_CHECK(offsetof(WorkArea, OuterState) == 64, "WorkArea.OuterState offset");
PRISMIX_LAYOUT_CHECK(offsetof(WorkArea, Inner) == 33520, "WorkArea.Inner offset");
PRISMIX_LAYOUT_CHECK(offsetof(WorkArea, Inner.Value) == 33552, "WorkArea inner digest offset");

#undef PRISMIX_LAYOUT_CHECK
