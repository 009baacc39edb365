// Text forms of row times. Row dates are written as the wall-clock text of
// the zone their value carries; producers stamp local time, so the `date`
// columns hold local wall-clock text.
//
// Reentrant.
#pragma once

#include <string>
#include <string_view>

#include "internal/utility/zonedtime.h"

namespace db {

// "YYYY-MM-DD HH:MM:SS" of t in its own zone (fractions dropped).
[[nodiscard]] std::string DateText(const utility::ZonedTime& t);
// "YYYYMMDD" of t in its own zone.
[[nodiscard]] std::string DateDigits(const utility::ZonedTime& t);

// Reads "YYYY-MM-DD HH:MM:SS" as local wall-clock time. False with err set
// when the text is not a valid date and time (the all-zero date included).
[[nodiscard]] bool ParseLocalDateText(std::string_view text, utility::ZonedTime* out,
                                      std::string* err);

}  // namespace db
