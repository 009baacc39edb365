#include "internal/stratum/messages.h"

#include <cmath>

namespace stratum {

namespace json = utility::json;

namespace {

// A writer that remembers the first value it could not write, for the
// error text.
class Enc {
 public:
  explicit Enc(std::string& out) : out_(out), w_(out) { out_.clear(); }

  json::Writer& w() { return w_; }

  Enc& Double(double v) {
    if (!std::isfinite(v) && bad_.empty()) {
      bad_ = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    }
    w_.Double(v);
    return *this;
  }

  void Any(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        w_.Null();
        break;
      case Value::value_t::boolean:
        w_.Bool(v.get<bool>());
        break;
      case Value::value_t::number_integer:
        w_.Int(v.get<int64_t>());
        break;
      case Value::value_t::number_unsigned:
        w_.Uint(v.get<uint64_t>());
        break;
      case Value::value_t::number_float:
        Double(v.get<double>());
        break;
      case Value::value_t::string:
        w_.String(v.get_ref<const std::string&>());
        break;
      case Value::value_t::array:
        w_.BeginArray();
        for (const auto& e : v) Any(e);
        w_.EndArray();
        break;
      case Value::value_t::object:
        w_.BeginObject();
        for (auto it = v.begin(); it != v.end(); ++it) {
          w_.Key(it.key());
          Any(it.value());
        }
        w_.EndObject();
        break;
      case Value::value_t::binary:
        // Never built by this server; binary has no JSON text.
        if (bad_.empty()) bad_ = "binary";
        w_.Double(NAN);
        break;
    }
  }

  bool Finish(std::string* err) {
    if (w_.ok()) return true;
    if (err) *err = "json: unsupported value: " + (bad_.empty() ? std::string("?") : bad_);
    out_.clear();
    return false;
  }

 private:
  std::string& out_;
  json::Writer w_;
  std::string bad_;
};

template <size_t N>
void AnyArray(Enc& e, const std::array<Value, N>& a) {
  e.w().BeginArray();
  for (const auto& v : a) e.Any(v);
  e.w().EndArray();
}

// The three records {"result":bool,"id":float,"error":any}.
template <typename R>
bool MarshalAck(const R& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Member("result", r.Result).Key("id");
  e.Double(r.ID);
  e.w().Key("error");
  e.Any(r.Error);
  e.w().EndObject();
  return e.Finish(err);
}

}  // namespace

void WriteValue(json::Writer& w, const Value& v) {
  std::string scratch;
  Enc e(scratch);
  e.Any(v);
  if (!e.w().ok()) {
    w.Double(NAN);  // carry the failure into w
    return;
  }
  w.Raw(scratch);
}

bool Marshal(const Exception_reply& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Key("id");
  e.Double(r.ID);
  e.w().Key("result");
  e.Any(r.Result);
  e.w().Key("error");
  AnyArray(e, r.Error);
  e.w().EndObject();
  return e.Finish(err);
}

bool Marshal(const Submit_ack& r, std::string& out, std::string* err) {
  return MarshalAck(r, out, err);
}

bool Marshal(const Authorize_reply& r, std::string& out, std::string* err) {
  return MarshalAck(r, out, err);
}

bool Marshal(const Subscribe_reply& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Key("result");
  AnyArray(e, r.Result);
  e.w().Key("id");
  e.Double(r.ID);
  e.w().Key("error");
  e.Any(r.Error);
  e.w().EndObject();
  return e.Finish(err);
}

bool Marshal(const SubscribeGpu_reply& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Member("jsonrpc", r.Jsonrpc).Key("result");
  AnyArray(e, r.Result);
  e.w().Key("id");
  e.Double(r.ID);
  e.w().Key("error");
  e.Any(r.Error);
  e.w().EndObject();
  return e.Finish(err);
}

bool Marshal(const Difficulty_msg& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Key("id");
  e.Any(r.ID);
  e.w().Member("method", r.Method).Key("params").BeginArray();
  e.Double(r.Params[0]);
  e.w().EndArray().EndObject();
  return e.Finish(err);
}

bool Marshal(const DifficultyNexaGpu_msg& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Member("jsonrpc", r.Jsonrpc).Member("method", r.Method);
  e.w().Key("params").BeginArray();
  e.Double(r.Params[0]);
  e.w().EndArray().Key("id");
  e.Any(r.ID);
  e.w().EndObject();
  return e.Finish(err);
}

bool Marshal(const ExtranonceSubscribeGpu_reply& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Key("id");
  e.Any(r.ID);
  e.w().Member("jsonrpc", r.Jsonrpc).Member("result", r.Result).EndObject();
  return e.Finish(err);
}

bool Marshal(const AlphExtranonce& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Key("id");
  e.Any(r.ID);
  e.w().Member("method", r.Method).Key("params").BeginArray();
  for (const auto& p : r.Params) e.w().String(p);
  e.w().EndArray().EndObject();
  return e.Finish(err);
}

bool Marshal(const Reconnect_msg& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Key("id");
  e.Any(r.ID);
  e.w().Member("method", r.Method).Key("params");
  if (r.Params) {
    e.w().BeginArray();
    for (const auto& p : *r.Params) e.w().String(p);
    e.w().EndArray();
  } else {
    e.w().Null();
  }
  e.w().EndObject();
  return e.Finish(err);
}

bool Marshal(const Ping_msg& r, std::string& out, std::string* err) {
  Enc e(out);
  e.w().BeginObject().Key("id");
  e.Double(r.ID);
  e.w().Member("method", r.Method).Key("params");
  e.Any(r.Params);
  e.w().EndObject();
  return e.Finish(err);
}

bool Unmarshal(std::string_view line, Authorize_msg& out, std::string* err) {
  Value doc;
  if (!json::Parse(line, doc, err)) return false;
  json::ObjectReader r(doc);
  r.Get("id", out.ID);
  r.Get("method", out.Method);
  r.Get("params", out.Params);
  if (!r.ok()) {
    if (err) *err = r.error();
    return false;
  }
  return true;
}

bool Unmarshal(std::string_view line, AlphSubmitNonce& out, std::string* err) {
  Value doc;
  if (!json::Parse(line, doc, err)) return false;
  return Unmarshal(doc, out, err);
}

bool Unmarshal(Value& doc, AlphSubmitNonce& out, std::string* err) {
  json::ObjectReader r(doc);
  r.Get("id", out.Id);
  r.Take("method", out.Method);
  r.Object("params", [&](json::ObjectReader& p) {
    p.Take("jobId", out.Params.JobID);
    p.Get("fromGroup", out.Params.FromGroup);
    p.Get("toGroup", out.Params.ToGroup);
    p.Take("nonce", out.Params.Nonce);
    p.Take("worker", out.Params.Worker);
    p.Take("workerName", out.Params.WorkerName);
  });
  if (!r.ok()) {
    if (err) *err = r.error();
    return false;
  }
  return true;
}

}  // namespace stratum
