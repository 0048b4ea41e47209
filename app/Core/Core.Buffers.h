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

// The pass queue (packets of no shaped process) holds this many packets at most,
// whichever way they come.
inline constexpr size_t PassQueueLimit = 5000;
// Appends Block to the pass queue Pass unless it is full: false then, and Block stays
// with the caller, to be freed.
bool PushToPassQueue(TPacketQueue& Pass, std::unique_ptr<TDataBuffer>& Block);

// The packets a process holds back in one direction. The capture threads append to
// Arrivals(); the reinjection thread takes Head() off. Under a limit, a connection's
// pure acknowledgements must not wait behind data of the same direction (the data
// waits for tokens, and the acknowledged stream the other way would stall): SortArrivals
// moves those that came since its last call into a lane of their own, which goes first.
// Acknowledgements of different moments of one connection keep their order, and
// passing data that was sent before them tells the peer nothing it would misread.
// A limit also holds data longer than the sender's retransmission timer: a segment
// whose bytes still wait in the queue is sent again, and the copy would take the
// tokens of new data. SortArrivals drops such copies.
//
// One bound counts every packet the queue holds, arrivals, sorted-out
// acknowledgements and the pieces of cut segments alike.
class TProcessQueue {
public:
  static constexpr size_t Limit = 1000;
  // A retransmission repeats the oldest bytes not yet acknowledged: it is looked for
  // among this many packets at the front.
  static constexpr size_t RetransmissionReach = 64;

  TPacketQueue& Arrivals() { return FArrivals; }
  bool Empty() const { return FAcknowledgements.empty() && FArrivals.empty(); }
  size_t Size() const { return FAcknowledgements.size() + FArrivals.size(); }
  // Appends Block to the arrivals unless the queue is full: false then, and Block stays
  // with the caller, to be freed.
  bool Push(std::unique_ptr<TDataBuffer>& Block);
  // The packet that leaves next (null when none): the oldest sorted-out
  // acknowledgement, else the oldest arrival.
  const TDataBuffer* Head() const;
  std::unique_ptr<TDataBuffer> PopHead();
  // Moves the pure acknowledgements among the arrivals since the last call into the
  // acknowledgement lane, and drops the data segments among them whose bytes a
  // segment of the same connection near the front holds already. Costs only what
  // arrived since.
  void SortArrivals();
  // When the head is a TCP segment larger than MaxSize bytes, it is replaced by its
  // pieces (Core.TcpSegment), in order, as long as they fit within the bound. False
  // when the head stays as it was.
  bool SplitHead(int32_t MaxSize);

private:
  // A segment of the same connection among the first packets holds every byte of Block.
  bool IsHeldAlready(const TDataBuffer& Block, size_t Before);

  TPacketQueue FArrivals;
  TPacketQueue FAcknowledgements;
  size_t FSorted = 0; // arrivals at the front that SortArrivals has looked at
  struct {
    uint64_t Hash = 0;
    uint32_t End = 0; // the sequence number after its payload
  } FLastData;        // the last data segment sorted
};
