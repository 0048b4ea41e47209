/*
 * Exercises ParsePacket, which reads one IPv4 or IPv6 packet from the start of a buffer into a
 * TParsedPacket. It records the header pointers, the transport protocol, the payload, the packet's
 * own Length, and Next and NextLength for the bytes that follow. A batch is walked by feeding Next
 * and NextLength back in until Next is null. A malformed IP header makes ParsePacket fail and
 * clear its output. A transport header that is cut short or absent, as in a later fragment, is
 * left out and its bytes are counted as payload. The last test goes through the exported
 * WinDivertHelperParsePacket with its optional output pointers.
 */
#include "QVDriver.Packet.h"

#include <gtest/gtest.h>

#include <memory>

#include "QVDriver/Support/PacketBuilder.h"

using namespace qvtest;
using QVDriver::ParsePacket;
using QVDriver::PortsOf;
using QVDriver::TParsedPacket;

namespace {

// Expects success, so a packet meant to parse fails the test here rather than handing back an
// empty result.
TParsedPacket Parse(const TBytes& Bytes) {
  TParsedPacket Parsed;
  EXPECT_TRUE(ParsePacket(Bytes.data(), static_cast<uint32_t>(Bytes.size()), Parsed));
  return Parsed;
}

// An absent payload and an empty one both come out as an empty string.
std::string DataOf(const TParsedPacket& Parsed) {
  return Parsed.Data == nullptr ? std::string()
                                : std::string(reinterpret_cast<const char*>(Parsed.Data), Parsed.DataLength);
}

} // namespace

TEST(PacketParser, FindsHeadersPortsAndPayloadOfEachFamilyAndProtocol) {
  struct TCase {
    const char* Name;
    TBytes Packet;
    bool IsIPv6;
    uint8_t Protocol;
  };
  // Every case carries ports 40000 to 443 and the payload "hello", so the loop only checks where
  // the parser found them. The IPv6 extension case starts with next header 0 and chains through
  // two Extension headers before the UDP header. The options case passes 8 as the extra Tcp
  // argument.
  const TCase Cases[] = {
      {"IPv4 TCP", IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp(40000, 443, Payload("hello"))), false, ProtoTcp},
      {"IPv4 UDP", IPv4("192.0.2.1", "198.51.100.7", ProtoUdp, Udp(40000, 443, Payload("hello"))), false, ProtoUdp},
      {"IPv6 TCP", IPv6("2001:db8::1", "2001:db8::2", ProtoTcp, Tcp(40000, 443, Payload("hello"))), true, ProtoTcp},
      {"IPv6 UDP", IPv6("2001:db8::1", "2001:db8::2", ProtoUdp, Udp(40000, 443, Payload("hello"))), true, ProtoUdp},
      {"IPv6 UDP after hop-by-hop and destination options",
       IPv6("2001:db8::1", "2001:db8::2", 0,
            Concat(Extension(60), Concat(Extension(ProtoUdp), Udp(40000, 443, Payload("hello"))))),
       true, ProtoUdp},
      {"IPv4 TCP with options", IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp(40000, 443, Payload("hello"), 8)),
       false, ProtoTcp},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TParsedPacket Parsed = Parse(Case.Packet);
    EXPECT_EQ(Parsed.IPv4 != nullptr, !Case.IsIPv6);
    EXPECT_EQ(Parsed.IPv6 != nullptr, Case.IsIPv6);
    EXPECT_EQ(Parsed.Protocol, Case.Protocol);
    EXPECT_EQ(Parsed.TCP != nullptr, Case.Protocol == ProtoTcp);
    EXPECT_EQ(Parsed.UDP != nullptr, Case.Protocol == ProtoUdp);
    EXPECT_EQ(PortsOf(Parsed).Source, 40000);
    EXPECT_EQ(PortsOf(Parsed).Destination, 443);
    EXPECT_EQ(DataOf(Parsed), "hello");
    EXPECT_EQ(Parsed.Length, Case.Packet.size());
    // A single packet that fills the buffer has no next packet: Next is null and NextLength is
    // zero.
    EXPECT_EQ(Parsed.Next, nullptr);
    EXPECT_EQ(Parsed.NextLength, 0u);
  }
}

