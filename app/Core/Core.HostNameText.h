#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Host names come from outside: reverse-lookup answers and names read from a peer's
// traffic. Before one is kept it is cut down to what a host name can hold, so that
// nothing a remote side sends can change the documents the name is written into.

// The longest host name DNS allows, in bytes.
inline constexpr size_t MaxHostNameLength = 253;

// The leading run of host-name characters (ASCII letters, digits, "-", "." and "_")
// of Name, at most MaxHostNameLength bytes of it. Everything from the first other
// byte on (a port after ":", a blank, a control byte) is left out.
std::string CleanHostName(std::string_view Name);

// The Unicode (UTF-8) form of a host name whose labels may be in their ASCII-compatible
// form ("xn--..."). The name itself when it has no such label, when a label does not
// decode to a valid name, or when the result would exceed MaxHostNameLength bytes.
std::string HostNameToUnicode(std::string_view AsciiName);
