#pragma once

#include <string>
#include <vector>

namespace qvtest {

// The exempt ranges a new service starts with, in their order: written out here on
// purpose, so that the tests check the service's own list against them.
inline const std::vector<std::string> DefaultFilterRanges = {
    "224.0.0.0-224.0.0.255",
    "10.0.0.0-10.255.255.255",
    "172.16.0.0-172.31.255.255",
    "192.168.0.0-192.168.255.255",
    "169.254.0.0-169.254.255.255",
    "ff02::-ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
};

} // namespace qvtest
