// Configuration records of package utility shared by server.conf and
// db.conf: the bus endpoints, the Redis server, log rotation and the logger
// section (key "log").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utility/json.h"

namespace utility {

struct ZmqConfig {
  std::string Pub;  // "pub"
  std::string Sub;  // "sub"
};

struct RedisConfig {
  std::string Addr;      // "addr": host:port; empty: 127.0.0.1:6379
  std::string Password;  // "password"; empty: none
  int64_t DB = 0;        // "db"
};

struct LogRotateConfig {
  int64_t MaxSize = 0;     // "maxsize": megabytes; 0 means 100
  int64_t MaxBackups = 0;  // "maxbackups": 0 keeps all
  int64_t MaxAge = 0;      // "maxage": days; 0 never deletes for age
  bool Compress = false;   // "compress"
};

// The logger section, under the key "log" of server.conf and db.conf:
//   {"level":"info","outputs":["stdout"],"error_outputs":["stderr"],
//    "development":false,"disable_caller":false,"disable_stacktrace":false}
struct LoggerSettings {
  std::string Level;                      // "level" (required)
  std::vector<std::string> Outputs;       // "outputs" (at least one)
  std::vector<std::string> ErrorOutputs;  // "error_outputs"
  bool Development = false;               // "development": stack traces from warn on
  bool DisableCaller = false;             // "disable_caller"
  bool DisableStacktrace = false;         // "disable_stacktrace"
};

// Readers for the sections above; errors go into the given reader.
void ReadZmqConfig(json::ObjectReader& r, ZmqConfig& out);
void ReadRedisConfig(json::ObjectReader& r, RedisConfig& out);
void ReadLogRotateConfig(json::ObjectReader& r, LogRotateConfig& out);
void ReadLoggerSettings(json::ObjectReader& r, LoggerSettings& out);

// Reads the whole file at path into out. False with err set ("open
// server.conf: No such file or directory") when it cannot.
[[nodiscard]] bool ReadConfigFile(const std::string& path, std::string& out, std::string* err);

// What GetCoin decodes server.conf into.
struct CoinConfig {
  std::string Coin;  // "coin"
};

// Reads server.conf for its "coin" key alone. A missing, unreadable or
// invalid file ends the process (error text on stderr, status 1); an
// absent key gives "".
[[nodiscard]] std::string GetCoin(const std::string& config_file);

}  // namespace utility
