// Percentiles of a set of samples, and their spread over several runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

//! Microseconds that `call` took; a negative value when it failed.
inline double timed(const std::function<bool()>& call) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = call();
  const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return ok ? micros : -1;
}

inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(p / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

inline void print_latency(const char* label, const std::vector<double>& micros) {
  std::printf("%s: %zu calls, p50 %.1f us, p99 %.1f us\n", label, micros.size(), percentile(micros, 50),
              percentile(micros, 99));
}

//! "median (min–max)" of one figure over several runs, with `decimals` digits.
inline std::string spread(std::vector<double> values, int decimals = 1) {
  std::sort(values.begin(), values.end());
  char text[128];
  std::snprintf(text, sizeof text, "%.*f (%.*f–%.*f)", decimals, percentile(values, 50), decimals, values.front(),
                decimals, values.back());
  return text;
}
