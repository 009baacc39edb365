#include "internal/cache/value_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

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
  if (v == 0) return std::signbit(v) ? "-0" : "0";

  // Shortest round-trip digits, then laid out positionally.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  int exp = 0;
  const char* ep = text.data() + e + 1;
  if (*ep == '+') ++ep;
  std::from_chars(ep, text.data() + text.size(), exp);
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);

  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

bool ParseInt(std::string_view text, int64_t& out, std::string& err) {
  std::string_view t = text;
  if (!StripPlus(t)) {
    err = SyntaxError(text, "invalid syntax");
    return false;
  }
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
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

bool ParseFloat(std::string_view text, double& out, std::string& err) {
  std::string_view t = text;
  if (!StripPlus(t)) {
    err = SyntaxError(text, "invalid syntax");
    return false;
  }
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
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

}  // namespace cache