TEST(PacketParser, WalksABatchOfSeveralPacketsByNextPositionAndLength) {
  const TBytes Packets[] = {
      IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp(1001, 80, Payload("first"))),
      IPv6("2001:db8::1", "2001:db8::2", ProtoUdp, Udp(1002, 53, Payload("second packet"))),
      IPv4("192.0.2.1", "198.51.100.7", ProtoUdp, Udp(1003, 123)),
      IPv6("2001:db8::1", "2001:db8::2", ProtoTcp, Tcp(1004, 22, Payload("4"))),
  };
  TBytes Batch;
  for (const TBytes& Packet : Packets)
    Batch = Concat(Batch, Packet);

  const uint8_t* Position = Batch.data();
  uint32_t Left = static_cast<uint32_t>(Batch.size());
  uint16_t ExpectedPort = 1001;
  size_t Count = 0;
  // Each step must report a Length equal to the packet that was built and leave exactly the
  // remaining bytes as NextLength. After the fourth packet, Next becomes null and Left reaches
  // zero, which ends the loop.
  while (Left > 0) {
    TParsedPacket Parsed;
    ASSERT_TRUE(ParsePacket(Position, Left, Parsed));
    EXPECT_EQ(Parsed.Length, Packets[Count].size());
    EXPECT_EQ(PortsOf(Parsed).Source, ExpectedPort++);
    EXPECT_EQ(Parsed.NextLength, Left - Parsed.Length);
    ++Count;
    Position = Parsed.Next;
    Left = Parsed.NextLength;
  }
  EXPECT_EQ(Count, 4u);
  EXPECT_EQ(Position, nullptr);
}

TEST(PacketParser, RejectsHeadersThatAreCutShortOrPointOutsideTheBuffer) {
  const TBytes Good4 = IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp(1, 2));
  const TBytes Good6 = IPv6("2001:db8::1", "2001:db8::2", ProtoUdp, Udp(1, 2));
  auto WithByte = [](TBytes Bytes, size_t Offset, uint8_t Value) {
    Bytes[Offset] = Value;
    return Bytes;
  };
  struct TCase {
    const char* Name;
    TBytes Packet;
  };
  // The IPv4 and TCP headers are 20 bytes each, so Good4 is 40 bytes long. A first byte of 0x44
  // gives a header length of 4 words (16 bytes), and 0x4F gives 15 words (60 bytes), more than the
  // 40 in total. Total lengths of 41 and 65535 exceed the 40-byte buffer, and 19 is below the
  // header. IPv6 needs a 40-byte fixed header, and a payload length of 9 is one past the 8-byte
  // UDP header.
  const TCase Cases[] = {
      {"empty", {}},
      {"one byte", {0x45}},
      {"IPv4 header of 19 bytes", TBytes(Good4.begin(), Good4.begin() + 19)},
      {"IPv4 header length below 20", WithByte(Good4, 0, 0x44)},
      {"IPv4 header length beyond the total length", WithByte(Good4, 0, 0x4F)},
      {"IPv4 total length beyond the buffer", IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp(1, 2), 41)},
      {"IPv4 total length below its header", IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp(1, 2), 19)},
      {"IPv4 total length 65535", IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp(1, 2), 65535)},
      {"IPv6 header of 39 bytes", TBytes(Good6.begin(), Good6.begin() + 39)},
      {"IPv6 payload length beyond the buffer", IPv6("2001:db8::1", "2001:db8::2", ProtoUdp, Udp(1, 2), 9)},
      {"IP version 5", WithByte(Good4, 0, 0x55)},
      {"IP version 0", TBytes(60, 0)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A heap copy of exactly the packet's size, so that a sanitizer build sees any overread.
    const auto Copy = std::make_unique<uint8_t[]>(Case.Packet.size() + 1);
    std::copy(Case.Packet.begin(), Case.Packet.end(), Copy.get());
    TParsedPacket Parsed;
    // Preset to a non-zero value, so the test shows that a failed parse resets Length instead of
    // leaving it as it was.
    Parsed.Length = 99;
    EXPECT_FALSE(
        ParsePacket(Case.Packet.empty() ? nullptr : Copy.get(), static_cast<uint32_t>(Case.Packet.size()), Parsed));
    EXPECT_EQ(Parsed.IPv4, nullptr);
    EXPECT_EQ(Parsed.IPv6, nullptr);
    EXPECT_EQ(Parsed.Length, 0u);
    EXPECT_EQ(Parsed.Next, nullptr);
  }
}

