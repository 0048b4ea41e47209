#pragma once

#include <string>

// printf-style formatting of the system's message templates ("Node \"%s\" is not found").
// The compiler checks the arguments against the template.
std::string Format(const char* Template, ...) __attribute__((format(printf, 1, 2)));
