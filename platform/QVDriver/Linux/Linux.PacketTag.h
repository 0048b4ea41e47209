#pragma once

#include <cstdint>
#include <cstring>

#include "QVDriver.h"

// What the library keeps in a network-layer address record, after the interface
// indexes, to find the packet again when the caller sends the record back.
#pragma pack(push, 1)
struct TPacketTag {
  uint32_t Token;    // the receiving queue (0: a packet nobody holds)
  uint32_t PacketId; // the kernel's number of the packet in that queue
};
#pragma pack(pop)
static_assert(sizeof(TPacketTag) == 8);

constexpr size_t PacketTagOffset = sizeof(WINDIVERT_DATA_NETWORK);
static_assert(PacketTagOffset + sizeof(TPacketTag) <= sizeof(WINDIVERT_ADDRESS::Reserved3));

inline TPacketTag ReadPacketTag(const WINDIVERT_ADDRESS& Addr) {
  TPacketTag tag;
  std::memcpy(&tag, Addr.Reserved3 + PacketTagOffset, sizeof(tag));
  return tag;
}

inline void WritePacketTag(WINDIVERT_ADDRESS& Addr, const TPacketTag& Tag) {
  std::memcpy(Addr.Reserved3 + PacketTagOffset, &Tag, sizeof(Tag));
}
