/*
 * Parses one IPv4 or IPv6 packet from a bounded buffer into pointers to its IP header, its
 * transport header, its payload and the next packet of a batch. ParsePacket first checks the IP
 * length field against the bytes available, then walks IPv6 extension headers with
 * SkipIPv6Extensions, and accepts a TCP, UDP, ICMP or ICMPv6 header only when it fits inside this
 * packet. PortsOf reads the ports from that result. The exported WinDivertHelperParsePacket copies
 * each result field to whichever out-pointers the caller passed and reports a failed parse through
 * Fail.
 */
#include "QVDriver.Packet.h"

#include <arpa/inet.h>

#include "QVDriver.Errors.h"

namespace QVDriver {

namespace {

constexpr uint8_t ProtoHopByHop = 0;
constexpr uint8_t ProtoICMP = 1;
constexpr uint8_t ProtoTCP = 6;
constexpr uint8_t ProtoUDP = 17;
constexpr uint8_t ProtoRouting = 43;
constexpr uint8_t ProtoFragment = 44;
constexpr uint8_t ProtoAuthentication = 51;
constexpr uint8_t ProtoICMPv6 = 58;
constexpr uint8_t ProtoDestinationOptions = 60;

// The IPv4 fragment offset is the low 13 bits of the flags-and-offset field; a nonzero offset
// marks a non-first fragment, which carries no transport header.
constexpr uint16_t IPv4FragmentOffsetMask = 0x1FFF;
// In the IPv6 fragment header the offset is the top 13 bits of the 16-bit field; the low 3 bits
// hold other flags and are masked off.
constexpr uint16_t IPv6FragmentOffsetMask = 0xFFF8;

uint16_t ReadBigEndian16(const uint8_t* Bytes) { return static_cast<uint16_t>((Bytes[0] << 8) | Bytes[1]); }

// Walks the IPv6 extension headers in [Position, End). Leaves Position at the
// transport header and returns its protocol; returns false (no transport header)
// for a non-first fragment or an extension header cut short.
bool SkipIPv6Extensions(const uint8_t*& Position, const uint8_t* End, uint8_t& Protocol) {
  // Each pass consumes one extension header; the walk ends at the first protocol not listed in the
  // switch.
  for (;;) {
    size_t Length;
    switch (Protocol) {
    case ProtoHopByHop:
    case ProtoRouting:
    case ProtoDestinationOptions:
      if (End - Position < 8) return false;
      // These headers give their length in 8-byte units, not counting the first 8: a length byte
      // of 2 means (2 + 1) * 8 = 24 bytes.
      Length = (size_t{Position[1]} + 1) * 8;
      break;
    case ProtoAuthentication:
      if (End - Position < 8) return false;
      // The authentication header counts 4-byte units minus 2: a length byte of 4 means (4 + 2) *
      // 4 = 24 bytes.
      Length = (size_t{Position[1]} + 2) * 4;
      break;
    case ProtoFragment:
      if (End - Position < 8) return false;
      Length = 8;
      // For a non-first fragment, Protocol and Position still move past the fragment header, so
      // the caller sees the fragmented protocol even though false is returned.
      if ((ReadBigEndian16(Position + 2) & IPv6FragmentOffsetMask) != 0) {
        Protocol = Position[0];
        Position += Length;
        return false;
      }
      break;
    default:
      return true;
    }
    // The 8-byte check above only guarantees that the length byte can be read; the whole header
    // must also fit before Position moves.
    if (static_cast<size_t>(End - Position) < Length) return false;
    Protocol = Position[0];
    Position += Length;
  }
}

} // namespace

bool ParsePacket(const uint8_t* Packet, uint32_t Available, TParsedPacket& Result) {
  Result = TParsedPacket{};
  // Result is cleared first, so every failing return below leaves all pointers null and all
  // lengths zero.
  if (Packet == nullptr || Available == 0) return false;

  const uint8_t* Transport;
  uint32_t Length;
  bool HasTransport = true;
  uint8_t Protocol;
  // The IP version is the top 4 bits of the first byte.
  switch (Packet[0] >> 4) {
  case 4: {
    if (Available < sizeof(WINDIVERT_IPHDR)) return false;
    const auto* Header = reinterpret_cast<const WINDIVERT_IPHDR*>(Packet);
    // The header length field counts 32-bit words: 5 gives 20 bytes.
    const uint32_t HeaderLength = Header->HdrLength() * 4u;
    Length = ntohs(Header->Length);
    // These checks keep the header inside the packet and the packet inside the buffer. Example:
    // Available 100, total length 60, header length 20: transport starts at offset 20 and the next
    // packet at offset 60 with 40 bytes.
    if (HeaderLength < sizeof(WINDIVERT_IPHDR) || Length < HeaderLength || Length > Available) return false;
    Result.IPv4 = Header;
    Protocol = Header->Protocol;
    Transport = Packet + HeaderLength;
    HasTransport = (ntohs(Header->FragOff0) & IPv4FragmentOffsetMask) == 0;
    break;
  }
  case 6: {
    if (Available < sizeof(WINDIVERT_IPV6HDR)) return false;
    const auto* Header = reinterpret_cast<const WINDIVERT_IPV6HDR*>(Packet);
    // The IPv6 payload length excludes the fixed header, so the fixed header size is added to get
    // the whole packet.
    Length = sizeof(WINDIVERT_IPV6HDR) + uint32_t{ntohs(Header->Length)};
    if (Length > Available) return false;
    Result.IPv6 = Header;
    Protocol = Header->NextHdr;
    Transport = Packet + sizeof(WINDIVERT_IPV6HDR);
    // The extension walk is bounded by this packet's end, not by the end of the buffer.
    HasTransport = SkipIPv6Extensions(Transport, Packet + Length, Protocol);
    break;
  }
  default:
    return false;
  }

  // End comes from the length field; any bytes after it belong to the next packet of the batch.
  const uint8_t* const End = Packet + Length;
  Result.Protocol = Protocol;
  Result.Length = Length;
  const uint8_t* Payload = Transport;
  if (HasTransport) {
    const size_t Left = static_cast<size_t>(End - Transport);
    if (Protocol == ProtoTCP && Left >= sizeof(WINDIVERT_TCPHDR)) {
      const auto* Tcp = reinterpret_cast<const WINDIVERT_TCPHDR*>(Transport);
      const size_t TcpLength = Tcp->HdrLength() * 4u;
      // A TCP data offset below the minimum or past the packet leaves TCP null and the payload
      // starting at the transport header.
      if (TcpLength >= sizeof(WINDIVERT_TCPHDR) && TcpLength <= Left) {
        Result.TCP = Tcp;
        Payload = Transport + TcpLength;
      }
    } else if (Protocol == ProtoUDP && Left >= sizeof(WINDIVERT_UDPHDR)) {
      Result.UDP = reinterpret_cast<const WINDIVERT_UDPHDR*>(Transport);
      Payload = Transport + sizeof(WINDIVERT_UDPHDR);
    } else if (Protocol == ProtoICMP && Result.IPv4 != nullptr && Left >= sizeof(WINDIVERT_ICMPHDR)) {
      Result.ICMP = reinterpret_cast<const WINDIVERT_ICMPHDR*>(Transport);
      Payload = Transport + sizeof(WINDIVERT_ICMPHDR);
    } else if (Protocol == ProtoICMPv6 && Result.IPv6 != nullptr && Left >= sizeof(WINDIVERT_ICMPV6HDR)) {
      Result.ICMPv6 = reinterpret_cast<const WINDIVERT_ICMPV6HDR*>(Transport);
      Payload = Transport + sizeof(WINDIVERT_ICMPV6HDR);
    }
  }
  // With no recognised transport header, the payload is everything after the IP headers, the
  // unrecognised header included.
  Result.DataLength = static_cast<uint32_t>(End - Payload);
  Result.Data = Result.DataLength != 0 ? Payload : nullptr;
  // Length never exceeds Available after the checks above, so this subtraction cannot wrap.
  Result.NextLength = Available - Length;
  Result.Next = Result.NextLength != 0 ? End : nullptr;
  return true;
}

TPorts PortsOf(const TParsedPacket& Packet) {
  // The port fields are in network byte order; ntohs turns them into host order.
  if (Packet.TCP != nullptr) return {ntohs(Packet.TCP->SrcPort), ntohs(Packet.TCP->DstPort)};
  if (Packet.UDP != nullptr) return {ntohs(Packet.UDP->SrcPort), ntohs(Packet.UDP->DstPort)};
  return {};
}

} // namespace QVDriver

