/*
 * Builds the assertion failure text and either raises it as EAssertionFailed or, where raising is
 * impossible, prints it and ends the process.
 */
#include "Common.Exceptions.h"

#include <cstdio>
#include <cstdlib>

std::string AssertionFailureText(std::string_view Unit, int Line) {
  return "Assertion failure (" + std::string(Unit) + ", line " + std::to_string(Line) + ")";
}

void RaiseAssertionFailure(std::string_view Unit, int Line) {
  throw EAssertionFailed(AssertionFailureText(Unit, Line));
}

void AbortOnAssertionFailure(std::string_view Unit, int Line) noexcept {
  std::fprintf(stderr, "%s\n", AssertionFailureText(Unit, Line).c_str());
  // Written out before std::abort, which flushes no streams.
  std::fflush(stderr);
  std::abort();
}
