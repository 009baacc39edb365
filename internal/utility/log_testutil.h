// Helpers for the log writer tests: directory listings, descriptor counts
// and line splitting.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace utility::testutil {

// The names in dir, "." and ".." left out, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Descriptors this process holds (the listing's own included, as in any
// earlier count).
inline size_t OpenDescriptors() { return ListDir("/proc/self/fd").size(); }

// text cut at each "\n" (the newline left out; a last piece without one
// kept).
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace utility::testutil
