// Latency samples of one side of a benchmark, reported as percentile
// counters in microseconds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zav::bench {

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Samples {
 public:
  void add(int64_t ns) { ns_.push_back(ns); }
  [[nodiscard]] bool empty() const { return ns_.empty(); }
  // The `q` quantile (0..1) in microseconds.
  [[nodiscard]] double quantile_us(double q) {
    if (ns_.empty()) return 0;
    std::sort(ns_.begin(), ns_.end());
    const auto i = std::min(ns_.size() - 1, static_cast<size_t>(q * static_cast<double>(ns_.size())));
    return static_cast<double>(ns_[i]) / 1000.0;
  }
  // "<side>_p50_us" and "<side>_p99_us".
  void report(benchmark::State& st, const std::string& side) {
    if (ns_.empty()) return;
    st.counters[side + "_p50_us"] = quantile_us(0.50);
    st.counters[side + "_p99_us"] = quantile_us(0.99);
  }

 private:
  std::vector<int64_t> ns_;
};

}  // namespace zav::bench