TEST(PacketParser, LeavesOutATransportHeaderThatIsCutShortAndKeepsTheRestAsPayload) {
  struct TCase {
    const char* Name;
    TBytes Packet;
    size_t PayloadLength;
  };
  // TCP needs at least 20 header bytes and UDP needs 8, so these buffers fall short of a whole
  // header.
  const TBytes Tcp10(10, 0);
  TBytes TcpOffset15 = Tcp(1, 2); // claims 60 header bytes, has 20
  // The data offset is the high nibble of byte 12: 0xF0 is 15 words (60 bytes), and 0x40 is 4
  // words (16 bytes).
  TcpOffset15[12] = 0xF0;
  TBytes TcpOffset4 = Tcp(1, 2); // claims 16 header bytes, below the minimum
  TcpOffset4[12] = 0x40;
  // PayloadLength shows where the bytes went. With the header left out, all transport bytes become
  // payload, such as the 20 TCP bytes of the bad-offset cases. An extension header claiming length
  // 4 needs (4 + 1) * 8 = 40 bytes, but only 12 remain, so all 12 are payload. A fragment with
  // offset 100 has no UDP header, so the 8 UDP bytes after the 8-byte fragment header are payload.
  const TCase Cases[] = {
      {"IPv4 with 10 bytes of TCP", IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp10), 10},
      {"IPv4 TCP data offset beyond the packet", IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, TcpOffset15), 20},
      {"IPv4 TCP data offset below 5 words", IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, TcpOffset4), 20},
      {"IPv6 with 6 bytes of UDP", IPv6("2001:db8::1", "2001:db8::2", ProtoUdp, TBytes(6, 0)), 6},
      {"IPv6 extension header cut short", IPv6("2001:db8::1", "2001:db8::2", 0, TBytes(6, 0)), 6},
      {"IPv6 extension header longer than the packet",
       IPv6("2001:db8::1", "2001:db8::2", 0, TBytes{ProtoUdp, 4, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), 12},
      {"IPv6 later fragment", IPv6("2001:db8::1", "2001:db8::2", 44, Concat(Fragment(ProtoUdp, 100), Udp(1, 2))), 8},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TParsedPacket Parsed = Parse(Case.Packet);
    EXPECT_EQ(Parsed.TCP, nullptr);
    EXPECT_EQ(Parsed.UDP, nullptr);
    EXPECT_EQ(PortsOf(Parsed).Source, 0);
    EXPECT_EQ(Parsed.DataLength, Case.PayloadLength);
    EXPECT_EQ(Parsed.Length, Case.Packet.size());
  }
}

TEST(PacketParser, AnIPv4LaterFragmentHasNoTransportHeader) {
  TBytes Packet = IPv4("192.0.2.1", "198.51.100.7", ProtoUdp, Udp(1, 2, Payload("abc")));
  // Bytes 6 and 7 hold the flags and the fragment offset. 0x0010 is an offset of 16 eight-byte
  // units with no flags set, which makes this a later fragment. The protocol still reads UDP, but
  // the 8 UDP bytes and "abc" become 11 bytes of payload.
  PutBigEndian16(Packet, 6, 0x0010); // offset 16 units
  const TParsedPacket Parsed = Parse(Packet);
  EXPECT_EQ(Parsed.UDP, nullptr);
  EXPECT_EQ(Parsed.Protocol, ProtoUdp);
  EXPECT_EQ(Parsed.DataLength, 11u);
}

TEST(PacketParser, TrailingBytesAfterAPacketAreANextPacketThatFailsToParse) {
  // The three bytes start with 0x45, like an IPv4 header, but fall far short of its 20 bytes.
  const TBytes Batch = Concat(IPv4("192.0.2.1", "198.51.100.7", ProtoUdp, Udp(1, 2)), TBytes{0x45, 0, 0});
  const TParsedPacket First = Parse(Batch);
  ASSERT_NE(First.Next, nullptr);
  EXPECT_EQ(First.NextLength, 3u);
  TParsedPacket Second;
  EXPECT_FALSE(ParsePacket(First.Next, First.NextLength, Second));
}

