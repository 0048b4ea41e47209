/*
 * Checks TPacketSegmenter.ForEachSegment, which cuts one IP packet into packets no larger than an
 * MTU and passes each to a callback. The TCP cases rebuild the payload from the segments and check
 * each segment's length field, sequence number, flags and checksum. The UDP case shows that UDP
 * too large for the MTU is refused with no callback, while UDP that fits comes through with a
 * correct checksum.
 */
#include "Linux.Segmenter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "QVDriver/Support/PacketBuilder.h"

using namespace qvtest;

namespace {

uint16_t Read16(const uint8_t* At) { return static_cast<uint16_t>(At[0] << 8 | At[1]); }

// The ones'-complement sum over a transport segment and its pseudo-header: 0xffff when its checksum is right.
uint16_t TransportSum(const std::vector<uint8_t>& Packet) {
  bool ipv6 = (Packet[0] >> 4) == 6;
  size_t header = ipv6 ? 40 : static_cast<size_t>(Packet[0] & 0x0f) * 4;
  // The pseudo-header covers both addresses, the protocol and the transport length, then the
  // segment itself. An odd trailing byte counts as the high byte of a last word.
  uint64_t sum = 0;
  const uint8_t* addresses = Packet.data() + (ipv6 ? 8 : 12);
  for (size_t i = 0; i < (ipv6 ? 32u : 8u); i += 2)
    sum += Read16(addresses + i);
  sum += ipv6 ? Packet[6] : Packet[9];
  sum += Packet.size() - header;
  for (size_t i = header; i + 1 < Packet.size(); i += 2)
    sum += Read16(Packet.data() + i);
  if ((Packet.size() - header) % 2) sum += static_cast<uint64_t>(Packet.back()) << 8;
  // Carries are folded back in until the sum fits in 16 bits.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TBytes Pattern(size_t Size) {
  TBytes bytes(Size);
  for (size_t i = 0; i < Size; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

struct TCase {
  const char* Name;
  bool IPv6;
  size_t PayloadSize;
  uint32_t Mtu;
  size_t Segments;
};

class SegmenterTest : public ::testing::TestWithParam<TCase> {};

TEST_P(SegmenterTest, CutsTcpIntoSegmentsThatFitWithRightSequenceAndChecksums) {
  const TCase& c = GetParam();
  TBytes payload = Pattern(c.PayloadSize);
  TBytes tcp = Tcp(40000, 443, payload);
  tcp[4] = 0x10;  // sequence number 0x10000000
  tcp[13] = 0x19; // FIN, PSH, ACK
  TBytes packet = c.IPv6 ? IPv6("fd00::1", "fd00::2", ProtoTcp, tcp) : IPv4("10.1.1.1", "10.1.1.2", ProtoTcp, tcp);

  TPacketSegmenter segmenter;
  std::vector<std::vector<uint8_t>> segments;
  ASSERT_TRUE(
      segmenter.ForEachSegment(packet.data(), static_cast<uint32_t>(packet.size()), c.Mtu,
                               [&](const uint8_t* Data, uint32_t Size) { segments.emplace_back(Data, Data + Size); }));
  // With 20-byte IP and TCP headers, an IPv4 segment carries 1460 payload bytes. So 60000 bytes
  // needs 42 segments, and 2921 = 2 × 1460 + 1 needs 3. IPv6's 40-byte header leaves 1440, so
  // 30000 needs 21.
  ASSERT_EQ(segments.size(), c.Segments);
  TBytes joined;
  size_t ipHeader = c.IPv6 ? 40 : 20;
  for (size_t index = 0; index < segments.size(); ++index) {
    const auto& segment = segments[index];
    EXPECT_LE(segment.size(), c.Mtu);
    // IPv6's length field leaves out its 40-byte header; IPv4's total length includes it.
    EXPECT_EQ(c.IPv6 ? Read16(segment.data() + 4) + 40u : Read16(segment.data() + 2), segment.size());
    const uint8_t* header = segment.data() + ipHeader;
    uint32_t sequence = static_cast<uint32_t>(Read16(header + 4)) << 16 | Read16(header + 6);
    // Each sequence number moves on by the payload bytes of the segments before it.
    EXPECT_EQ(sequence, 0x10000000u + joined.size());
    bool last = index + 1 == segments.size();
    EXPECT_EQ(header[13], last ? 0x19 : 0x10) << "FIN and PSH only on the last segment";
    EXPECT_EQ(TransportSum(segment), 0xffff);
    // Skips the IP header and a 20-byte TCP header, keeping only payload.
    joined.insert(joined.end(), segment.begin() + static_cast<long>(ipHeader) + 20, segment.end());
  }
  EXPECT_EQ(joined, payload);
}

INSTANTIATE_TEST_SUITE_P(Packets, SegmenterTest,
                         ::testing::Values(TCase{"IPv4Large", false, 60000, 1500, 42},
                                           TCase{"IPv6Large", true, 30000, 1500, 21},
                                           TCase{"IPv4Fits", false, 1000, 1500, 1},
                                           TCase{"IPv4OddRest", false, 2921, 1500, 3}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SegmenterRulesTest, OversizedUdpIsRefusedAndFittingUdpGetsItsChecksum) {
  TPacketSegmenter segmenter;
  TBytes large = IPv4("10.1.1.1", "10.1.1.2", ProtoUdp, Udp(1, 2, Pattern(3000)));
  int emitted = 0;
  EXPECT_FALSE(segmenter.ForEachSegment(large.data(), static_cast<uint32_t>(large.size()), 1500,
                                        [&](const uint8_t*, uint32_t) { ++emitted; }));
  EXPECT_EQ(emitted, 0);
  // A 301-byte payload is odd, which exercises TransportSum's padded last byte.
  TBytes small = IPv4("10.1.1.1", "10.1.1.2", ProtoUdp, Udp(1, 2, Pattern(301)));
  std::vector<uint8_t> sent;
  EXPECT_TRUE(segmenter.ForEachSegment(small.data(), static_cast<uint32_t>(small.size()), 1500,
                                       [&](const uint8_t* Data, uint32_t Size) { sent.assign(Data, Data + Size); }));
  EXPECT_EQ(TransportSum(sent), 0xffff);
}

} // namespace
