/*
 * Decodes stratum jobs from JSON text and writes the Alph job back as JSON. Decode does the
 * parsing and error reporting for both kinds, while a read function per job type maps keys to
 * fields, using GetShared for the SharedText ones.
 */
#include "internal/msg/job.h"

namespace msg {
namespace {

// A missing key or a null leaves out unchanged and is no error. A value of another kind also
// leaves it unchanged, but makes r fail.
void GetShared(utility::json::ObjectReader& r, std::string_view key, SharedText& out) {
  const utility::json::Value* v = r.Find(key);
  if (v == nullptr || v->is_null()) return;
  std::string s;
  r.Get(key, s);  // records the wrong-kind error
  if (v->is_string()) out = SharedText(std::move(s));
}

// The fields are read straight into out, so after a wrong-kind error it may already hold some of
// the new values. Callers should use it only when the result is true. err may be null.
template <typename Job, typename ReadFn>
bool Decode(std::string_view text, Job& out, std::string* err, ReadFn read) {
  utility::json::Value v;
  std::string perr;
  if (!utility::json::Parse(text, v, &perr)) {
    if (err) *err = perr;
    return false;
  }
  // A JSON null decodes to nothing; the reader reports any other non-object.
  utility::json::ObjectReader r(v);
  read(r, out);
  if (!r.ok()) {
    if (err) *err = r.error();
    return false;
  }
  return true;
}

}  // namespace

// Some keys differ from their fields: "timestamp" fills CurTime and "diff" fills JobDifficulty.
void ReadNexaStratumJob(utility::json::ObjectReader& r, NexaStratumJob& out) {
  GetShared(r, "header", out.Header);
  GetShared(r, "nBits", out.NBits);
  r.Get("id", out.Id);
  r.Get("timestamp", out.CurTime);
  GetShared(r, "target", out.Target);
  r.Get("height", out.Height);
  GetShared(r, "nonce", out.Nonce);
  GetShared(r, "extranonce1", out.Extranonce1);
  r.Get("extranonce2_size", out.Extranonce2_size);
  GetShared(r, "extranonce2", out.Extranonce2);
  r.Get("diff", out.JobDifficulty);
}

void ReadAlphStratumJob(utility::json::ObjectReader& r, AlphStratumJob& out) {
  GetShared(r, "jobId", out.JobId);
  r.Get("fromGroup", out.FromGroup);
  r.Get("toGroup", out.ToGroup);
  GetShared(r, "headerBlob", out.HeaderBlob);
  GetShared(r, "txsBlob", out.TxsBlob);
  r.Get("height", out.Height);
  GetShared(r, "targetBlob", out.TargetBlob);
  r.Get("diff", out.JobDifficulty);
  GetShared(r, "nonce", out.Nonce);
  GetShared(r, "extranonce1", out.Extranonce1);
  r.Get("extranonce2_size", out.Extranonce2_size);
}

bool DecodeNexaStratumJob(std::string_view text, NexaStratumJob& out, std::string* err) {
  return Decode(text, out, err, ReadNexaStratumJob);
}

bool DecodeAlphStratumJob(std::string_view text, AlphStratumJob& out, std::string* err) {
  return Decode(text, out, err, ReadAlphStratumJob);
}

// Uses the same keys as ReadAlphStratumJob, so a written job can be decoded again. A key renamed
// in one must be renamed in the other, since the reader passes over a missing SharedText key
// without an error.
void WriteAlphStratumJob(utility::json::Writer& w, const AlphStratumJob& job) {
  w.BeginObject()
      .Member("jobId", job.JobId.view())
      .Member("fromGroup", job.FromGroup)
      .Member("toGroup", job.ToGroup)
      .Member("headerBlob", job.HeaderBlob.view())
      .Member("txsBlob", job.TxsBlob.view())
      .Member("height", job.Height)
      .Member("targetBlob", job.TargetBlob.view())
      .Member("diff", job.JobDifficulty)
      .Member("nonce", job.Nonce.view())
      .Member("extranonce1", job.Extranonce1.view())
      .Member("extranonce2_size", job.Extranonce2_size)
      .EndObject();
}

}  // namespace msg
