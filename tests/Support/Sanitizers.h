#pragma once

namespace qvtest {

// Whether this build runs under AddressSanitizer or ThreadSanitizer: their shadow memory
// and slowness make figures of memory and time no measure of the code under test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif

} // namespace qvtest
