#pragma once

#include <cstdint>
#include <deque>
#include <memory>

// One packet held back in a queue of the process table.
struct TDataBuffer {
  uint32_t Time = 0; // multimedia time (ms) when the packet was queued
  int32_t Size = 0;  // packet length in bytes, the whole IP packet
  uint64_t Hash = 0; // the packet's flow key; 0 = none
};

// A first-in first-out queue of packets; it owns the packets in it.
using TPacketQueue = std::deque<std::unique_ptr<TDataBuffer>>;
