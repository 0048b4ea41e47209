/*
 * Formats printf-style into a string sized by a first, measuring pass.
 */
#include "Common.Format.h"

#include <cstdarg>
#include <cstdio>

std::string Format(const char* Template, ...) {
  va_list arguments;
  va_start(arguments, Template);
  va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, Template, measuring);
  va_end(measuring);
  std::string result;
  if (length > 0) {
    result.resize(static_cast<size_t>(length));
    // One more byte lets vsnprintf write its terminating NUL at the string's own end; a length of
    // 0 or less leaves the result empty.
    std::vsnprintf(result.data(), result.size() + 1, Template, arguments);
  }
  va_end(arguments);
  return result;
}
