#pragma once

#include <cstdint>
#include <vector>

// Prepares packets that the library re-sends itself through a raw socket: their
// transport checksums are completed (outbound packets leave the stack with the
// checksum only begun, for the interface to finish), and a TCP packet larger than
// the route allows (a packet of the kernel's segmentation offload) is cut into
// segments that fit, as the interface would have cut it.
class TPacketSegmenter {
public:
  TPacketSegmenter();

  // Splits Packet into pieces of at most Mtu bytes with complete checksums and hands
  // each to Emit(const uint8_t*, uint32_t). A packet that fits is handed on whole.
  // Returns false (emitting nothing) when a packet too large is not TCP, or is malformed.
  template <typename TEmit> bool ForEachSegment(const uint8_t* Packet, uint32_t Length, uint32_t Mtu, TEmit&& Emit) {
    uint32_t count = Prepare(Packet, Length, Mtu);
    for (uint32_t index = 0; index < count; ++index) {
      uint32_t size = MakeSegment(index);
      Emit(FScratch.data(), size);
    }
    return count > 0;
  }

  // Completes the IPv4 header checksum and the TCP or UDP checksum in place.
  static void FinishChecksums(uint8_t* Packet, uint32_t Length);

private:
  // Reads the headers; returns the number of segments (0: cannot be sent).
  uint32_t Prepare(const uint8_t* Packet, uint32_t Length, uint32_t Mtu);
  // Writes segment Index into FScratch; returns its size.
  uint32_t MakeSegment(uint32_t Index);

  std::vector<uint8_t> FScratch;
  const uint8_t* FPacket = nullptr;
  uint32_t FLength = 0;
  uint32_t FHeaders = 0;     // IP and TCP headers
  uint32_t FTransport = 0;   // offset of the TCP header
  uint32_t FPayloadStep = 0; // payload bytes per segment
  uint32_t FCount = 0;
  bool FIPv6 = false;
};
