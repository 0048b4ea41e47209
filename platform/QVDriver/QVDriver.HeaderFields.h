#pragma once

// Header fields in network byte order, TCP's flag bits and the Internet checksum, for code that
// rewrites packets: the library's re-sent segments and the service's cut ones.
// Header-only, so the service needs nothing of the library but its interface.

#include <cstdint>

namespace qvpacket {

// Bits of the TCP header's flags byte (offset 13).
constexpr uint8_t TcpFin = 0x01;
constexpr uint8_t TcpSyn = 0x02;
constexpr uint8_t TcpRst = 0x04;
constexpr uint8_t TcpPsh = 0x08;
constexpr uint8_t TcpAck = 0x10;
constexpr uint8_t TcpUrg = 0x20;
constexpr uint8_t TcpCwr = 0x80;

inline uint16_t Read16(const uint8_t* At) { return static_cast<uint16_t>(At[0] << 8 | At[1]); }
inline uint32_t Read32(const uint8_t* At) { return static_cast<uint32_t>(Read16(At)) << 16 | Read16(At + 2); }
inline void Write16(uint8_t* At, uint16_t Value) {
  At[0] = static_cast<uint8_t>(Value >> 8);
  At[1] = static_cast<uint8_t>(Value);
}
inline void Write32(uint8_t* At, uint32_t Value) {
  Write16(At, static_cast<uint16_t>(Value >> 16));
  Write16(At + 2, static_cast<uint16_t>(Value));
}

// The ones'-complement sum of big-endian 16-bit words (an odd last byte padded).
inline uint64_t Sum(const uint8_t* Data, uint32_t Length, uint64_t Start = 0) {
  uint64_t sum = Start;
  uint32_t index = 0;
  for (; index + 1 < Length; index += 2)
    sum += Read16(Data + index);
  if (index < Length) sum += static_cast<uint64_t>(Data[index]) << 8;
  return sum;
}

// The checksum of a sum: folded to 16 bits and complemented.
inline uint16_t Fold(uint64_t Sum) {
  while (Sum >> 16)
    Sum = (Sum & 0xffff) + (Sum >> 16);
  return static_cast<uint16_t>(~Sum);
}

} // namespace qvpacket
