#include "internal/server/request.h"

#include "internal/utility/json.h"
#include "internal/utility/utf8.h"

namespace server {

namespace {

using utility::json::Value;

const Value* Member(const Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The "id" as a number; false when it is absent or of another kind.
bool NumericId(const Value& obj, double& id) {
  const Value* v = Member(obj, "id");
  if (v == nullptr || !v->is_number()) return false;
  id = v->get<double>();
  return true;
}

// A request that needs its id: without a numeric one it is refused.
Request WithId(const Value& obj, RequestKind kind) {
  Request r;
  if (NumericId(obj, r.id)) {
    r.kind = kind;
  } else {
    r.kind = RequestKind::kBadRequest;
    r.id = 0;
    r.error = "id is absent or not a number";
  }
  return r;
}

// The "nexa" list form: exactly five members, all text, moved out of the
// document.
Request ListSubmit(const Value& obj, Value& params) {
  Request r = WithId(obj, RequestKind::kSubmit);
  if (r.kind != RequestKind::kSubmit) return r;
  bool all_text = params.size() == 5;
  for (size_t i = 0; all_text && i < params.size(); ++i) all_text = params[i].is_string();
  if (!all_text) {
    r.kind = RequestKind::kBadRequest;
    r.error = "params is not a list of five texts";
    return r;
  }
  auto take = [&](size_t i, std::string& out) { out = std::move(params[i].get_ref<std::string&>()); };
  take(0, r.submit.Params.Worker);
  take(1, r.submit.Params.JobID);
  take(2, r.extranonce2);
  take(3, r.ntime);
  take(4, r.submit.Params.Nonce);
  return r;
}

// The object form, decoded from the document the dispatch already parsed.
Request ObjectSubmit(Value& obj) {
  Request r;
  // The id first: the decode below moves the texts out of obj.
  const bool has_id = NumericId(obj, r.id);
  if (!stratum::Unmarshal(obj, r.submit, &r.error)) {
    r.kind = RequestKind::kSubmitUndecodable;
    r.id = 0;
    r.submit = {};
    return r;
  }
  if (!has_id) return WithId(obj, RequestKind::kSubmit);  // refused for its id
  r.kind = RequestKind::kSubmit;
  return r;
}

}  // namespace

std::string_view TrimLine(std::string_view line) { return utility::TrimUnicodeSpace(line); }

Request ParseLine(std::string_view line, SubmitForm form) {
  Request r;
  Value obj;
  std::string err;
  if (!utility::json::Parse(line, obj, &err)) {
    r.kind = RequestKind::kUndecodable;
    r.error = err;
    return r;
  }
  if (obj.is_null()) return r;  // an object with no members
  if (!obj.is_object()) {
    r.kind = RequestKind::kUndecodable;
    r.error = std::string("cannot read ") + obj.type_name() + " as an object";
    return r;
  }

  const Value* method = Member(obj, "method");
  if (method == nullptr || !method->is_string()) {
    const Value* result = Member(obj, "result");
    if (result != nullptr && result->is_string()) {
      const std::string& s = result->get_ref<const std::string&>();
      if (s == "mining.pong" || s == "pong") r.kind = RequestKind::kPong;
    }
    return r;
  }

  const std::string& m = method->get_ref<const std::string&>();
  if (m == "mining.subscribe") return WithId(obj, RequestKind::kSubscribe);
  if (m == "mining.authorize") return WithId(obj, RequestKind::kAuthorize);
  if (m == "mining.extranonce.subscribe") return WithId(obj, RequestKind::kExtranonceSubscribe);
  if (m == "mining.pong") {
    r.kind = RequestKind::kPong;
    return r;
  }
  if (m == "mining.submit") {
    if (form == SubmitForm::kObjectOrList) {
      auto params = obj.find("params");
      if (params != obj.end() && params->is_array()) return ListSubmit(obj, *params);
    }
    return ObjectSubmit(obj);
  }
  if (m == "alph_submitHashrate") {
    NumericId(obj, r.id);
    const Value* params = Member(obj, "params");
    if (params != nullptr && params->is_array() && params->size() >= 2 && (*params)[1].is_string()) {
      r.kind = RequestKind::kSubmitHashrate;
      r.hashrate = (*params)[1].get<std::string>();
    } else {
      r.kind = RequestKind::kBadRequest;
      r.error = "params is not a list with a text second member";
    }
    return r;
  }
  return r;
}

}  // namespace server
