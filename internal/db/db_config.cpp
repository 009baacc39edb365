/*
 * Loads the persistence side's settings and builds MySQL connection strings from them. InitConfig
 * reads the file and hands its text to DecodeDbConfig, which fills one DbConfig section by
 * section. ConnText and ConnTextNoPassword then work from either endpoint in it.
 */
#include "internal/db/db_config.h"

#include "internal/utility/json.h"
#include "internal/utility/proclog.h"

namespace db {

namespace {

void ReadInfo(utility::json::ObjectReader& r, DbConfigInfo& out) {
  r.Get("ip", out.Ip);
  r.Get("port", out.Port);
  r.Get("username", out.Username);
  r.Get("password", out.Password);
  r.Get("dbname", out.Dbname);
}

// The part after the credentials, shared so both texts differ only in the password: host db1, port
// 3306, dbname pool give "@tcp(db1:3306)/pool?charset=utf8".
std::string Tail(const DbConfigInfo& c) {
  return "@tcp(" + c.Ip + ":" + std::to_string(c.Port) + ")/" + c.Dbname + "?charset=utf8";
}

}  // namespace

bool DecodeDbConfig(const std::string& text, DbConfig& cfg, std::string* err) {
  utility::json::Value doc;
  std::string perr;
  // Nothing has been read yet, so invalid JSON leaves cfg untouched.
  if (!utility::json::Parse(text, doc, &perr)) {
    if (err) *err = perr;
    return false;
  }
  utility::json::ObjectReader r(doc);
  r.Object("log", [&](utility::json::ObjectReader& s) { utility::ReadLoggerSettings(s, cfg.Log); });
  r.Object("db", [&](utility::json::ObjectReader& s) { ReadInfo(s, cfg.Db); });
  r.Object("shares", [&](utility::json::ObjectReader& s) { ReadInfo(s, cfg.Shares); });
  r.Object("logrotate",
           [&](utility::json::ObjectReader& s) { utility::ReadLogRotateConfig(s, cfg.Logrotae); });
  // Asked once, after all four sections, so one bad member doesn't stop the rest from being filled
  // in.
  if (!r.ok()) {
    if (err) *err = r.error();
    return false;
  }
  return true;
}

void InitConfig(DbConfig& cfg, const std::string& path) {
  std::string text, err;
  if (!utility::ReadConfigFile(path, text, &err)) utility::ProcessLineFatal(err);
  // The decoder never sees the path, so it is prefixed here.
  if (!DecodeDbConfig(text, cfg, &err)) utility::ProcessLineFatal(path + ": " + err);
}

std::string ConnText(const DbConfigInfo& c) { return c.Username + ":" + c.Password + Tail(c); }

std::string ConnTextNoPassword(const DbConfigInfo& c) { return c.Username + Tail(c); }

}  // namespace db
