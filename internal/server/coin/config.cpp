#include "internal/server/coin/config.h"

#include "internal/utility/json.h"

namespace coin {

bool DecodeServerConfig(const std::string& text, ServerConfig& out, std::string* err) {
  namespace json = utility::json;
  json::Value doc;
  std::string perr;
  if (!json::Parse(text, doc, &perr)) {
    if (err) *err = perr;
    return false;
  }
  json::ObjectReader r(doc);
  r.Get("coin", out.Coin);
  r.Object("host", [&](json::ObjectReader& h) {
    h.Get("listen", out.Host.Listen);
    h.Get("auth", out.Host.Auth);
    h.Get("auth_url", out.Host.AuthUrl);
    h.Get("auth_ca", out.Host.AuthCa);
  });
  r.Object("diff", [&](json::ObjectReader& d) {
    d.Get("start_diff", out.Diff.StartDifficulty);
    d.Get("diff_min", out.Diff.DiffMin);
    d.Get("diff_max", out.Diff.DiffMax);
    d.Get("diff_adjust_interval", out.Diff.DiffAdjustInterval);
    d.Get("diff_adjust_percentage", out.Diff.DiffAdjustPercentage);
    d.Get("diff_adjust_time", out.Diff.DiffAdjustTime);
    d.Get("filter", out.Diff.Filter);
    d.Get("dbg", out.Diff.Dbg);
  });
  r.Object("zmq", [&](json::ObjectReader& z) { utility::ReadZmqConfig(z, out.Zmq); });
  r.Object("redis", [&](json::ObjectReader& z) { utility::ReadRedisConfig(z, out.Redis); });
  r.Object("log", [&](json::ObjectReader& z) { utility::ReadLoggerSettings(z, out.Log); });
  r.Object("logrotate",
           [&](json::ObjectReader& z) { utility::ReadLogRotateConfig(z, out.Logrotae); });
  if (!r.ok()) {
    if (err) *err = r.error();
    return false;
  }
  return true;
}

}  // namespace coin
