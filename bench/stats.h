// Order statistics of a benchmark's timed rounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace pelnar::bench {

// The middle value of `v`, or the mean of the two middle ones; 0 when empty.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value at fraction `q` of the sorted values (the value at index
// q * size, the last one at most); 0 when empty.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace pelnar::bench
