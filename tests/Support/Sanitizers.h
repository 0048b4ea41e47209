#pragma once

#include <chrono>

namespace qvtest {

// Whether this build runs under AddressSanitizer or ThreadSanitizer: their shadow memory
// and slowness make figures of memory and time no measure of the code under test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif

// How many times longer a sanitized build may take: its instrumented code runs several
// times slower, more so on a machine that other builds keep busy.
inline constexpr int SanitizedSlowdown = SanitizedBuild ? 10 : 1;

// Bound, widened by that slowdown in sanitized builds only: a wait that only a slow run
// outlasts, where what the test proves holds at any speed.
template <class TRep, class TPeriod>
constexpr std::chrono::duration<TRep, TPeriod> Widened(std::chrono::duration<TRep, TPeriod> Bound) {
  return Bound * SanitizedSlowdown;
}

} // namespace qvtest
