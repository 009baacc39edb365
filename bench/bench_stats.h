// Min and median of a benchmark's repeated measurements.
#pragma once

#include <algorithm>
#include <vector>

struct Stat {
  double min, median;
};

// v must not be empty.
inline Stat Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}
