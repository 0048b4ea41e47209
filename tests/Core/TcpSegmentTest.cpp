/*
 * Tests the cutting of one large TCP segment into pieces of at most a given size, and the test for
 * a data-less acknowledgement. Each case builds an IPv4 or IPv6 TCP packet with a fixed sequence
 * number, identification and option pattern, wraps it in a data block whose address record is
 * filled in, and checks every piece's headers, checksums, flags and record field by field. Packets
 * that fit, carry control flags or cannot be parsed must come back as no pieces at all.
 */
#include "Core.TcpSegment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QVDriver.HeaderFields.h"
#include "QVDriver/Support/PacketBuilder.h"

namespace {

using namespace qvtest;
using namespace qvpacket;

constexpr uint8_t Fin = TcpFin, Syn = TcpSyn, Rst = TcpRst, Psh = TcpPsh, Ack = TcpAck, Urg = TcpUrg, Cwr = TcpCwr;

// A range whose checksum is right sums to all ones: its checksum over all is 0.
bool ChecksumHolds(const uint8_t* Data, size_t Length, uint64_t Start = 0) {
  // Start is added to the sum, so a caller can fold the TCP pseudo-header into the same check.
  return qvpacket::Fold(qvpacket::Sum(Data, static_cast<uint32_t>(Length), Start)) == 0;
}

struct TPacketCase {
  const char* Name;
  bool IPv6;
  size_t Payload;
  uint8_t Flags;
  uint8_t TcpWords = 5; // the TCP header's length in 32-bit words (options beyond 5)
};

// A TCP packet of the case: sequence number 0xFFFFF000 (the pieces' numbers wrap),
// IPv4 identification 0xFFFE, options filled with a pattern.
TBytes PacketOf(const TPacketCase& Case) {
  // The pattern shifts by one every 256 bytes, so a piece that is repeated, dropped or out of
  // order shows in the joined payload.
  TBytes payload(Case.Payload);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(i * 7 + i / 256);
  TBytes tcp = Tcp(40000, 443, payload, Case.TcpWords);
  // Sequence 0xFFFFF000 is 4096 below the wrap: with a step of 1460 the fourth piece's number
  // passes zero.
  tcp[4] = 0xFF, tcp[5] = 0xFF, tcp[6] = 0xF0, tcp[7] = 0x00;
  tcp[13] = Case.Flags;
  // Option bytes get distinct values from 0xA0 up, so a shifted or cut option shows in the options
  // comparison.
  for (size_t i = 20; i < size_t{Case.TcpWords} * 4; ++i)
    tcp[i] = static_cast<uint8_t>(0xA0 + i);
  if (Case.IPv6) return IPv6("2001:db8::1", "2001:db8::2", ProtoTcp, tcp);
  TBytes packet = IPv4("192.0.2.1", "198.51.100.2", ProtoTcp, tcp);
  // With identification 0xFFFE, the third IPv4 piece's identification wraps to 0.
  packet[4] = 0xFF, packet[5] = 0xFE;
  packet[6] = 0x40; // don't fragment
  return packet;
}

std::unique_ptr<TDataBuffer> BlockOf(const TBytes& Packet) {
  WINDIVERT_ADDRESS addr{};
  addr.SetLayer(WINDIVERT_LAYER_NETWORK);
  addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, true);
  addr.Network.IfIdx = 3;
  addr.Network.SubIfIdx = 1;
  addr.Timestamp = 12345;
  // The pieces must come out with these bytes cleared.
  std::memset(addr.Reserved3 + sizeof(WINDIVERT_DATA_NETWORK), 0x5A, 8); // the library's own marks
  // Hash 0xABCD and time 77 must reach every piece unchanged.
  return TDataBuffer::Create(addr, Packet.data(), static_cast<int32_t>(Packet.size()), 0xABCD, 77);
}

class SplitTcpSegmentTest : public ::testing::TestWithParam<TPacketCase> {};

