/*
 * Reads the IP and TCP headers of a held packet and cuts large segments into pieces of a size the
 * wire would carry. ReadLayout checks the lengths and finds the headers, and the three public
 * functions build on its result. SplitTcpSegment copies the headers into each piece and sets its
 * lengths, identification, sequence number and flags. FinishChecksums then completes the
 * checksums, and FreshAddress gives every piece a new address record.
 */
#include "Core.TcpSegment.h"

#include <algorithm>
#include <cstring>

#include "QVDriver.HeaderFields.h"

namespace {

constexpr uint8_t ProtocolTcp = 6;
constexpr uint32_t IPv4HeaderMin = 20;
constexpr uint32_t IPv6Header = 40;
constexpr uint32_t TcpHeaderMin = 20;

using namespace qvpacket;

// Where the headers of a TCP packet lie.
struct TTcpLayout {
  bool IPv6 = false;
  uint32_t Tcp = 0;     // offset of the TCP header
  uint32_t Headers = 0; // IP and TCP headers, options included
  uint8_t Flags = 0;
};

// False for anything but a whole TCP segment whose lengths agree with Length.
bool ReadLayout(const uint8_t* Packet, uint32_t Length, TTcpLayout& Layout) {
  if (Length < IPv4HeaderMin) return false;
  const uint8_t version = Packet[0] >> 4;
  if (version == 4) {
    // The header length is counted in 32-bit words, so 5 gives 20 bytes.
    Layout.Tcp = static_cast<uint32_t>(Packet[0] & 0x0f) * 4;
    // The mask takes the more-fragments bit and the offset but not don't-fragment.
    const bool fragment = (Read16(Packet + 6) & 0x3fff) != 0; // more fragments, or an offset
    if (Layout.Tcp < IPv4HeaderMin || Packet[9] != ProtocolTcp || Read16(Packet + 2) != Length || fragment)
      return false;
  } else if (version == 6) {
    // The IPv6 payload length leaves out the 40-byte fixed header. The next header must be TCP
    // itself, so extension headers fail here.
    if (Length < IPv6Header || Packet[6] != ProtocolTcp || Read16(Packet + 4) + IPv6Header != Length) return false;
    Layout.IPv6 = true;
    Layout.Tcp = IPv6Header;
  } else {
    return false;
  }
  // Makes sure that the TCP data-offset and flag bytes lie inside the packet before they are read.
  if (Layout.Tcp + TcpHeaderMin > Length) return false;
  // The data offset is also counted in words, so 8 gives a 32-byte header with options.
  const uint32_t tcpLength = static_cast<uint32_t>(Packet[Layout.Tcp + 12] >> 4) * 4;
  Layout.Headers = Layout.Tcp + tcpLength;
  Layout.Flags = Packet[Layout.Tcp + 13];
  return tcpLength >= TcpHeaderMin && Layout.Headers <= Length;
}

// Completes the IPv4 header checksum and the TCP checksum of a piece in place.
void FinishChecksums(uint8_t* Packet, uint32_t Length, const TTcpLayout& Layout) {
  const uint32_t tcpLength = Length - Layout.Tcp;
  uint64_t pseudo = 0;
  if (Layout.IPv6) {
    pseudo = Sum(Packet + 8, 32);
  } else {
    // The checksum field is zeroed before the header is summed, so its old value is not counted.
    Write16(Packet + 10, 0);
    Write16(Packet + 10, Fold(Sum(Packet, Layout.Tcp)));
    // These are the IPv4 source and destination addresses; the IPv6 branch sums 32 bytes for the
    // same reason.
    pseudo = Sum(Packet + 12, 8);
  }
  pseudo += ProtocolTcp + tcpLength;
  uint8_t* tcp = Packet + Layout.Tcp;
  Write16(tcp + 16, 0);
  Write16(tcp + 16, Fold(Sum(tcp, tcpLength, pseudo)));
}

// A record that names no held packet: the library sends the bytes that go with it.
// It keeps what says where the packet goes (direction, interface, family).
WINDIVERT_ADDRESS FreshAddress(const WINDIVERT_ADDRESS& Original) {
  constexpr uint32_t kept = WINDIVERT_ADDRESS_LAYER_MASK | WINDIVERT_ADDRESS_EVENT_MASK | WINDIVERT_ADDRESS_OUTBOUND |
                            WINDIVERT_ADDRESS_LOOPBACK | WINDIVERT_ADDRESS_IPV6;
  WINDIVERT_ADDRESS fresh{};
  fresh.Timestamp = Original.Timestamp;
  // Both checksum flags are set, since FinishChecksums has completed both checksums.
  fresh.Flags = (Original.Flags & kept) | WINDIVERT_ADDRESS_IP_CHECKSUM | WINDIVERT_ADDRESS_TCP_CHECKSUM;
  fresh.Network = Original.Network;
  return fresh;
}

} // namespace

