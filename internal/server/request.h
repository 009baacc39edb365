// One request line of a miner, read into what the connection loop does
// with it. A pure function of the line's text: no state, no I/O, so it can
// be driven by tables and by random input.
#pragma once

#include <string>
#include <string_view>

#include "internal/stratum/messages.h"

namespace server {

enum class RequestKind {
  kIgnored,              // no method the loop knows (or JSON null): dropped silently
  kUndecodable,          // not one JSON object: error 27 with id 0
  kBadRequest,           // a known method whose id or params cannot be used: error 27
  kSubscribe,            // "mining.subscribe"
  kAuthorize,            // "mining.authorize"
  kSubmit,               // "mining.submit" in the object form (or the "nexa" list form)
  kSubmitUndecodable,    // "mining.submit" whose form does not decode: no reply
  kExtranonceSubscribe,  // "mining.extranonce.subscribe"
  kSubmitHashrate,       // "alph_submitHashrate"
  kPong,                 // "mining.pong", or a reply whose result is "mining.pong"/"pong"
};

// The forms of "mining.submit" a coin reads.
enum class SubmitForm {
  kObject,        // "params" an object only ("alph")
  kObjectOrList,  // also [worker, job id, extranonce2, time, nonce], all text ("nexa")
};

struct Request {
  RequestKind kind = RequestKind::kIgnored;
  double id = 0;       // the request id; 0 where it could not be read
  std::string error;   // why the line or its form did not decode
  // kSubmit: the object form as decoded; the list form fills Worker, JobID
  // and Nonce of its Params.
  stratum::AlphSubmitNonce submit;
  std::string extranonce2, ntime;   // kSubmit in the list form; empty otherwise
  std::string hashrate;             // kSubmitHashrate: the second member of "params"
};

// line without leading and trailing Unicode white space.
[[nodiscard]] std::string_view TrimLine(std::string_view line);

// Reads one trimmed line; form says which "mining.submit" forms are read.
[[nodiscard]] Request ParseLine(std::string_view line, SubmitForm form = SubmitForm::kObject);

}  // namespace server
