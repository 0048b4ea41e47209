#pragma once

#include <chrono>
#include <thread>

namespace qvtest {

// Waits until Condition holds, checking every two milliseconds; false when it still
// does not hold after Timeout.
template <typename TCondition>
bool Eventually(TCondition Condition, std::chrono::milliseconds Timeout = std::chrono::seconds(5)) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace qvtest
