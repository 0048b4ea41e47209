#pragma once

// Hand-made IPv4 and IPv6 packets for the tests of the packet-diversion library.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvtest {

using TBytes = std::vector<uint8_t>;

inline void PutBigEndian16(TBytes& Bytes, size_t Offset, uint16_t Value) {
  Bytes[Offset] = static_cast<uint8_t>(Value >> 8);
  Bytes[Offset + 1] = static_cast<uint8_t>(Value);
}

inline TBytes Concat(const TBytes& A, const TBytes& B) {
  TBytes Result(A.size() + B.size());
  if (!A.empty()) std::memcpy(Result.data(), A.data(), A.size());
  if (!B.empty()) std::memcpy(Result.data() + A.size(), B.data(), B.size());
  return Result;
}

inline TBytes Payload(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

// A TCP header (DataOffsetWords 32-bit words long, options zero) followed by Data.
inline TBytes Tcp(uint16_t SourcePort, uint16_t DestinationPort, const TBytes& Data = {}, uint8_t DataOffsetWords = 5) {
  TBytes Header(size_t{DataOffsetWords} * 4 < 20 ? 20 : size_t{DataOffsetWords} * 4, 0);
  PutBigEndian16(Header, 0, SourcePort);
  PutBigEndian16(Header, 2, DestinationPort);
  Header[12] = static_cast<uint8_t>(DataOffsetWords << 4);
  Header[13] = 0x18; // PSH ACK
  return Concat(Header, Data);
}

inline TBytes Udp(uint16_t SourcePort, uint16_t DestinationPort, const TBytes& Data = {}) {
  TBytes Header(8, 0);
  PutBigEndian16(Header, 0, SourcePort);
  PutBigEndian16(Header, 2, DestinationPort);
  PutBigEndian16(Header, 4, static_cast<uint16_t>(8 + Data.size()));
  return Concat(Header, Data);
}

inline void PutAddress(TBytes& Bytes, size_t Offset, int Family, const std::string& Text) {
  uint8_t Address[16];
  if (inet_pton(Family, Text.c_str(), Address) != 1) throw std::invalid_argument("bad test address " + Text);
  std::memcpy(Bytes.data() + Offset, Address, Family == AF_INET ? 4 : 16);
}

// An IPv4 packet around Transport; the total length is right unless given.
inline TBytes IPv4(const std::string& Source, const std::string& Destination, uint8_t Protocol, const TBytes& Transport,
                   int TotalLength = -1) {
  TBytes Header(20, 0);
  Header[0] = 0x45;
  PutBigEndian16(Header, 2,
                 static_cast<uint16_t>(TotalLength >= 0 ? TotalLength : 20 + static_cast<int>(Transport.size())));
  Header[8] = 64;
  Header[9] = Protocol;
  PutAddress(Header, 12, AF_INET, Source);
  PutAddress(Header, 16, AF_INET, Destination);
  return Concat(Header, Transport);
}

// An IPv6 packet whose fixed header's Next Header is NextHeader, around Rest
// (extension headers and transport); the payload length is right unless given.
inline TBytes IPv6(const std::string& Source, const std::string& Destination, uint8_t NextHeader, const TBytes& Rest,
                   int PayloadLength = -1) {
  TBytes Header(40, 0);
  Header[0] = 0x60;
  PutBigEndian16(Header, 4, static_cast<uint16_t>(PayloadLength >= 0 ? PayloadLength : static_cast<int>(Rest.size())));
  Header[6] = NextHeader;
  Header[7] = 64;
  PutAddress(Header, 8, AF_INET6, Source);
  PutAddress(Header, 24, AF_INET6, Destination);
  return Concat(Header, Rest);
}

// An IPv6 extension header of 8 bytes (hop-by-hop, routing or destination options).
inline TBytes Extension(uint8_t NextHeader) {
  TBytes Header(8, 0);
  Header[0] = NextHeader;
  return Header;
}

// An IPv6 fragment header with the offset in 8-byte units.
inline TBytes Fragment(uint8_t NextHeader, uint16_t Offset) {
  TBytes Header(8, 0);
  Header[0] = NextHeader;
  PutBigEndian16(Header, 2, static_cast<uint16_t>(Offset << 3));
  return Header;
}

constexpr uint8_t ProtoTcp = 6;
constexpr uint8_t ProtoUdp = 17;

} // namespace qvtest
