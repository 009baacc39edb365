// Min and median of a benchmark's repeated measurements.
#pragma once

#include <algorithm>
#include <vector>

struct Stat {
  double min = 0, median = 0;
};

// Zeros for no measurement.
inline Stat Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}
