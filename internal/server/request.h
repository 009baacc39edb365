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
  kSubmit,               // "mining.submit" in the object form
  kSubmitUndecodable,    // "mining.submit" whose form does not decode: no reply
  kExtranonceSubscribe,  // "mining.extranonce.subscribe"
  kSubmitHashrate,       // "alph_submitHashrate"
  kPong,                 // "mining.pong", or a reply whose result is "mining.pong"/"pong"
};

struct Request {
  RequestKind kind = RequestKind::kIgnored;
  double id = 0;       // the request id; 0 where it could not be read
  std::string error;   // why the line or its form did not decode
  stratum::AlphSubmitNonce submit;  // kSubmit
  std::string hashrate;             // kSubmitHashrate: the second member of "params"
};

// line without leading and trailing Unicode white space.
std::string_view TrimLine(std::string_view line);

// Reads one trimmed line.
Request ParseLine(std::string_view line);

}  // namespace server
