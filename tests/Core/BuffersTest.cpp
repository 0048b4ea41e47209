/*
 * Tests the packet buffer and the per-process queue. A TDataBuffer is one block: the record, then
 * its own copy of the packet. TProcessQueue takes new packets into Arrivals, and SortArrivals
 * moves them into the queue, putting pure TCP acknowledgements ahead of data and dropping copies
 * of segment bytes it already holds. Push and SplitHead both keep the queue within
 * TProcessQueue::Limit, and SplitHead cuts an oversized head into pieces in its place.
 */
#include "Core.Buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Exceptions.h"
#include "QVDriver/Support/PacketBuilder.h"

TEST(DataBuffer, HoldsTheRecordAndACopyOfThePacketInOneBlock) {
  WINDIVERT_ADDRESS Addr{};
  Addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, true);
  Addr.Network.IfIdx = 7;
  std::string Packet = "packet bytes";
  const auto Buffer = TDataBuffer::Create(Addr, reinterpret_cast<const uint8_t*>(Packet.data()),
                                          static_cast<int32_t>(Packet.size()), 0x1234, 99);
  Packet[0] = 'X'; // the buffer keeps its own copy
  // Data points just past the record, into the same allocation, so the packet copy lives and dies
  // with the buffer.
  EXPECT_EQ(Buffer->Data, reinterpret_cast<const uint8_t*>(Buffer.get() + 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer->Data), static_cast<size_t>(Buffer->Size)),
            "packet bytes");
  EXPECT_TRUE(Buffer->Addr.Outbound());
  EXPECT_EQ(Buffer->Addr.Network.IfIdx, 7u);
  EXPECT_EQ(Buffer->Hash, 0x1234u);
  EXPECT_EQ(Buffer->Time, 99u);
}

TEST(DataBuffer, RefusesANegativeSize) {
  const WINDIVERT_ADDRESS Addr{};
  // Size is an int32_t, so -1 can reach Create; it must throw EAssertionFailed rather than build a
  // buffer.
  EXPECT_THROW(TDataBuffer::Create(Addr, nullptr, -1, 0, 0), EAssertionFailed);
}

namespace {

// A block whose first byte names it; Ack makes it a pure TCP acknowledgement.
std::unique_ptr<TDataBuffer> Marked(uint8_t Mark, bool Ack, size_t Payload = 0) {
  using namespace qvtest;
  TBytes tcp = Tcp(1000, 2000, TBytes(Payload, Mark));
  // Byte 13 of a TCP header holds the flags: 0x10 is ACK alone, and 0x18 adds PSH, which makes a
  // data segment.
  tcp[13] = Ack ? 0x10 : 0x18;
  tcp[4] = Mark; // bytes of their own: a limited queue drops copies of bytes it holds

  TBytes packet = IPv4("192.0.2.1", "198.51.100.2", ProtoTcp, tcp);
  packet[4] = Mark; // the identification field carries the mark
  return TDataBuffer::Create({}, packet.data(), static_cast<int32_t>(packet.size()), 0, 0);
}

// Pops until empty and writes each packet's mark followed by a for acknowledgement or d for data.
// A 40-byte packet is the IPv4 and TCP headers alone, which is what Marked builds for an
// acknowledgement with no payload.
std::string Drain(TProcessQueue& Queue) {
  std::string order;
  while (auto head = Queue.PopHead())
    order += std::to_string(head->Data[4]) + (head->Size == 40 ? "a " : "d ");
  return order;
}

} // namespace

TEST(ProcessQueue, SortedAcknowledgementsGoAheadOfDataInTheirOwnOrder) {
  TProcessQueue queue;
  queue.Arrivals().push_back(Marked(1, false, 100));
  queue.Arrivals().push_back(Marked(2, true));
  queue.Arrivals().push_back(Marked(3, false, 100));
  queue.Arrivals().push_back(Marked(4, true));
  EXPECT_EQ(queue.Head()->Data[4], 1) << "nothing moves before the arrivals are sorted";
  queue.SortArrivals();
  EXPECT_EQ(queue.Size(), 4u);
  // After sorting, acknowledgement 2 leads, ahead of data 1 that arrived first.
  EXPECT_EQ(queue.Head()->Data[4], 2);
  // Later arrivals are sorted by the next call, after what is there already.
  queue.Arrivals().push_back(Marked(5, true));
  queue.Arrivals().push_back(Marked(6, false, 100));
  EXPECT_EQ(queue.PopHead()->Data[4], 2);
  queue.SortArrivals();
  // Acknowledgements go ahead of all held data, even data sorted in by an earlier call: 4 and 5
  // pass 1 and 3, while each kind keeps its arrival order.
  EXPECT_EQ(Drain(queue), "4a 5a 1d 3d 6d ");
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.PopHead(), nullptr);
}

