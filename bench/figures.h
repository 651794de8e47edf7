// What the benches share: the figures a run leaves for its summary, and how they are read.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tekervo::bench {

struct Figure {
  double value;
  std::string unit;
};

// The last run of each benchmark leaves its figures here for the summary.
inline std::map<std::string, Figure>& Figures() {
  static std::map<std::string, Figure> figures;
  return figures;
}

inline void Record(const std::string& name, double value, const char* unit) {
  Figures()[name] = {value, unit};
}

inline const Figure* Find(const std::string& name) {
  auto it = Figures().find(name);
  return it == Figures().end() ? nullptr : &it->second;
}

inline void PrintBudget(const std::string& name, bool ok) {
  std::printf("budget_%s: %s\n", name.c_str(), ok ? "ok" : "MISSED");
}

// The q-quantile of the samples (0.5 the median), 0 for none.
inline double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  auto at = v.begin() + std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

}  // namespace tekervo::bench
