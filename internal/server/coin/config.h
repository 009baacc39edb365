// ServerConfig: the decoded server.conf.
//
// No key has a default: an absent key leaves its field zero, false or
// empty; keys are matched exactly first, then without regard to case; keys
// that no field names are ignored. Plain values, never changed after start.
#pragma once

#include <string>

#include "internal/utility/config.h"

namespace coin {

// "host": the miners' side.
struct BindConfig {
  std::string Listen;  // "listen": host:port; an empty host listens on every address
  bool Auth = false;   // "auth": authorization requires the account check
  std::string AuthUrl;  // "auth_url": base address of the account service, "https://host[:port]"
  std::string AuthCa;   // "auth_ca": PEM file of CAs trusted for it; empty: the system store
};

// "diff": share difficulty settings.
struct DiffConfig {
  double StartDifficulty = 0;       // "start_diff"
  double DiffMin = 0;               // "diff_min"
  double DiffMax = 0;               // "diff_max"
  double DiffAdjustInterval = 0;    // "diff_adjust_interval": seconds between two shares
  double DiffAdjustPercentage = 0;  // "diff_adjust_percentage": allowed stray, a fraction
  double DiffAdjustTime = 0;        // "diff_adjust_time": seconds over which shares count
  std::string Filter;               // "filter": "kalman" selects the Kalman estimator
  bool Dbg = false;                 // "dbg": Kalman decisions go to the difficulty log
};

struct ServerConfig {
  std::string Coin;                  // "coin"
  BindConfig Host;                   // "host"
  DiffConfig Diff;                   // "diff"
  utility::ZmqConfig Zmq;            // "zmq"
  utility::RedisConfig Redis;        // "redis"
  utility::LoggerSettings Log;       // "log"
  utility::LogRotateConfig Logrotae;  // "logrotate"
};

// Decodes the text of server.conf into out. Returns false with err set
// (when given) for text that is not JSON or a value of the wrong JSON kind;
// in the latter case the other members are still filled in. Ends nothing:
// the caller decides.
[[nodiscard]] bool DecodeServerConfig(const std::string& text, ServerConfig& out, std::string* err);

}  // namespace coin
