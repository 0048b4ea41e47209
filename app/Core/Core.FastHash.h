#pragma once

#include <array>
#include <cstdint>

// The flow key: one 64-bit number per connection, the same for both directions,
// so that a packet finds its connection without a search by address.
//
// The tuples are fixed records hashed byte for byte; every number stands in
// network byte order, as in the packet headers. Side A is the local side of a
// flow event or the source of a packet, side B the remote side or destination.

struct __attribute__((packed)) TFlowTuple4 {
  uint32_t AddrA;
  uint32_t AddrB;
  uint16_t PortA;
  uint16_t PortB;
  uint8_t Protocol;
};
static_assert(sizeof(TFlowTuple4) == 13, "TFlowTuple4 is hashed as 13 bytes");

struct __attribute__((packed)) TFlowTuple6 {
  std::array<uint8_t, 16> AddrA;
  std::array<uint8_t, 16> AddrB;
  uint16_t PortA;
  uint16_t PortB;
  uint8_t Protocol;
};
static_assert(sizeof(TFlowTuple6) == 37, "TFlowTuple6 is hashed as 37 bytes");

// XXH64 (seed 0) of the tuple XOR XXH64 of its mirror (sides A and B exchanged).
// A tuple and its mirror share the key; a tuple equal to its own mirror yields 0,
// the key that means "no key".
uint64_t HashFlowTuple(const TFlowTuple4& Tuple);
uint64_t HashFlowTuple(const TFlowTuple6& Tuple);
