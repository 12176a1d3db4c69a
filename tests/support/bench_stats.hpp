#pragma once
// Figures the benchmarks print: milliseconds of a duration, and the median and 90th percentile
// of a set of samples.
#include <algorithm>
#include <chrono>
#include <vector>

namespace varkel::test {

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median = 0;
  double p90 = 0;
};

inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

}  // namespace varkel::test
