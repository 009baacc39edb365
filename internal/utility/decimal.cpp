/*
 * Takes the shortest scientific text of std::to_chars apart into sign, digits and exponent, then
 * lays the digits out again with or without an exponent. DefaultText handles NaN and the
 * infinities first, because the layout code needs a finite value.
 */
#include "internal/utility/decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace utility {

void AppendShortestDecimal(std::string& out, double v, int lo, int hi, int exp_digits) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  int exp = 0;
  const char* ep = text.data() + e + 1;
  // from_chars accepts a minus sign but no plus.
  if (*ep == '+') ++ep;
  std::from_chars(ep, text.data() + text.size(), exp);
  // Shortest digits of a double number at most 17.
  char digits[32];
  size_t nd = 0;
  for (char c : text.substr(0, e))
    if (c != '.') digits[nd++] = c;

  if (exp >= lo && exp < hi) {
    // The decimal point sits after digit exp+1.
    int point = exp + 1;
    // 0.00025 has digits 25 and exp -4, so point is -3 and the text is "0." + "000" + "25".
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits, nd);
    } else if (static_cast<size_t>(point) >= nd) {
      // 1500 has digits 15 and point 4, so two zeros follow.
      out.append(digits, nd);
      out.append(static_cast<size_t>(point) - nd, '0');
    } else {
      // 12.5 has digits 125 and point 2.
      out.append(digits, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits + point, nd - static_cast<size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  // With exp_digits 2 an exponent of 6 becomes "06"; one of 100 is already longer and gets no
  // padding.
  for (int pad = exp_digits - static_cast<int>(er.ptr - eb); pad > 0; --pad) out.push_back('0');
  out.append(eb, er.ptr);
}

std::string DefaultText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendShortestDecimal(out, v, -4, 6, 2);
  return out;
}

}  // namespace utility
