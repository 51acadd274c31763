#pragma once
// What every benchmark prints beside its figures: the median of its rounds, and the load average the
// rounds met (on a shared machine a ratio means little without it).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tolvar::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// The load average over the last minute, as /proc/loadavg writes it; "unknown" when it cannot be read.
inline std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "unknown";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return "unknown";
  const std::string line(text);
  return line.substr(0, line.find(' '));
}

}  // namespace tolvar::bench
