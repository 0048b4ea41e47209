#pragma once

// The record that carries one held packet from the capture thread through a
// queue to the reinjection thread. The record and the packet's bytes share one
// memory block; whoever holds the block's unique_ptr owns the packet.

#include <cstdint>
#include <deque>
#include <memory>

#include "QVDriver.h"

struct TDataBuffer {
  WINDIVERT_ADDRESS Addr{}; // as received; sent back unchanged with the packet
  uint32_t Time = 0;        // multimedia time (ms) when the packet was queued
  int32_t Size = 0;         // the whole IP packet's length in bytes
  uint64_t Hash = 0;        // the packet's flow key; 0 = none
  uint8_t* Data = nullptr;  // the packet's bytes, right after this record in the same block

  // Allocates one block and copies the packet into it.
  static std::unique_ptr<TDataBuffer> Create(const WINDIVERT_ADDRESS& Addr, const uint8_t* Packet, int32_t Size,
                                             uint64_t Hash, uint32_t Time);

  // Frees the whole block (the record was placed at its start).
  static void operator delete(void* Block) { ::operator delete(Block); }
};
using PDataBuffer = TDataBuffer*;

// A first-in first-out queue of packets; it owns the packets in it.
using TPacketQueue = std::deque<std::unique_ptr<TDataBuffer>>;
