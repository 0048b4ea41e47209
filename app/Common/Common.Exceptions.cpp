/*
 * Builds the assertion message from a unit name and a line, and throws it as EAssertionFailed.
 */
#include "Common.Exceptions.h"

std::string AssertionFailureText(std::string_view Unit, int Line) {
  return "Assertion failure (" + std::string(Unit) + ", line " + std::to_string(Line) + ")";
}

void RaiseAssertionFailure(std::string_view Unit, int Line) {
  throw EAssertionFailed(AssertionFailureText(Unit, Line));
}
