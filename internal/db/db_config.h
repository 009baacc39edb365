// db.conf: the persistence side's configuration, a JSON file in the working
// directory:
//   {"log":{...logger settings...},
//    "db":{"ip":..,"port":..,"username":..,"password":..,"dbname":..},
//    "shares":{...same...},
//    "logrotate":{"maxsize":..,"maxbackups":..,"maxage":..,"compress":..}}
// No key has a default; an absent key leaves its field zero or empty.
#pragma once

#include <cstdint>
#include <string>

#include "internal/utility/config.h"

namespace db {

// One MySQL endpoint.
struct DbConfigInfo {
  std::string Ip;        // "ip"
  int64_t Port = 0;      // "port"
  std::string Username;  // "username"
  std::string Password;  // "password"
  std::string Dbname;    // "dbname"
};

struct DbConfig {
  utility::LoggerSettings Log;         // "log"
  DbConfigInfo Db;                     // "db": the pool database
  DbConfigInfo Shares;                 // "shares": the shares database
  utility::LogRotateConfig Logrotae;   // "logrotate"
};

// Decodes JSON text into cfg. False with err set on invalid JSON or a
// member of the wrong kind (the other members are still filled in).
[[nodiscard]] bool DecodeDbConfig(const std::string& text, DbConfig& cfg, std::string* err);

// Reads and decodes the file (normally "db.conf" of the working directory).
// A file that cannot be read or decoded ends the process: the error's text
// as a process line, exit status 1.
void InitConfig(DbConfig& cfg, const std::string& path = "db.conf");

// "user:password@tcp(ip:port)/dbname?charset=utf8".
[[nodiscard]] std::string ConnText(const DbConfigInfo& c);
// The same without the password and its colon, fit for logs.
[[nodiscard]] std::string ConnTextNoPassword(const DbConfigInfo& c);

}  // namespace db
