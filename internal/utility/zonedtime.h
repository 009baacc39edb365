// A point in time together with the zone offset it is shown in, and its
// RFC 3339 text form.
//
// The instant is a std::chrono::system_clock::time_point (nanoseconds since
// the Unix epoch, UTC); the offset is the number of seconds east of UTC of
// the zone the time was taken or parsed in. Two values with the same instant
// but different offsets name the same moment (SameInstant) but are written
// differently. The default value (the epoch, offset 0) is the "zero time"
// that lookups return when they find nothing.
//
// Thread-safety: plain values; the functions are reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace utility {

struct ZonedTime {
  std::chrono::system_clock::time_point instant{};
  int32_t offset_seconds = 0;  // seconds east of UTC

  // The current time in the local zone of the process.
  [[nodiscard]] static ZonedTime Now();
  // tp shown in the local zone of the process (its offset at that instant).
  [[nodiscard]] static ZonedTime Local(std::chrono::system_clock::time_point tp);
  // tp shown in UTC.
  [[nodiscard]] static ZonedTime Utc(std::chrono::system_clock::time_point tp) { return {tp, 0}; }

  [[nodiscard]] bool SameInstant(const ZonedTime& o) const { return instant == o.instant; }
  bool operator==(const ZonedTime&) const = default;
};

// "2006-01-02T15:04:05+07:00": whole seconds (any fraction is dropped), the
// value's own offset, "Z" for offset 0.
[[nodiscard]] std::string FormatRFC3339(const ZonedTime& t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Fractional
// seconds are kept to the nanosecond (further digits are dropped). Returns
// false and sets err (when given) for any other text; out is then untouched.
[[nodiscard]] bool ParseRFC3339(std::string_view text, ZonedTime& out, std::string* err = nullptr);

}  // namespace utility
