/*
 * Completes the IP and TCP/UDP checksums of packets and cuts an oversized TCP packet into segments
 * that fit an MTU. Prepare records the packet, its header length, the payload step and the segment
 * count. MakeSegment then writes one segment at a time into the shared FScratch, overwriting the
 * previous one. It adjusts length, IP id, sequence number and flags, and ends with
 * FinishChecksums.
 */
#include "Linux.Segmenter.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "QVDriver.HeaderFields.h"

namespace {

using namespace qvpacket;

struct THeaders {
  bool IPv6 = false;
  uint32_t IPLength = 0; // IP header (with IPv6 extension headers: not handled)
  uint8_t Protocol = 0;
};

// IPv4 takes its header length from the low nibble in 32-bit words (0x45 gives 20), and that
// length must fit in Length; IPv6 assumes the fixed 40-byte header.
bool ReadHeaders(const uint8_t* Packet, uint32_t Length, THeaders& Headers) {
  if (Length < 20) return false;
  uint8_t version = Packet[0] >> 4;
  if (version == 4) {
    Headers.IPLength = static_cast<uint32_t>(Packet[0] & 0x0f) * 4;
    Headers.Protocol = Packet[9];
    return Headers.IPLength >= 20 && Headers.IPLength <= Length;
  }
  if (version == 6 && Length >= 40) {
    Headers.IPv6 = true;
    Headers.IPLength = 40;
    Headers.Protocol = Packet[6];
    return true;
  }
  return false;
}

// The pseudo-header sum for a transport segment of Length bytes.
uint64_t PseudoSum(const uint8_t* Packet, const THeaders& Headers, uint32_t Length) {
  uint64_t sum = Headers.IPv6 ? Sum(Packet + 8, 32) : Sum(Packet + 12, 8);
  return sum + Headers.Protocol + Length;
}

} // namespace

TPacketSegmenter::TPacketSegmenter() : FScratch(65536 + 64) {}

void TPacketSegmenter::FinishChecksums(uint8_t* Packet, uint32_t Length) {
  THeaders headers;
  if (!ReadHeaders(Packet, Length, headers)) return;
  if (!headers.IPv6) {
    // The checksum field is zeroed first so its old value does not enter the new sum.
    Write16(Packet + 10, 0);
    Write16(Packet + 10, Fold(Sum(Packet, headers.IPLength)));
    // A fragment's transport header is not complete in this packet.
    if ((Read16(Packet + 6) & 0x3fff) != 0) return;
  }
  uint8_t* transport = Packet + headers.IPLength;
  uint32_t length = Length - headers.IPLength;
  size_t offset;
  if (headers.Protocol == IPPROTO_TCP && length >= 20)
    offset = 16;
  else if (headers.Protocol == IPPROTO_UDP && length >= 8)
    offset = 6;
  else
    return;
  Write16(transport + offset, 0);
  uint16_t checksum = Fold(Sum(transport, length, PseudoSum(Packet, headers, length)));
  // A computed zero is sent as 0xffff, since a zero UDP checksum means no checksum.
  if (headers.Protocol == IPPROTO_UDP && checksum == 0) checksum = 0xffff;
  Write16(transport + offset, checksum);
}

uint32_t TPacketSegmenter::Prepare(const uint8_t* Packet, uint32_t Length, uint32_t Mtu) {
  FPacket = Packet;
  FLength = Length;
  FCount = 0;
  if (Length > FScratch.size()) return 0;
  THeaders headers;
  if (!ReadHeaders(Packet, Length, headers)) return 0;
  FIPv6 = headers.IPv6;
  if (Length <= Mtu) {
    FPayloadStep = Length;
    FHeaders = 0;
    return FCount = 1;
  }
  if (headers.Protocol != IPPROTO_TCP || Length < headers.IPLength + 20) return 0;
  FTransport = headers.IPLength;
  // The TCP data offset is the high nibble of byte 12 in 32-bit words: 0x50 after a 20-byte IPv4
  // header gives FHeaders 40.
  FHeaders = FTransport + static_cast<uint32_t>(Packet[FTransport + 12] >> 4) * 4;
  if (FHeaders > Length || FHeaders + 8 > Mtu) return 0;
  FPayloadStep = Mtu - FHeaders;
  uint32_t payload = Length - FHeaders;
  // Ceiling division: Mtu 1500 and FHeaders 40 give a step of 1460, so 4000 payload bytes make 3
  // segments (1460, 1460, 1080).
  FCount = (payload + FPayloadStep - 1) / FPayloadStep;
  return FCount;
}

uint32_t TPacketSegmenter::MakeSegment(uint32_t Index) {
  uint8_t* out = FScratch.data();
  if (FHeaders == 0) { // a packet that fits: only the checksums change
    std::memcpy(out, FPacket, FLength);
    FinishChecksums(out, FLength);
    return FLength;
  }
  uint32_t offset = Index * FPayloadStep;
  uint32_t payload = std::min(FPayloadStep, FLength - FHeaders - offset);
  uint32_t size = FHeaders + payload;
  std::memcpy(out, FPacket, FHeaders);
  std::memcpy(out + FHeaders, FPacket + FHeaders + offset, payload);
  if (FIPv6) {
    // The IPv6 payload length excludes the 40-byte header; the IPv4 total length includes it.
    Write16(out + 4, static_cast<uint16_t>(size - 40));
  } else {
    Write16(out + 2, static_cast<uint16_t>(size));
    Write16(out + 4, static_cast<uint16_t>(Read16(FPacket + 4) + Index));
  }
  uint8_t* tcp = out + FTransport;
  // The sequence number advances by the payload bytes carried in earlier segments.
  Write32(tcp + 4, Read32(FPacket + FTransport + 4) + offset);
  bool last = Index + 1 == FCount;
  uint8_t flags = tcp[13];
  if (!last) flags = static_cast<uint8_t>(flags & ~(TcpFin | TcpPsh));
  if (Index > 0) flags = static_cast<uint8_t>(flags & ~TcpCwr);
  tcp[13] = flags;
  FinishChecksums(out, size);
  return size;
}
