#pragma once

#include <cstdarg>
#include <string>

// printf-style formatting of the system's message templates ("Node \"%s\" is not found").
// The compiler checks the arguments against the template.
std::string Format(const char* Template, ...) __attribute__((format(printf, 1, 2)));

// The same for a caller that takes the arguments itself (its own printf-style function).
std::string FormatV(const char* Template, va_list Arguments) __attribute__((format(printf, 1, 0)));
