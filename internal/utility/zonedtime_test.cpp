/*
 * Pins down the text form of a zoned time in both directions with tables of instants, offsets and
 * strings, then checks local-zone lookup by changing the process's TZ variable. The tables state
 * instants through At as UTC seconds plus nanoseconds, so an offset changes only the expected
 * text, not the instant.
 */
#include "internal/utility/zonedtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace utility {
namespace {

using namespace std::chrono;

// 2024-03-01T12:34:56Z
constexpr int64_t kBase = 1709296496;

system_clock::time_point At(int64_t secs, int64_t nanos = 0) {
  // The cast is needed where the clock's tick is coarser than a nanosecond, since that conversion
  // is not implicit.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// The last row is half a second before the epoch: dropping the fraction must round down to second
// -1, as cutting toward zero would print 1970.
TEST(ZonedTime, FormatTable) {
  struct Case {
    ZonedTime t;
    const char* want;
  } cases[] = {
      {{At(kBase), 0}, "2024-03-01T12:34:56Z"},
      {{At(kBase), 8 * 3600}, "2024-03-01T20:34:56+08:00"},
      {{At(kBase), 5 * 3600 + 1800}, "2024-03-01T18:04:56+05:30"},
      {{At(kBase), -(3 * 3600 + 2700)}, "2024-03-01T08:49:56-03:45"},
      {{At(kBase), -13 * 3600}, "2024-02-29T23:34:56-13:00"},
      // The fraction is dropped, not rounded.
      {{At(kBase, 999999999), 0}, "2024-03-01T12:34:56Z"},
      {{At(0), 0}, "1970-01-01T00:00:00Z"},
      {{At(-1, 500000000), 0}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

// The leap-day row subtracts 131696 = 86400 + 45296, one day plus 12:34:56, from kBase.
TEST(ZonedTime, ParseTable) {
  struct Case {
    const char* text;
    int64_t secs;
    int64_t nanos;
    int32_t offset;
  } cases[] = {
      {"2024-03-01T12:34:56Z", kBase, 0, 0},
      {"2024-03-01T20:34:56+08:00", kBase, 0, 28800},
      {"2024-03-01T08:49:56-03:45", kBase, 0, -13500},
      {"2024-03-01T12:34:56.5Z", kBase, 500000000, 0},
      {"2024-03-01T12:34:56.123456789+00:00", kBase, 123456789, 0},
      {"2024-03-01T12:34:56.1234567891Z", kBase, 123456789, 0},
      {"2024-02-29T00:00:00Z", kBase - 131696, 0, 0},
  };
  for (const auto& c : cases) {
    ZonedTime t;
    std::string err;
    ASSERT_TRUE(ParseRFC3339(c.text, t, &err)) << c.text << ": " << err;
    EXPECT_EQ(t.instant, At(c.secs, c.nanos)) << c.text;
    EXPECT_EQ(t.offset_seconds, c.offset) << c.text;
  }
}

TEST(ZonedTime, ParseRefusals) {
  // The year 9999 row is well formed, but 64-bit nanoseconds since the epoch run out in 2262.
  const char* bad[] = {
      "",
      "yesterday",
      "2024-03-01 12:34:56Z",
      "2024-03-01T12:34:56",
      "2024-03-01T12:34:56.Z",
      "2024-03-01T12:34:56+0800",
      "2024-03-01T12:34:56Zjunk",
      "2023-02-29T12:34:56Z",
      "2024-13-01T12:34:56Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:00Z",
      "2024-03-01T12:34:60Z",
      "2024-03-01T12:34:56+24:00",
      "9999-12-31T23:59:59Z",
      "24-03-01T12:34:56Z",
  };
  for (const char* text : bad) {
    // Non-default values, so that a refused parse that clears or partly fills the output shows up.
    ZonedTime t{At(5), 60};
    std::string err;
    EXPECT_FALSE(ParseRFC3339(text, t, &err)) << text;
    EXPECT_EQ(t, (ZonedTime{At(5), 60})) << text;
    // rfind from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(err.rfind("parsing time \"", 0), 0u) << err;
  }
}

TEST(ZonedTime, LocalUsesTheProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  // POSIX TZ offsets count west of UTC as positive, so -5:30 means 19800 seconds east.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  ZonedTime t = ZonedTime::Local(At(kBase));
  EXPECT_EQ(t.offset_seconds, 19800);
  EXPECT_EQ(FormatRFC3339(t), "2024-03-01T18:04:56+05:30");
  ZonedTime back;
  ASSERT_TRUE(ParseRFC3339(FormatRFC3339(t), back));
  EXPECT_EQ(back, t);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace utility
