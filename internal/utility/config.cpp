/*
 * Fills the shared configuration records from parsed JSON and reads configuration files from disk.
 * The section readers pass key names and targets to the ObjectReader, which collects errors, so
 * the caller checks ok() after them. GetCoin runs the whole chain itself, from file to text to
 * document to one key, and ends the process at the first step that fails.
 */
#include "internal/utility/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/utility/proclog.h"

namespace utility {

void ReadZmqConfig(json::ObjectReader& r, ZmqConfig& out) {
  r.Get("pub", out.Pub);
  r.Get("sub", out.Sub);
}

void ReadRedisConfig(json::ObjectReader& r, RedisConfig& out) {
  r.Get("addr", out.Addr);
  r.Get("password", out.Password);
  r.Get("db", out.DB);
}

void ReadLogRotateConfig(json::ObjectReader& r, LogRotateConfig& out) {
  r.Get("maxsize", out.MaxSize);
  r.Get("maxbackups", out.MaxBackups);
  r.Get("maxage", out.MaxAge);
  r.Get("compress", out.Compress);
}

void ReadLoggerSettings(json::ObjectReader& r, LoggerSettings& out) {
  r.Get("level", out.Level);
  r.Get("outputs", out.Outputs);
  r.Get("error_outputs", out.ErrorOutputs);
  r.Get("development", out.Development);
  r.Get("disable_caller", out.DisableCaller);
  r.Get("disable_stacktrace", out.DisableStacktrace);
}

bool ReadConfigFile(const std::string& path, std::string& out, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  // From here on a failed read leaves the part read so far in out, while a failed open leaves out
  // untouched.
  out.clear();
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may change errno.
      if (err) *err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string GetCoin(const std::string& config_file) {
  std::string text, err;
  if (!ReadConfigFile(config_file, text, &err)) ProcessLineFatal(err);
  json::Value doc;
  if (!json::Parse(text, doc, &err)) ProcessLineFatal(config_file + ": " + err);
  CoinConfig cfg;
  // A document that is just null counts as an empty object, so Coin stays "".
  json::ObjectReader r(doc);
  r.Get("coin", cfg.Coin);
  if (!r.ok()) ProcessLineFatal(config_file + ": " + r.error());
  return cfg.Coin;
}

}  // namespace utility