extern "C" QVDRIVER_API bool WinDivertHelperParsePacket(const void* Packet, uint32_t PacketLen, WINDIVERT_IPHDR** IpHdr,
                                                        WINDIVERT_IPV6HDR** Ipv6Hdr, uint8_t* Protocol,
                                                        WINDIVERT_ICMPHDR** IcmpHdr, WINDIVERT_ICMPV6HDR** Icmpv6Hdr,
                                                        WINDIVERT_TCPHDR** TcpHdr, WINDIVERT_UDPHDR** UdpHdr,
                                                        void** Data, uint32_t* DataLen, void** Next,
                                                        uint32_t* NextLen) {
  QVDriver::TParsedPacket Parsed;
  // The out-pointers are written even when parsing fails; Parsed was cleared, so they then receive
  // nulls and zeros.
  const bool Ok = QVDriver::ParsePacket(static_cast<const uint8_t*>(Packet), PacketLen, Parsed);
  // The published signature hands out writable pointers into the caller's own buffer.
  if (IpHdr != nullptr) *IpHdr = const_cast<WINDIVERT_IPHDR*>(Parsed.IPv4);
  if (Ipv6Hdr != nullptr) *Ipv6Hdr = const_cast<WINDIVERT_IPV6HDR*>(Parsed.IPv6);
  if (Protocol != nullptr) *Protocol = Parsed.Protocol;
  if (IcmpHdr != nullptr) *IcmpHdr = const_cast<WINDIVERT_ICMPHDR*>(Parsed.ICMP);
  if (Icmpv6Hdr != nullptr) *Icmpv6Hdr = const_cast<WINDIVERT_ICMPV6HDR*>(Parsed.ICMPv6);
  if (TcpHdr != nullptr) *TcpHdr = const_cast<WINDIVERT_TCPHDR*>(Parsed.TCP);
  if (UdpHdr != nullptr) *UdpHdr = const_cast<WINDIVERT_UDPHDR*>(Parsed.UDP);
  if (Data != nullptr) *Data = const_cast<uint8_t*>(Parsed.Data);
  if (DataLen != nullptr) *DataLen = Parsed.DataLength;
  if (Next != nullptr) *Next = const_cast<uint8_t*>(Parsed.Next);
  if (NextLen != nullptr) *NextLen = Parsed.NextLength;
  // The error is recorded only after every output has been written.
  if (!Ok) QVDriver::Fail(WINDIVERT_ERROR_INVALID_PARAMETER);
  return Ok;
}
