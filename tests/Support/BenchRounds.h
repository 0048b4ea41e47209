#pragma once

// What the benchmarks of real traffic share: their settings from the environment
// and the median of the figures of their rounds.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace qvtest {

// A positive whole number from the environment variable Name, or Default.
inline int BenchSetting(const char* Name, int Default) {
  const char* text = std::getenv(Name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : Default;
}

// Rounds of every configuration (QV_BENCH_ROUNDS, 5) and the length of one TCP run
// (QV_BENCH_SECONDS, 2 s).
inline int BenchRounds() { return BenchSetting("QV_BENCH_ROUNDS", 5); }
inline std::chrono::milliseconds BenchRunLength() {
  return std::chrono::milliseconds(BenchSetting("QV_BENCH_SECONDS", 2) * 1000);
}

inline double Median(std::vector<double> Values) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const size_t middle = Values.size() / 2;
  return Values.size() % 2 ? Values[middle] : (Values[middle - 1] + Values[middle]) / 2;
}

} // namespace qvtest
