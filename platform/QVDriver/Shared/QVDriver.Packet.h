#pragma once

// The packet parser behind WinDivertHelperParsePacket: bytes in, the positions of
// the headers and of the next packet out. It does no I/O and never reads outside
// the bytes it is given, whatever their length fields say.

#include <cstdint>

#include "QVDriver.h"

namespace QVDriver {

struct TParsedPacket {
  const WINDIVERT_IPHDR* IPv4 = nullptr;
  const WINDIVERT_IPV6HDR* IPv6 = nullptr;
  uint8_t Protocol = 0; // transport protocol; for IPv6 the one after the extension headers
  const WINDIVERT_ICMPHDR* ICMP = nullptr;
  const WINDIVERT_ICMPV6HDR* ICMPv6 = nullptr;
  const WINDIVERT_TCPHDR* TCP = nullptr;
  const WINDIVERT_UDPHDR* UDP = nullptr;
  const uint8_t* Data = nullptr; // transport payload (null when empty)
  uint32_t DataLength = 0;
  uint32_t Length = 0;           // this packet's length, as its IP header gives it
  const uint8_t* Next = nullptr; // the next packet of a batch (null after the last)
  uint32_t NextLength = 0;
};

// Parses the packet at Packet with Available bytes left in the buffer. False, with
// Result cleared, when no IPv4 or IPv6 header can be read: too few bytes for the
// header, another IP version, or a length field that points outside the buffer.
// A transport header that is cut short is left out (its pointer stays null) and the
// bytes after the IP headers count as payload.
bool ParsePacket(const uint8_t* Packet, uint32_t Available, TParsedPacket& Result);

// The ports of a parsed packet (TCP, else UDP, else 0), in host byte order.
struct TPorts {
  uint16_t Source = 0;
  uint16_t Destination = 0;
};
TPorts PortsOf(const TParsedPacket& Packet);

} // namespace QVDriver
