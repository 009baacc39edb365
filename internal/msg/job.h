// Job records as the job producer publishes them on the bus, one type per
// coin, and their JSON forms.
//
// Value types. Every text is SharedText, so the copies a job takes into
// every miner and into each miner's job map (up to 300 a miner) share one
// buffer per text instead of each holding its own heap copy. Not synchronised: a record is changed
// by one task at a time under the lock of whoever holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/msg/shared_text.h"
#include "internal/utility/json.h"

namespace msg {

// A "nexa" job. Read from JSON, never written.
struct NexaStratumJob {
  SharedText Header;              // "header"
  SharedText NBits;               // "nBits"
  uint64_t Id = 0;                // "id"
  uint64_t CurTime = 0;           // "timestamp"
  SharedText Target;              // "target": 64 hex digits, most significant first
  uint32_t Height = 0;            // "height"
  SharedText Nonce;               // "nonce"
  SharedText Extranonce1;         // "extranonce1"
  uint64_t Extranonce2_size = 0;  // "extranonce2_size"
  SharedText Extranonce2;         // "extranonce2"
  double JobDifficulty = 0;       // "diff"
};

// An "alph" job. Read from JSON and written as the parameter of the
// "alph" mining.notify.
struct AlphStratumJob {
  SharedText JobId;               // "jobId"
  uint32_t FromGroup = 0;         // "fromGroup"
  uint32_t ToGroup = 0;           // "toGroup"
  SharedText HeaderBlob;          // "headerBlob"
  SharedText TxsBlob;             // "txsBlob"
  uint32_t Height = 0;            // "height"
  SharedText TargetBlob;          // "targetBlob"
  double JobDifficulty = 0;       // "diff"
  SharedText Nonce;               // "nonce"
  SharedText Extranonce1;         // "extranonce1"
  uint64_t Extranonce2_size = 0;  // "extranonce2_size"
};

// Decode one job from JSON text into out (which should start zeroed).
// Members are matched by exact key, then case-insensitively; unknown
// members are ignored; a missing member leaves its field as it was.
// Returns false with *err set when the text is not a JSON object or a
// member has the wrong kind (negative or fractional integers included);
// the well-formed members are still filled in.
[[nodiscard]] bool DecodeNexaStratumJob(std::string_view text, NexaStratumJob& out,
                                        std::string* err);
[[nodiscard]] bool DecodeAlphStratumJob(std::string_view text, AlphStratumJob& out,
                                        std::string* err);

// Field readers for an already parsed object; errors go into r.
void ReadNexaStratumJob(utility::json::ObjectReader& r, NexaStratumJob& out);
void ReadAlphStratumJob(utility::json::ObjectReader& r, AlphStratumJob& out);

// Writes the job as one JSON object, every member in field order. Fails
// the writer (w.ok() false) on a non-finite JobDifficulty.
void WriteAlphStratumJob(utility::json::Writer& w, const AlphStratumJob& job);

}  // namespace msg
