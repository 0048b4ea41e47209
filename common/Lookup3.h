#pragma once

#include <cstdint>
#include <span>

// Bob Jenkins' lookup3 hash "hashlittle": a 32-bit hash of a byte string, the bytes taken
// in little-endian order whatever the machine's own. Identities that must match across
// programs are chained through it, each call starting from the previous result.

// The hash of Key, starting from InitVal. An empty Key gives 0xdeadbeef + InitVal.
uint32_t HashLittle(std::span<const uint8_t> Key, uint32_t InitVal);
