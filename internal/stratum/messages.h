// The Stratum records the server writes to miners and the two requests it
// decodes in a fixed form, with their exact JSON texts.
//
// Writing (Marshal): one compact JSON object, members in the order of the
// record's fields, every member written, a field with no value as null,
// doubles in the shortest round-trip form. The returned text has no "\n";
// the sender appends it. A record holding a NaN or an infinity cannot be
// written: Marshal then returns false with *err set and the record must not
// be sent.
//
// "Any value" fields are utility::json::Value (null by default); numbers
// stored in them as doubles are written like every other double.
//
// Thread-safety: plain values; the functions are reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utility/json.h"

namespace stratum {

using Value = utility::json::Value;

// {"id":<id>,"result":null,"error":[<code>,<text or null>,null]}
struct Exception_reply {
  double ID = 0;
  Value Result;                // always null
  std::array<Value, 3> Error;  // code, its text or null, null
};

// {"result":true,"id":<id>,"error":null}: an accepted share.
struct Submit_ack {
  bool Result = true;
  double ID = 0;
  Value Error;  // always null
};

// {"result":true,"id":<id>,"error":null}: a successful "mining.authorize".
struct Authorize_reply {
  bool Result = true;
  double ID = 0;
  Value Error;  // always null
};

// {"result":[...3 values...],"id":<id>,"error":null}: the plain-form
// subscribe reply.
struct Subscribe_reply {
  std::array<Value, 3> Result;
  double ID = 0;
  Value Error;  // always null
};

// {"jsonrpc":"2.0","result":[...3 values...],"id":<id>,"error":null}
struct SubscribeGpu_reply {
  std::string Jsonrpc = "2.0";
  std::array<Value, 3> Result;
  double ID = 0;
  Value Error;  // always null
};

// {"id":null,"method":"mining.set_difficulty","params":[<difficulty>]}
struct Difficulty_msg {
  Value ID;  // always null
  std::string Method = "mining.set_difficulty";
  std::array<double, 1> Params{};
};

// {"jsonrpc":"2.0","method":"mining.set_difficulty","params":[<d>],"id":null}
struct DifficultyNexaGpu_msg {
  std::string Jsonrpc = "2.0";
  std::string Method = "mining.set_difficulty";
  std::array<double, 1> Params{};
  Value ID;  // always null
};

// {"id":<id>,"jsonrpc":"2.0","result":true}
struct ExtranonceSubscribeGpu_reply {
  Value ID;  // the request id
  std::string Jsonrpc = "2.0";
  bool Result = true;
};

// {"id":null,"method":"mining.set_extranonce","params":["<4 hex digits>"]}
struct AlphExtranonce {
  Value ID;  // always null
  std::string Method = "mining.set_extranonce";
  std::vector<std::string> Params;
};

// {"id":null,"method":"client.reconnect","params":null}
struct Reconnect_msg {
  Value ID;  // always null
  std::string Method = "client.reconnect";
  std::optional<std::vector<std::string>> Params;  // always absent
};

// {"id":<n>,"method":"mining.ping","params":null}
struct Ping_msg {
  double ID = 0;
  std::string Method = "mining.ping";
  Value Params;  // always null
};

// "mining.authorize" as decoded: params are the worker name and the
// password (which may carry a "d=<difficulty>" option).
struct Authorize_msg {
  Value ID;
  std::string Method;
  std::vector<std::string> Params;  // a member that is not text stays empty
};

struct AlphSubmitParams {
  std::string JobID;       // "jobId"
  int64_t FromGroup = 0;   // "fromGroup"
  int64_t ToGroup = 0;     // "toGroup"
  std::string Nonce;       // "nonce"
  std::string Worker;      // "worker"
  std::string WorkerName;  // "workerName"
};

// "mining.submit" as the connection loop reads it.
struct AlphSubmitNonce {
  Value Id;
  std::string Method;
  AlphSubmitParams Params;  // "params": an object
};

[[nodiscard]] bool Marshal(const Exception_reply& r, std::string& out, std::string* err = nullptr);
[[nodiscard]] bool Marshal(const Submit_ack& r, std::string& out, std::string* err = nullptr);
[[nodiscard]] bool Marshal(const Authorize_reply& r, std::string& out, std::string* err = nullptr);
[[nodiscard]] bool Marshal(const Subscribe_reply& r, std::string& out, std::string* err = nullptr);
[[nodiscard]] bool Marshal(const SubscribeGpu_reply& r, std::string& out,
                           std::string* err = nullptr);
[[nodiscard]] bool Marshal(const Difficulty_msg& r, std::string& out, std::string* err = nullptr);
[[nodiscard]] bool Marshal(const DifficultyNexaGpu_msg& r, std::string& out,
                           std::string* err = nullptr);
[[nodiscard]] bool Marshal(const ExtranonceSubscribeGpu_reply& r, std::string& out,
                           std::string* err = nullptr);
[[nodiscard]] bool Marshal(const AlphExtranonce& r, std::string& out, std::string* err = nullptr);
[[nodiscard]] bool Marshal(const Reconnect_msg& r, std::string& out, std::string* err = nullptr);
[[nodiscard]] bool Marshal(const Ping_msg& r, std::string& out, std::string* err = nullptr);

// Decode one request line. Members the record does not name are ignored;
// keys match exactly or else without regard to case. On a member of the
// wrong kind (or text that is not JSON, or JSON that is neither an object
// nor null) the result is false with *err set, and out holds what could be
// decoded.
[[nodiscard]] bool Unmarshal(std::string_view line, Authorize_msg& out, std::string* err = nullptr);
[[nodiscard]] bool Unmarshal(std::string_view line, AlphSubmitNonce& out,
                             std::string* err = nullptr);
// The same from a document already parsed; its texts are moved into out.
[[nodiscard]] bool Unmarshal(Value& doc, AlphSubmitNonce& out, std::string* err = nullptr);

// Writes v (any JSON value) with w; doubles go through w.Double, so a
// non-finite one fails w.
void WriteValue(utility::json::Writer& w, const Value& v);

}  // namespace stratum
