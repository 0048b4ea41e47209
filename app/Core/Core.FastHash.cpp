/*
 * Builds the flow key that ignores direction: each tuple is hashed along with its mirror, with
 * sides swapped, and the two hashes are XORed.
 */
#include "Core.FastHash.h"

#include <xxhash.h>

namespace {

template <typename TTuple> TTuple Mirror(const TTuple& Tuple) {
  TTuple mirror = Tuple;
  mirror.AddrA = Tuple.AddrB;
  mirror.AddrB = Tuple.AddrA;
  mirror.PortA = Tuple.PortB;
  mirror.PortB = Tuple.PortA;
  return mirror;
}

template <typename TTuple> uint64_t HashWithMirror(const TTuple& Tuple) {
  const TTuple mirror = Mirror(Tuple);
  // XOR does not care about order, so a tuple and its mirror give the same key.
  return XXH64(&Tuple, sizeof Tuple, 0) ^ XXH64(&mirror, sizeof mirror, 0);
}

} // namespace

uint64_t HashFlowTuple(const TFlowTuple4& Tuple) { return HashWithMirror(Tuple); }

uint64_t HashFlowTuple(const TFlowTuple6& Tuple) { return HashWithMirror(Tuple); }
