/*
 * Builds the text from left to right: date and time to the second, a trimmed fraction, then the
 * numeric offset and the zone's name. One localtime_r call supplies the fields, so offset and name
 * are those in force at the given instant, not at the moment of the call.
 */
#include "internal/utility/time_text.h"

#include <cstdio>
#include <ctime>

namespace utility {

std::string TimeText(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  if (tp == system_clock::time_point{}) return "0001-01-01 00:00:00 +0000 UTC";
  // Rounding down, not toward zero, keeps nanos within 0 to 999999999 before 1970 too: half a
  // second before the epoch gives secs -1 and nanos 500000000.
  const auto secs = floor<seconds>(tp);
  const auto nanos = duration_cast<nanoseconds>(tp - secs).count();
  const time_t t = system_clock::to_time_t(secs);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return "";

  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    // The trim below needs no empty check: nanos is not zero, so some digit stops it. ".500000000"
    // becomes ".5".
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long off = tm.tm_gmtoff;
  const long aoff = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", off < 0 ? '-' : '+', aoff / 3600,
                (aoff / 60) % 60);
  out += buf;
  if (tm.tm_zone && tm.tm_zone[0] != '\0') {
    out += tm.tm_zone;
  } else {
    // A zone without an abbreviation is named by its offset, "+01" or
    // "+0530".
    if ((aoff / 60) % 60 != 0) {
      std::snprintf(buf, sizeof buf, "%c%02ld%02ld", off < 0 ? '-' : '+', aoff / 3600,
                    (aoff / 60) % 60);
    } else {
      std::snprintf(buf, sizeof buf, "%c%02ld", off < 0 ? '-' : '+', aoff / 3600);
    }
    out += buf;
  }
  return out;
}

}  // namespace utility
