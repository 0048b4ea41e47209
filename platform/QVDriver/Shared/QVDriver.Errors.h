#pragma once

// The calling thread's last error of the packet-diversion library, as every
// build of the library keeps it for QVDriverGetLastError.

#include <cstdint>

namespace QVDriver {

// Records Code as the calling thread's last error; returns false so that a
// failing operation can end with `return Fail(code);`.
bool Fail(uint32_t Code);
uint32_t LastError();

} // namespace QVDriver
