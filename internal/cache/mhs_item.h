// CacheMhsItem: one share as an element of a miner's Redis share list, kept
// as the JSON text {"Tt":"<RFC 3339 time>","diff":<number>}.
//
// Thread-safety: plain value; the functions are reentrant.
#pragma once

#include <string>
#include <string_view>

namespace cache {

struct CacheMhsItem {
  std::string Tt;   // "Tt": time of the share, RFC 3339, whole seconds, local offset
  double Diff = 0;  // "diff": the miner's difficulty when the share was handled

  bool operator==(const CacheMhsItem&) const = default;
};

// Writes item as compact JSON into out. Returns false (err set, out
// unusable) when Diff is not a finite number.
[[nodiscard]] bool EncodeCacheMhsItem(const CacheMhsItem& item, std::string& out, std::string& err);

// Reads one element. Keys match exactly or without regard to letter case;
// other members are ignored. Returns false with err set when the text is
// not JSON, not an object, or a member has the wrong kind.
[[nodiscard]] bool DecodeCacheMhsItem(std::string_view text, CacheMhsItem& out, std::string& err);

}  // namespace cache
