// Shortest round-trip decimal text of a double, in the layouts the system
// writes: JSON numbers, plain decimals for Redis values, and the default
// text form of status and process lines.
//
// Reentrant.
#pragma once

#include <string>

namespace utility {

// Appends the shortest decimal that reads back as v (finite), laid out
// positionally when its decimal exponent e satisfies lo <= e < hi, else as
// d[.ddd]e<sign><exponent> with at least exp_digits exponent digits.
// Zero is written "0" (or "-0").
void AppendShortestDecimal(std::string& out, double v, int lo, int hi, int exp_digits);

// A double in its default text form for status, process and error lines:
// the shortest digits that read back the same value, in exponent form when
// the decimal exponent is below -4 or 6 and above (1024, 0.5, "1e+06",
// "5e-07"); "NaN", "+Inf", "-Inf".
[[nodiscard]] std::string DefaultText(double v);

}  // namespace utility
