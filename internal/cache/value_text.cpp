#include "internal/cache/value_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "internal/utility/decimal.h"
#include "internal/utility/json.h"

namespace cache {

namespace {

std::string SyntaxError(std::string_view text, const char* why) {
  std::string e = "parsing ";
  utility::json::AppendString(e, text);
  e += ": ";
  e += why;
  return e;
}

// Strips one leading '+' that is followed by something other than a sign;
// from_chars takes only '-'.
bool StripPlus(std::string_view& t) {
  if (t.empty() || t.front() != '+') return true;
  t.remove_prefix(1);
  return !t.empty() && t.front() != '-' && t.front() != '+';
}

}  // namespace

std::string FormatInt(int64_t v) { return std::to_string(v); }

std::string FormatPlainFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  utility::AppendShortestDecimal(out, v, std::numeric_limits<int>::min(),
                                 std::numeric_limits<int>::max(), 1);
  return out;
}

namespace {
// Reads the whole text as one number of type T: an optional sign, then what
// from_chars takes; anything else, or a value out of T's range, is an error.
template <typename T, typename... Fmt>
bool ParseNumber(std::string_view text, T& out, std::string& err, Fmt... fmt) {
  std::string_view t = text;
  if (!StripPlus(t)) {
    err = SyntaxError(text, "invalid syntax");
    return false;
  }
  T v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, fmt...);
  if (t.empty() || r.ptr != t.data() + t.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    err = SyntaxError(text, "invalid syntax");
    return false;
  }
  if (r.ec == std::errc::result_out_of_range) {
    err = SyntaxError(text, "value out of range");
    return false;
  }
  out = v;
  return true;
}
}  // namespace

bool ParseInt(std::string_view text, int64_t& out, std::string& err) {
  return ParseNumber(text, out, err);
}

bool ParseFloat(std::string_view text, double& out, std::string& err) {
  return ParseNumber(text, out, err, std::chars_format::general);
}

}  // namespace cache
