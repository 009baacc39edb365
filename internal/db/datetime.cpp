/*
 * Turns instants into wall-clock text and back. Both formatters go through one helper that applies
 * the offset carried by the value, so the zone of the process plays no part in them. The parser
 * does depend on that zone, through mktime, and checks every field first because mktime would
 * otherwise shift bad dates instead of refusing them.
 */
#include "internal/db/datetime.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace db {

namespace {

// The wall-clock fields of t in its own offset.
struct tm Broken(const utility::ZonedTime& t) {
  // Floor, so a fraction never shows as the next second.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.instant).time_since_epoch().count();
  // With the offset added in, gmtime_r yields local fields: 1700000000 plus 28800 reads as
  // 06:13:20 on 15 November 2023, not 22:13:20 on the 14th.
  time_t wall = static_cast<time_t>(secs + t.offset_seconds);
  struct tm tm {};
  gmtime_r(&wall, &tm);
  return tm;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1 to 12, as it indexes the table; the parser checks the month before the day for this
// reason.
int DaysIn(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// The caller must have checked that pos + n lies within s. On a non-digit, out is left untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string DateText(const utility::ZonedTime& t) {
  struct tm tm = Broken(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string DateDigits(const utility::ZonedTime& t) {
  struct tm tm = Broken(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

bool ParseLocalDateText(std::string_view text, utility::ZonedTime* out, std::string* err) {
  auto fail = [&](const char* why) {
    if (err) *err = "parsing time \"" + std::string(text) + "\": " + why;
    return false;
  };
  // YYYY-MM-DD HH:MM:SS
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':')
    return fail("cannot parse as YYYY-MM-DD HH:MM:SS");
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, &y) || !Digits(text, 5, 2, &mo) || !Digits(text, 8, 2, &d) ||
      !Digits(text, 11, 2, &h) || !Digits(text, 14, 2, &mi) || !Digits(text, 17, 2, &s))
    return fail("cannot parse as YYYY-MM-DD HH:MM:SS");
  if (mo < 1 || mo > 12) return fail("month out of range");
  if (d < 1 || d > DaysIn(y, mo)) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  errno = 0;
  time_t secs = mktime(&tm);
  // -1 is also the valid result for one second before the epoch, so errno, cleared above, tells
  // the two apart.
  if (secs == static_cast<time_t>(-1) && errno != 0) return fail("out of range");
  *out = utility::ZonedTime::Local(std::chrono::system_clock::from_time_t(secs));
  return true;
}

}  // namespace db
