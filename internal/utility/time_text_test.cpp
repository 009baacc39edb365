/*
 * Compares TimeText with fixed strings for fixed instants in several zones. Each case builds a
 * ZoneGuard first, so the conversion runs under that case's TZ, and the guard's destructor
 * restores the environment before the next case. TZ is shared by the whole process, so these steps
 * must not overlap with other threads that use local time.
 */
#include "internal/utility/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace utility {
namespace {

using std::chrono::system_clock;

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // had_ tells an unset TZ from an empty one. The value is copied because the setenv below may
    // invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so tzset makes the new value count.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

system_clock::time_point At(int64_t secs, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

constexpr int64_t kWinter = 1709296496;  // 2024-03-01T12:34:56Z
constexpr int64_t kSummer = 1719837296;  // 2024-07-01T12:34:56Z

// The offset in a POSIX TZ string counts westward: "CET-1" lies one hour ahead of UTC and "EST5"
// five hours behind.
TEST(TimeText, Forms) {
  struct Case {
    const char* tz;
    system_clock::time_point tp;
    const char* want;
  } cases[] = {
      {"UTC0", At(kWinter), "2024-03-01 12:34:56 +0000 UTC"},
      {"UTC0", At(kWinter, 500000000), "2024-03-01 12:34:56.5 +0000 UTC"},
      {"UTC0", At(kWinter, 123456789), "2024-03-01 12:34:56.123456789 +0000 UTC"},
      {"UTC0", At(kWinter, 1000), "2024-03-01 12:34:56.000001 +0000 UTC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(kWinter), "2024-03-01 13:34:56 +0100 CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(kSummer), "2024-07-01 14:34:56 +0200 CEST"},
      {"<+0530>-5:30", At(kWinter), "2024-03-01 18:04:56 +0530 +0530"},
      {"EST5", At(kWinter), "2024-03-01 07:34:56 -0500 EST"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", system_clock::time_point{}, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    ZoneGuard z(c.tz);
    EXPECT_EQ(TimeText(c.tp), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace utility
