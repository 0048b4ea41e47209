/*
 * Formats printf templates into a std::string in two vsnprintf passes: one measures the output,
 * the other writes it.
 */
#include "Common.Format.h"

#include <cstdio>

std::string Format(const char* Template, ...) {
  va_list arguments;
  va_start(arguments, Template);
  std::string result = FormatV(Template, arguments);
  va_end(arguments);
  return result;
}

std::string FormatV(const char* Template, va_list Arguments) {
  va_list measuring;
  // The measuring pass consumes a copy, which leaves Arguments intact for the writing pass.
  va_copy(measuring, Arguments);
  const int length = std::vsnprintf(nullptr, 0, Template, measuring);
  va_end(measuring);
  std::string result;
  if (length > 0) {
    result.resize(static_cast<size_t>(length));
    std::vsnprintf(result.data(), result.size() + 1, Template, Arguments);
  }
  return result;
}