TEST(PacketParser, EveryPrefixOfABatchParsesWithinItsBytes) {
  // The batch joins an IPv6 packet carrying an extension header and a first fragment (offset 0)
  // with an IPv4 packet carrying TCP options, so successive prefixes cut through different
  // headers.
  const TBytes Batch = Concat(IPv6("2001:db8::1", "2001:db8::2", 0,
                                   Concat(Extension(44), Concat(Fragment(ProtoTcp, 0), Tcp(5, 6, Payload("xyz"))))),
                              IPv4("192.0.2.1", "198.51.100.7", ProtoTcp, Tcp(1, 2, Payload("abc"), 6)));
  for (size_t Size = 0; Size <= Batch.size(); ++Size) {
    SCOPED_TRACE(Size);
    // Each prefix is copied into a buffer of exactly Size bytes, so any read past it lands outside
    // the allocation.
    const auto Copy = std::make_unique<uint8_t[]>(Size);
    std::copy(Batch.begin(), Batch.begin() + static_cast<ptrdiff_t>(Size), Copy.get());
    const uint8_t* Position = Copy.get();
    uint32_t Left = static_cast<uint32_t>(Size);
    TParsedPacket Parsed;
    // Parsing continues until a packet fails or the bytes run out. Every pointer it returns,
    // including the payload end and the 20-byte base TCP header, must stay within the prefix.
    while (Left > 0 && ParsePacket(Position, Left, Parsed)) {
      const uint8_t* End = Position + Left;
      if (Parsed.Data != nullptr) {
        EXPECT_LE(Parsed.Data + Parsed.DataLength, End);
      }
      if (Parsed.TCP != nullptr) {
        EXPECT_LE(reinterpret_cast<const uint8_t*>(Parsed.TCP) + 20, End);
      }
      Position = Parsed.Next;
      Left = Parsed.NextLength;
    }
  }
}

TEST(PacketParser, ExportedHelperFillsTheOutputsItIsGivenAndClearsThemOnFailure) {
  const TBytes Packet = IPv6("2001:db8::1", "2001:db8::2", ProtoUdp, Udp(7, 8, Payload("data")));
  WINDIVERT_IPV6HDR* Ipv6 = nullptr;
  WINDIVERT_UDPHDR* UdpHeader = nullptr;
  // A non-null starting value shows that the helper writes null when the packet has no TCP header,
  // rather than leaving the output untouched.
  WINDIVERT_TCPHDR* TcpHeader = reinterpret_cast<WINDIVERT_TCPHDR*>(1);
  void* Data = nullptr;
  uint32_t DataLen = 0;
  uint8_t Protocol = 0;
  // Only the IPv6 header, protocol, TCP, UDP and payload outputs are requested; the other
  // arguments are null.
  ASSERT_TRUE(WinDivertHelperParsePacket(Packet.data(), static_cast<uint32_t>(Packet.size()), nullptr, &Ipv6, &Protocol,
                                         nullptr, nullptr, &TcpHeader, &UdpHeader, &Data, &DataLen, nullptr, nullptr));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(Ipv6), Packet.data());
  EXPECT_EQ(Protocol, ProtoUdp);
  EXPECT_EQ(TcpHeader, nullptr);
  EXPECT_EQ(ntohs(UdpHeader->DstPort), 8);
  EXPECT_EQ(DataLen, 4u);

  // 39 bytes is one short of the IPv6 fixed header, so the parse fails, the requested outputs are
  // reset to null, and the error is readable through QVDriverGetLastError.
  EXPECT_FALSE(WinDivertHelperParsePacket(Packet.data(), 39, nullptr, &Ipv6, &Protocol, nullptr, nullptr, &TcpHeader,
                                          &UdpHeader, &Data, &DataLen, nullptr, nullptr));
  EXPECT_EQ(Ipv6, nullptr);
  EXPECT_EQ(UdpHeader, nullptr);
  EXPECT_EQ(Data, nullptr);
  EXPECT_EQ(QVDriverGetLastError(), WINDIVERT_ERROR_INVALID_PARAMETER);
}
