#include "internal/utility/log_backup.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace utility {

namespace {

// "2026-12-16T04-05-06.789" (UTC) for the given time.
std::string BackupStamp(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  int ms = static_cast<int>(unix_ms % 1000);
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

}  // namespace

LogPathParts SplitLogPath(const std::string& path) {
  LogPathParts p;
  const std::string_view all = path;
  std::string_view base = all;
  const size_t slash = all.rfind('/');
  if (slash == std::string_view::npos) {
    p.dir.assign(1, '.');
  } else {
    p.dir.assign(all.substr(0, slash == 0 ? 1 : slash));
    base = all.substr(slash + 1);
  }
  const size_t dot = base.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  p.prefix.assign(has_ext ? base.substr(0, dot) : base);
  p.prefix.push_back('-');
  if (has_ext) p.ext.assign(base.substr(dot));
  return p;
}

std::string LogBackupName(const std::string& path, int64_t unix_ms) {
  LogPathParts p = SplitLogPath(path);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + p.prefix + BackupStamp(unix_ms) + p.ext;
}

bool ParseBackupStamp(std::string_view s, int64_t& unix_ms) {
  // 0123456789012345678901234
  // 2026-12-16T04-05-06.789
  if (s.size() != kBackupStampSize) return false;
  static constexpr char kShape[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); i++) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  unix_ms = static_cast<int64_t>(timegm(&tm)) * 1000 + num(20, 3);
  return true;
}

int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace utility
