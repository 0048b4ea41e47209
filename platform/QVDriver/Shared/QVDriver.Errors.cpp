/*
 * Keeps one error code per thread, so a failure on one thread never overwrites what another thread
 * reads back.
 */
#include "QVDriver.Errors.h"

#include "QVDriver.h"

namespace QVDriver {

namespace {
thread_local uint32_t GLastError = WINDIVERT_ERROR_SUCCESS;
}

bool Fail(uint32_t Code) {
  GLastError = Code;
  return false;
}

uint32_t LastError() { return GLastError; }

} // namespace QVDriver

extern "C" QVDRIVER_API uint32_t QVDriverGetLastError(void) { return QVDriver::LastError(); }
