/*
 * Checks the flow key HashFlowTuple gives IPv4 and IPv6 tuples. The key is XXH64 with seed 0 over
 * the record's raw bytes, XORed with XXH64 over the same record with its two endpoints swapped.
 * XOR ignores order, so both directions of a flow get one key, and a tuple equal to its own mirror
 * gets zero. The builders set fields by name, while the first two tests copy byte arrays into the
 * record to fix the offsets the hash reads.
 */
#include "Core.FastHash.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

namespace {

TFlowTuple4 MakeTuple4(uint32_t AddrA, uint32_t AddrB, uint16_t PortA, uint16_t PortB, uint8_t Protocol) {
  TFlowTuple4 tuple{};
  tuple.AddrA = AddrA;
  tuple.AddrB = AddrB;
  tuple.PortA = PortA;
  tuple.PortB = PortB;
  tuple.Protocol = Protocol;
  return tuple;
}

// Each address is one byte repeated, with its last byte set to 1 or 2, so equal fills still give
// two different addresses.
TFlowTuple6 MakeTuple6(uint8_t FillA, uint8_t FillB, uint16_t PortA, uint16_t PortB, uint8_t Protocol) {
  TFlowTuple6 tuple{};
  tuple.AddrA.fill(FillA);
  tuple.AddrB.fill(FillB);
  tuple.AddrA[15] = 1;
  tuple.AddrB[15] = 2;
  tuple.PortA = PortA;
  tuple.PortB = PortB;
  tuple.Protocol = Protocol;
  return tuple;
}

// XXH64 with seed 0 over the given bytes, the reference each key is checked against.
uint64_t Xxh64(const std::vector<uint8_t>& Bytes) { return XXH64(Bytes.data(), Bytes.size(), 0); }

} // namespace

// The key is taken over the record's bytes exactly as laid out: addresses at 0 and
// 4, ports at 8 and 10, protocol at 12, no padding.
TEST(FastHashTest, Tuple4KeyHashesTheThirteenBytesAndTheirMirror) {
  const std::vector<uint8_t> forward = {192, 0, 2, 1, 198, 51, 100, 7, 0xC3, 0x50, 0x01, 0xBB, 6};
  // The mirror swaps the two 4-byte address blocks and the two 2-byte port blocks; the protocol
  // byte stays in place.
  const std::vector<uint8_t> mirror = {198, 51, 100, 7, 192, 0, 2, 1, 0x01, 0xBB, 0xC3, 0x50, 6};
  TFlowTuple4 tuple;
  std::memcpy(&tuple, forward.data(), sizeof tuple);
  EXPECT_EQ(HashFlowTuple(tuple), Xxh64(forward) ^ Xxh64(mirror));
}

TEST(FastHashTest, Tuple6KeyHashesTheThirtySevenBytesAndTheirMirror) {
  // Addresses take bytes 0 to 15 and 16 to 31, ports 32 to 35 and protocol 36; each address byte
  // is written once to its forward place and once to its swapped place in the mirror.
  std::vector<uint8_t> forward(37), mirror(37);
  for (int i = 0; i < 16; ++i) {
    forward[i] = mirror[16 + i] = static_cast<uint8_t>(0x20 + i);
    forward[16 + i] = mirror[i] = static_cast<uint8_t>(0x90 + i);
  }
  const uint8_t ports[4] = {0x12, 0x34, 0x56, 0x78};
  std::memcpy(&forward[32], ports, 4);
  mirror[32] = 0x56, mirror[33] = 0x78, mirror[34] = 0x12, mirror[35] = 0x34;
  forward[36] = mirror[36] = 17;
  TFlowTuple6 tuple;
  std::memcpy(&tuple, forward.data(), sizeof tuple);
  EXPECT_EQ(HashFlowTuple(tuple), Xxh64(forward) ^ Xxh64(mirror));
}

TEST(FastHashTest, BothDirectionsOfAFlowShareTheKey) {
  const TFlowTuple4 out4 = MakeTuple4(0x0A000001, 0x5DB8D822, 0xC350, 0x01BB, 6);
  const TFlowTuple4 in4 = MakeTuple4(0x5DB8D822, 0x0A000001, 0x01BB, 0xC350, 6);
  EXPECT_EQ(HashFlowTuple(out4), HashFlowTuple(in4));
  // A flow whose two ends differ must not cancel to zero.
  EXPECT_NE(HashFlowTuple(out4), 0u);

  const TFlowTuple6 out6 = MakeTuple6(0x20, 0xFE, 0xC350, 0x01BB, 17);
  TFlowTuple6 in6 = out6;
  in6.AddrA = out6.AddrB;
  in6.AddrB = out6.AddrA;
  in6.PortA = out6.PortB;
  in6.PortB = out6.PortA;
  EXPECT_EQ(HashFlowTuple(out6), HashFlowTuple(in6));
  EXPECT_NE(HashFlowTuple(out6), 0u);
}

TEST(FastHashTest, TupleEqualToItsMirrorYieldsZero) {
  // The same address and port on both ends make the mirror identical to the record, so the two
  // hashes are equal and XOR to 0.
  EXPECT_EQ(HashFlowTuple(MakeTuple4(0x0A000001, 0x0A000001, 53, 53, 17)), 0u);
  TFlowTuple6 tuple = MakeTuple6(0x20, 0x20, 443, 443, 6);
  tuple.AddrB = tuple.AddrA;
  EXPECT_EQ(HashFlowTuple(tuple), 0u);
}

// Flows that differ only in protocol or in one port are different connections.
TEST(FastHashTest, ProtocolAndPortsTellFlowsApart) {
  const uint64_t tcp = HashFlowTuple(MakeTuple4(0x0A000001, 0x08080808, 40000, 53, 6));
  EXPECT_NE(tcp, HashFlowTuple(MakeTuple4(0x0A000001, 0x08080808, 40000, 53, 17)));
  EXPECT_NE(tcp, HashFlowTuple(MakeTuple4(0x0A000001, 0x08080808, 40001, 53, 6)));
  EXPECT_NE(tcp, HashFlowTuple(MakeTuple4(0x0A000002, 0x08080808, 40000, 53, 6)));
}