TEST_P(SplitTcpSegmentTest, PiecesCarryThePayloadInOrderWithTheirOwnHeadersAndRightChecksums) {
  const TPacketCase& Case = GetParam();
  const TBytes packet = PacketOf(Case);
  const auto original = BlockOf(packet);
  constexpr int32_t MaxSize = 1500;
  const auto pieces = SplitTcpSegment(*original, MaxSize);
  const size_t ipLength = Case.IPv6 ? 40 : 20;
  const size_t headers = ipLength + size_t{Case.TcpWords} * 4;
  // Payload per piece: 1500 - 20 - 20 = 1460 for plain IPv4, and 1500 - 40 - 32 = 1428 for IPv6
  // with 8-word options.
  const size_t step = MaxSize - headers;
  // Ceiling division: 4000 bytes at 1460 gives 3 pieces, and 60000 at 1428 gives 43.
  ASSERT_EQ(pieces.size(), (Case.Payload + step - 1) / step);

  TBytes joined;
  for (size_t index = 0; index < pieces.size(); ++index) {
    SCOPED_TRACE("piece " + std::to_string(index));
    const TDataBuffer& piece = *pieces[index];
    const uint8_t* data = piece.Data;
    const size_t size = static_cast<size_t>(piece.Size);
    const bool last = index + 1 == pieces.size();
    EXPECT_LE(size, size_t{MaxSize});
    // Every piece but the last is full, and the last carries the rest: 4000 gives 1460, 1460,
    // 1080, and 2 * 1460 ends on a full piece.
    EXPECT_EQ(size, headers + std::min(step, Case.Payload - index * step));
    // The same headers but for the fields each piece has its own.
    EXPECT_EQ(0, std::memcmp(data + ipLength + 20, packet.data() + ipLength + 20, headers - ipLength - 20))
        << "options";
    EXPECT_EQ(0, std::memcmp(data + ipLength, packet.data() + ipLength, 4)) << "ports";
    if (Case.IPv6) {
      // IPv6 payload length leaves out the 40-byte fixed header; both addresses must be copied.
      EXPECT_EQ(Read16(data + 4), size - 40);
      EXPECT_EQ(0, std::memcmp(data + 8, packet.data() + 8, 32));
    } else {
      EXPECT_EQ(Read16(data + 2), size);
      // The cast keeps the count 16 bits wide, as the field is.
      EXPECT_EQ(Read16(data + 4), static_cast<uint16_t>(0xFFFE + index)) << "identification counts on";
      EXPECT_EQ(data[6], 0x40);
      EXPECT_TRUE(ChecksumHolds(data, 20)) << "IPv4 header checksum";
    }
    const uint8_t* tcp = data + ipLength;
    // Each piece starts where the one before ended, modulo 2^32.
    EXPECT_EQ(Read32(tcp + 4), static_cast<uint32_t>(0xFFFFF000u + index * step)) << "sequence number";
    uint8_t flags = Case.Flags;
    // FIN and PSH stay only on the last piece, and CWR only on the first.
    if (!last) flags &= static_cast<uint8_t>(~(Fin | Psh));
    if (index > 0) flags &= static_cast<uint8_t>(~Cwr);
    EXPECT_EQ(tcp[13], flags);
    const size_t tcpLength = size - ipLength;
    // Pseudo-header: both addresses, the protocol and the TCP length, added to the segment's own
    // sum.
    const uint64_t pseudo = Case.IPv6 ? qvpacket::Sum(data + 8, 32) : qvpacket::Sum(data + 12, 8);
    EXPECT_TRUE(ChecksumHolds(tcp, tcpLength, pseudo + ProtoTcp + tcpLength)) << "TCP checksum";
    joined.insert(joined.end(), data + headers, data + size);

    // A new record: the library sends these bytes instead of the packet it holds.
    EXPECT_TRUE(piece.Addr.Outbound());
    // The record's IPv6 flag was never set by BlockOf, so it stays false even for IPv6 pieces.
    EXPECT_EQ(piece.Addr.IPv6(), false) << "flags are kept, not set";
    EXPECT_EQ(piece.Addr.Network.IfIdx, 3u);
    EXPECT_EQ(piece.Addr.Network.SubIfIdx, 1u);
    EXPECT_EQ(piece.Addr.Timestamp, 12345);
    for (size_t i = sizeof(WINDIVERT_DATA_NETWORK); i < sizeof(piece.Addr.Reserved3); ++i)
      ASSERT_EQ(piece.Addr.Reserved3[i], 0) << "byte " << i << " of the record";
    EXPECT_EQ(piece.Hash, 0xABCDu);
    EXPECT_EQ(piece.Time, 77u);
  }
  // The pieces' payloads joined in order must give back the original payload exactly.
  EXPECT_EQ(joined, TBytes(packet.begin() + static_cast<ptrdiff_t>(headers), packet.end()));
}

