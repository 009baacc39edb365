/*
 * Converts one share record to and from a two-member JSON object. Both directions report failure
 * through the return value and err.
 */
#include "internal/cache/mhs_item.h"

#include <cmath>

#include "internal/cache/value_text.h"
#include "internal/utility/json.h"

namespace cache {

bool EncodeCacheMhsItem(const CacheMhsItem& item, std::string& out, std::string& err) {
  out.clear();
  utility::json::Writer w(out);
  w.BeginObject().Member("Tt", item.Tt).Member("diff", item.Diff).EndObject();
  if (!w.ok()) {
    // Names the rejected number: a NaN Diff gives "json: unsupported value: NaN".
    err = "json: unsupported value: " + FormatPlainFloat(item.Diff);
    return false;
  }
  return true;
}

bool DecodeCacheMhsItem(std::string_view text, CacheMhsItem& out, std::string& err) {
  utility::json::Value v;
  if (!utility::json::Parse(text, v, &err)) return false;
  // Filled first and moved into out at the end, so a failed read leaves out unchanged.
  CacheMhsItem item;
  utility::json::ObjectReader r(v);
  r.Get("Tt", item.Tt);
  r.Get("diff", item.Diff);
  if (!r.ok()) {
    err = r.error();
    return false;
  }
  out = std::move(item);
  return true;
}

}  // namespace cache
