/*
 * Checks formatting and parsing of row times under a fixed zone that differs from UTC, so a mix-up
 * of the two shows as a wrong hour or day. The fixture changes TZ for the whole process and puts
 * it back after each test.
 */
#include "internal/db/datetime.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace db {
namespace {

// Runs the test in a zone 8 hours east of UTC, so local and UTC differ.
class EastZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied, since setenv may invalidate the pointer from getenv; had_ keeps an unset TZ apart
    // from an empty one.
    old_ = tz ? tz : "";
    had_ = tz != nullptr;
    // POSIX counts offsets westward, so -8 means eight hours ahead of UTC.
    setenv("TZ", "XST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string old_;
  bool had_ = false;
};

TEST_F(EastZone, TextFollowsTheValuesOwnZone) {
  // The 999 ms must be dropped, not rounded up to :21.
  auto tp = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(999);
  EXPECT_EQ(DateText(utility::ZonedTime::Utc(tp)), "2023-11-14 22:13:20");
  EXPECT_EQ(DateText(utility::ZonedTime::Local(tp)), "2023-11-15 06:13:20");
  EXPECT_EQ(DateDigits(utility::ZonedTime::Utc(tp)), "20231114");
  EXPECT_EQ(DateDigits(utility::ZonedTime::Local(tp)), "20231115");
}

TEST_F(EastZone, ParsesLocalText) {
  utility::ZonedTime t;
  std::string err;
  ASSERT_TRUE(ParseLocalDateText("2023-11-15 06:13:20", &t, &err)) << err;
  EXPECT_EQ(t.instant, std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(t.offset_seconds, 8 * 3600);
  EXPECT_EQ(DateText(t), "2023-11-15 06:13:20");

  for (const char* bad : {"0000-00-00 00:00:00", "2023-02-29 00:00:00", "2023-11-15 24:00:00",
                          "2023-11-15T06:13:20", "2023-11-15 06:13", ""}) {
    err.clear();
    EXPECT_FALSE(ParseLocalDateText(bad, &t, &err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
  EXPECT_TRUE(ParseLocalDateText("2024-02-29 23:59:59", &t, &err));
}

}  // namespace
}  // namespace db