INSTANTIATE_TEST_SUITE_P(Segments, SplitTcpSegmentTest,
                         ::testing::Values(TPacketCase{"IPv4PshAck", false, 4000, Psh | Ack},
                                           TPacketCase{"IPv4FinCwrWithOptions", false, 14480, Fin | Psh | Ack | Cwr, 8},
                                           TPacketCase{"IPv4FillsTheLastPiece", false, 2 * 1460, Ack},
                                           TPacketCase{"IPv6PshAck", true, 3000, Psh | Ack},
                                           TPacketCase{"IPv6FinWithOptions", true, 60000, Fin | Ack, 8}),
                         [](const ::testing::TestParamInfo<TPacketCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// An empty result means the block is left whole.
TEST(SplitTcpSegment, LeavesWholeWhatFitsOrCannotBeCut) {
  struct TCase {
    const char* Name;
    TBytes Packet;
    int32_t MaxSize;
  };
  TBytes fragment = PacketOf({"", false, 4000, Ack});
  // 0x20 sets more-fragments in place of don't-fragment.
  fragment[6] = 0x20; // more fragments follow
  TBytes wrongLength = PacketOf({"", false, 4000, Ack});
  // The total length now claims one byte more than the packet holds.
  wrongLength[3] = static_cast<uint8_t>(wrongLength[3] + 1);
  const TBytes udp = IPv4("192.0.2.1", "198.51.100.2", ProtoUdp, Udp(1, 2, TBytes(4000)));
  // Next header 0 puts an extension header before the TCP header.
  const TBytes extension = IPv6("2001:db8::1", "2001:db8::2", 0, Concat(Extension(ProtoTcp), Tcp(1, 2, TBytes(4000))));
  const TCase cases[] = {
      {"fits", PacketOf({"", false, 1460, Psh | Ack}), 1500},
      {"SYN", PacketOf({"", false, 4000, Syn}), 1500},
      {"RST", PacketOf({"", false, 4000, Rst | Ack}), 1500},
      {"URG", PacketOf({"", false, 4000, Urg | Ack}), 1500},
      {"IPv4 fragment", fragment, 1500},
      {"IP length disagrees", wrongLength, 1500},
      {"UDP", udp, 1500},
      {"IPv6 extension header", extension, 1500},
      {"no room for payload", PacketOf({"", false, 4000, Ack, 15}), 80},
  };
  for (const TCase& Case : cases) {
    const auto block = BlockOf(Case.Packet);
    EXPECT_TRUE(SplitTcpSegment(*block, Case.MaxSize).empty()) << Case.Name;
  }
}

TEST(IsPureAcknowledgement, OnlyADataLessTcpSegmentWithAckAndNoControlFlag) {
  struct TCase {
    const char* Name;
    TBytes Packet;
    bool Pure;
  };
  // Cut to 30 bytes, the packet is shorter than its 40 bytes of headers.
  const TBytes ack = PacketOf({"", false, 0, Ack});
  const TCase cases[] = {
      {"IPv4 ACK", PacketOf({"", false, 0, Ack}), true},
      {"IPv6 ACK with options", PacketOf({"", true, 0, Ack | Cwr, 8}), true},
      {"ACK with data", PacketOf({"", false, 1, Ack}), false},
      {"SYN ACK", PacketOf({"", false, 0, Syn | Ack}), false},
      {"FIN ACK", PacketOf({"", false, 0, Fin | Ack}), false},
      {"RST ACK", PacketOf({"", false, 0, Rst | Ack}), false},
      {"URG ACK", PacketOf({"", false, 0, Urg | Ack}), false},
      {"no ACK", PacketOf({"", false, 0, Psh}), false},
      {"UDP", IPv4("192.0.2.1", "198.51.100.2", ProtoUdp, Udp(1, 2)), false},
      {"IPv6 extension header", IPv6("2001:db8::1", "2001:db8::2", 0, Concat(Extension(ProtoTcp), Tcp(1, 2))), false},
      {"truncated", TBytes(ack.begin(), ack.begin() + 30), false},
  };
  for (const TCase& Case : cases)
    EXPECT_EQ(IsPureAcknowledgement(*BlockOf(Case.Packet)), Case.Pure) << Case.Name;
}

} // namespace
