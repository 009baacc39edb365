// The default text form of a point in time in status lines:
// "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone of the
// process: the fraction of the second without trailing zeros (none at all
// when it is zero), the zone offset and the zone's abbreviation. The zero
// time (a default time_point) reads "0001-01-01 00:00:00 +0000 UTC".
//
// Thread-safety: reentrant (uses localtime_r).
#pragma once

#include <chrono>
#include <string>

namespace utility {

[[nodiscard]] std::string TimeText(std::chrono::system_clock::time_point tp);

}  // namespace utility
