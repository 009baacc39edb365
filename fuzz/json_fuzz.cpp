// The JSON reader on arbitrary text, the tolerant member reads of every
// kind on whatever parses, and two writer properties: any bytes written
// as a string literal parse back as one string, and any finite double
// written parses back as the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utility/json.h"

namespace {

void ReadEveryKind(utility::json::ObjectReader& r, int depth) {
  std::string s;
  double d = 0;
  float f = 0;
  bool b = false;
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  std::vector<std::string> list;
  utility::json::Value any;
  r.Get("id", d);
  r.Get("method", s);
  r.Get("params", list);
  r.Get("params", any);
  r.Get("height", u32);
  r.Get("height", i32);
  r.Get("id", u64);
  r.Get("id", i64);
  r.Get("diff", f);
  r.Get("auth", b);
  if (depth < 4) {
    r.Object("params", [depth](utility::json::ObjectReader& in) { ReadEveryKind(in, depth + 1); });
  }
  (void)r.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  utility::json::Value v;
  std::string err;
  if (utility::json::Parse(text, v, &err)) {
    utility::json::ObjectReader r(v);
    ReadEveryKind(r, 0);
  }

  std::string lit;
  utility::json::AppendString(lit, text);
  utility::json::Value back;
  if (!utility::json::Parse(lit, back) || !back.is_string()) std::abort();

  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    std::string num;
    const bool wrote = utility::json::AppendDouble(num, d);
    if (wrote != std::isfinite(d)) std::abort();
    if (wrote) {
      utility::json::Value n;
      if (!utility::json::Parse(num, n) || !n.is_number() || n.get<double>() != d) std::abort();
    }
  }
  return 0;
}
