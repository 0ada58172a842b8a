// The benchmarks' clock: QueryPerformanceCounter ticks, comparable between the processes of one
// machine, and percentiles of samples.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace wendrake::bench {

inline int64_t Counter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

inline double Microseconds(int64_t ticks) {
  static int64_t const frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }();
  return 1e6 * static_cast<double>(ticks) / static_cast<double>(frequency);
}

// The sample at `share` (0.5 the median) of the sorted samples; 0 without samples.
inline double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace wendrake::bench
