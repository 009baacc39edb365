/*
 * Converts between text and an instant paired with its UTC offset. Formatting adds the offset to
 * the instant and splits the sum into calendar fields; parsing does the reverse, checking the
 * layout first, then the field ranges, then what the clock can hold. The offset travels with the
 * instant, so a parsed time prints in its own zone whatever the local one is.
 */
#include "internal/utility/zonedtime.h"

#include <ctime>

#include "internal/utility/json.h"

namespace utility {

namespace {

using std::chrono::system_clock;

// The offset is looked up for tp itself, so summer and winter instants can differ. It is in
// seconds east of UTC, and 0 when the conversion fails.
int32_t LocalOffsetAt(system_clock::time_point tp) {
  time_t secs = system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(tp));
  struct tm tm;
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// width counts digits without the sign: -5 at width 4 gives "-0005".
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width)
    out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

// Reads exactly n decimal digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  // Because the length is checked here, ParseRFC3339 can call this before it knows how long the
  // text is.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The result is false in every case, so a parser can report and leave in one return statement.
bool Fail(std::string_view text, const char* why, std::string* err) {
  if (err) {
    err->assign("parsing time ");
    json::AppendString(*err, text);
    err->append(": ");
    err->append(why);
  }
  return false;
}

}  // namespace

ZonedTime ZonedTime::Now() { return Local(system_clock::now()); }

ZonedTime ZonedTime::Local(system_clock::time_point tp) {
  return {tp, LocalOffsetAt(tp)};
}

std::string FormatRFC3339(const ZonedTime& t) {
  using namespace std::chrono;
  // 23:30 UTC with an offset of 3600 becomes 00:30 of the next day, so the date follows the zone
  // too. Fractions of a second are dropped.
  auto wall = floor<seconds>(t.instant) + seconds(t.offset_seconds);
  // Rounding down keeps wall - day within 0 to 86399 seconds before 1970 as well.
  auto day = floor<days>(wall);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{wall - day};

  std::string out;
  out.reserve(25);
  AppendPadded(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  AppendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendPadded(out, hms.hours().count(), 2);
  out.push_back(':');
  AppendPadded(out, hms.minutes().count(), 2);
  out.push_back(':');
  AppendPadded(out, hms.seconds().count(), 2);
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int32_t off = t.offset_seconds;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    AppendPadded(out, off / 3600, 2);
    out.push_back(':');
    // 19800 seconds print as "+05:30": 19800 / 3600 is 5, and 330 minutes leave 30.
    AppendPadded(out, off / 60 % 60, 2);
  }
  return out;
}

bool ParseRFC3339(std::string_view text, ZonedTime& out, std::string* err) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  // The length test must stay ahead of the single-character reads. Twenty is the 19 characters up
  // to the seconds plus at least one for the zone, so text[19] below exists.
  if (!Digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, mo) || text[7] != '-' || !Digits(text, 8, 2, d) ||
      text[10] != 'T' || !Digits(text, 11, 2, h) || text[13] != ':' ||
      !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s))
    return Fail(text, "not an RFC 3339 time", err);

  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit counts 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0,
    // and further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(text, "not an RFC 3339 time", err);
  }

  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om))
      return Fail(text, "not an RFC 3339 time", err);
    if (oh > 23 || om > 59) return Fail(text, "time zone offset out of range", err);
    // "-05:30" gives -(18000 + 1800) = -19800. The offset is subtracted from the wall time below
    // to reach UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(text, "not an RFC 3339 time", err);
  }
  if (pos != text.size()) return Fail(text, "extra text after the time", err);

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // This also refuses days the month lacks, such as 30 February.
  if (!ymd.ok()) return Fail(text, "day or month out of range", err);
  // A leap second written as 60 is refused.
  if (h > 23 || mi > 59 || s > 59) return Fail(text, "hour, minute or second out of range", err);

  // The clock holds nanoseconds in 64 bits: about the years 1678 to 2262.
  sys_seconds utc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - seconds(offset);
  // The range is checked in whole seconds, before the cast to clock ticks could overflow. One
  // second is held back to leave room for the fraction.
  constexpr auto kMaxSecs = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (utc.time_since_epoch().count() > kMaxSecs || utc.time_since_epoch().count() < -kMaxSecs)
    return Fail(text, "time out of range", err);
  // out is written only after every check has passed, so a failed parse leaves it as it was.
  out.instant = system_clock::time_point(
      duration_cast<system_clock::duration>(utc.time_since_epoch()) + nanoseconds(nanos));
  out.offset_seconds = offset;
  return true;
}

}  // namespace utility