TEST(ProcessQueue, AcknowledgementsSortedOutCountTowardsTheBound) {
  TProcessQueue queue;
  // Half the bound is filled with acknowledgements. The data accepted afterwards is exactly the
  // remainder, so acknowledgements moved out of Arrivals still count in Size.
  for (size_t i = 0; i < TProcessQueue::Limit / 2; ++i) {
    auto acknowledgement = Marked(static_cast<uint8_t>(i % 200), true);
    ASSERT_TRUE(queue.Push(acknowledgement));
  }
  queue.SortArrivals();
  ASSERT_TRUE(queue.Arrivals().empty());
  size_t taken = 0;
  for (auto data = Marked(9, false, 10); queue.Push(data); data = Marked(9, false, 10))
    ++taken;
  EXPECT_EQ(taken, TProcessQueue::Limit - TProcessQueue::Limit / 2);
  EXPECT_EQ(queue.Size(), TProcessQueue::Limit);
}

// A head of 4000 bytes is cut into three pieces of at most 1500: only when they fit.
TEST(ProcessQueue, ASegmentIsCutOnlyWhenItsPiecesFitWithinTheBound) {
  // With Behind packets after the head the queue holds Behind + 1, and cutting the head into three
  // pieces adds two. Limit - 3 behind gives Limit - 2 + 2 = Limit, which fits; Limit - 2 behind
  // would give Limit + 1, so no cut is made.
  const struct {
    const char* Name;
    size_t Behind; // packets behind the head
    bool Cut;
  } cases[] = {
      {"room for the pieces", TProcessQueue::Limit - 3, true},
      {"no room for the pieces", TProcessQueue::Limit - 2, false},
  };
  for (const auto& c : cases) {
    TProcessQueue queue;
    auto head = Marked(1, false, 4000);
    ASSERT_TRUE(queue.Push(head));
    for (size_t i = 0; i < c.Behind; ++i) {
      auto data = Marked(2, false, 100);
      ASSERT_TRUE(queue.Push(data));
    }
    EXPECT_EQ(queue.SplitHead(1500), c.Cut) << c.Name;
    EXPECT_LE(queue.Size(), TProcessQueue::Limit) << c.Name;
  }
}

TEST(ProcessQueue, ALargeHeadIsReplacedByItsPiecesInOrder) {
  TProcessQueue queue;
  queue.Arrivals().push_back(Marked(1, false, 4000));
  queue.Arrivals().push_back(Marked(2, false, 100));
  EXPECT_FALSE(queue.SplitHead(5000)) << "it fits";
  // The head is 4040 bytes, 40 of them headers. Each 1500-byte piece carries 1460 of payload, so
  // 4000 splits into 1460, 1460 and 1080, giving packets of 1500, 1500 and 1120, followed by the
  // untouched 140-byte second packet.
  EXPECT_TRUE(queue.SplitHead(1500));
  std::vector<int32_t> sizes;
  while (auto head = queue.PopHead())
    sizes.push_back(head->Size);
  EXPECT_EQ(sizes, (std::vector<int32_t>{1500, 1500, 1120, 140}));
}

TEST(ProcessQueue, CopiesOfSegmentsWhoseBytesAreStillHeldAreDropped) {
  using namespace qvtest;
  const auto segment = [](uint32_t Seq, size_t Payload, uint64_t Hash) {
    TBytes tcp = Tcp(1000, 2000, TBytes(Payload, 'x'));
    // The sequence number sits big-endian in bytes 4 to 7 of the TCP header.
    tcp[4] = static_cast<uint8_t>(Seq >> 24), tcp[5] = static_cast<uint8_t>(Seq >> 16);
    tcp[6] = static_cast<uint8_t>(Seq >> 8), tcp[7] = static_cast<uint8_t>(Seq);
    const TBytes packet = IPv4("192.0.2.1", "198.51.100.2", ProtoTcp, tcp);
    return TDataBuffer::Create({}, packet.data(), static_cast<int32_t>(packet.size()), Hash, 0);
  };
  TProcessQueue queue;
  queue.Arrivals().push_back(segment(0xFFFFFC00u, 3000, 1)); // a joined segment across the wrap
  queue.Arrivals().push_back(segment(0xFFFFFC00u + 3000, 1000, 1));
  queue.SortArrivals();
  struct TCase {
    const char* Name;
    uint32_t Seq;
    size_t Payload;
    uint64_t Hash;
    bool Kept;
  };
  // 0xFFFFFC00 is 1024 short of the wrap, so the first held segment runs past zero and ends at
  // 1976, and the second covers the next 1000 bytes. Copies lying inside one held segment with the
  // same Hash are dropped; a range straddling both held segments, a different Hash, or bytes past
  // both are kept.
  const TCase cases[] = {
      {"the first bytes again", 0xFFFFFC00u, 1448, 1, false},
      {"bytes inside, past the wrap", 0xFFFFFC00u + 1448, 1448, 1, false},
      {"the second segment again", 0xFFFFFC00u + 3000, 1000, 1, false},
      {"bytes of two held segments", 0xFFFFFC00u + 2500, 1000, 1, true},
      {"another connection", 0xFFFFFC00u, 1448, 2, true},
      {"new bytes", 0xFFFFFC00u + 4000, 100, 1, true},
  };
  // Kept cases stay in the queue, so each check compares against the size just before it.
  for (const TCase& Case : cases) {
    const size_t before = queue.Size();
    queue.Arrivals().push_back(segment(Case.Seq, Case.Payload, Case.Hash));
    queue.SortArrivals();
    EXPECT_EQ(queue.Size(), before + (Case.Kept ? 1 : 0)) << Case.Name;
  }
}