bool IsPureAcknowledgement(const TDataBuffer& Block) {
  TTcpLayout layout;
  // A size of zero or less is refused before it is cast to unsigned.
  if (Block.Size <= 0 || !ReadLayout(Block.Data, static_cast<uint32_t>(Block.Size), layout)) return false;
  return layout.Headers == static_cast<uint32_t>(Block.Size) && (layout.Flags & TcpAck) != 0 &&
         (layout.Flags & (TcpSyn | TcpFin | TcpRst | TcpUrg)) == 0;
}

bool ReadDataSpan(const TDataBuffer& Block, TSegmentSpan& Span) {
  TTcpLayout layout;
  if (Block.Size <= 0 || !ReadLayout(Block.Data, static_cast<uint32_t>(Block.Size), layout)) return false;
  if ((layout.Flags & (TcpSyn | TcpFin | TcpRst)) != 0 || layout.Headers == static_cast<uint32_t>(Block.Size))
    return false;
  Span.Seq = Read32(Block.Data + layout.Tcp + 4);
  Span.Length = static_cast<uint32_t>(Block.Size) - layout.Headers;
  return true;
}

bool Covers(const TSegmentSpan& Outer, const TSegmentSpan& Inner) {
  // Take Outer.Seq 0xFFFFFFF0 with length 32 and Inner.Seq 8. The offset becomes 24, so an Inner
  // length of up to 8 is covered. An Inner that starts before Outer gives a huge offset and is
  // refused.
  const uint32_t offset = Inner.Seq - Outer.Seq; // wraps with the sequence numbers
  return offset <= Outer.Length && Inner.Length <= Outer.Length - offset;
}

std::vector<std::unique_ptr<TDataBuffer>> SplitTcpSegment(const TDataBuffer& Block, int32_t MaxSize) {
  std::vector<std::unique_ptr<TDataBuffer>> pieces;
  TTcpLayout layout;
  if (Block.Size <= MaxSize || !ReadLayout(Block.Data, static_cast<uint32_t>(Block.Size), layout)) return pieces;
  if ((layout.Flags & (TcpSyn | TcpRst | TcpUrg)) != 0 || static_cast<uint32_t>(MaxSize) <= layout.Headers)
    return pieces;
  const uint8_t* original = Block.Data;
  // With MaxSize 1500 and 52 header bytes, the step is 1448. A payload of 4000 then gives 3 pieces
  // of 1448, 1448 and 1104.
  const uint32_t step = static_cast<uint32_t>(MaxSize) - layout.Headers;
  const uint32_t payload = static_cast<uint32_t>(Block.Size) - layout.Headers;
  const uint32_t count = (payload + step - 1) / step;
  const WINDIVERT_ADDRESS address = FreshAddress(Block.Addr);
  std::vector<uint8_t> piece(static_cast<size_t>(MaxSize));
  pieces.reserve(count);
  for (uint32_t index = 0; index < count; ++index) {
    const uint32_t offset = index * step;
    const uint32_t size = layout.Headers + std::min(step, payload - offset);
    std::memcpy(piece.data(), original, layout.Headers);
    std::memcpy(piece.data() + layout.Headers, original + layout.Headers + offset, size - layout.Headers);
    if (layout.IPv6) {
      Write16(piece.data() + 4, static_cast<uint16_t>(size - IPv6Header));
    } else {
      Write16(piece.data() + 2, static_cast<uint16_t>(size));
      // The IPv4 identification goes up by one per piece and wraps within 16 bits.
      Write16(piece.data() + 4, static_cast<uint16_t>(Read16(original + 4) + index));
    }
    uint8_t* tcp = piece.data() + layout.Tcp;
    // The sequence number moves on by the piece's payload offset and wraps modulo 2^32.
    Write32(tcp + 4, Read32(original + layout.Tcp + 4) + offset);
    uint8_t flags = layout.Flags;
    // FIN and PSH are kept only on the last piece, and CWR only on the first.
    if (index + 1 < count) flags = static_cast<uint8_t>(flags & ~(TcpFin | TcpPsh));
    if (index > 0) flags = static_cast<uint8_t>(flags & ~TcpCwr);
    tcp[13] = flags;
    // Runs after every header field is final, because both checksums cover them.
    FinishChecksums(piece.data(), size, layout);
    pieces.push_back(TDataBuffer::Create(address, piece.data(), static_cast<int32_t>(size), Block.Hash, Block.Time));
  }
  return pieces;
}
