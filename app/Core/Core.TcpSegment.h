#pragma once

// What the reinjection thread needs to know of a held TCP packet and how it cuts
// one: the network stack hands over segments that its offloads joined (up to 64 KB),
// and a limited direction whose bucket holds a few KB must charge them piece by
// piece, as the wire would carry them.

#include <cstdint>
#include <memory>
#include <vector>

#include "Core.Buffers.h"

// A TCP packet that carries no data and only acknowledges: no SYN, FIN, RST or URG,
// no payload. IPv4 (not a fragment) or IPv6 whose first header is TCP.
bool IsPureAcknowledgement(const TDataBuffer& Block);

// The sequence numbers a TCP segment's payload takes.
struct TSegmentSpan {
  uint32_t Seq = 0;
  uint32_t Length = 0; // payload bytes
};

// The span of a TCP segment that carries data and no SYN, FIN or RST; false for
// anything else.
bool ReadDataSpan(const TDataBuffer& Block, TSegmentSpan& Span);

// Every byte of Inner lies in Outer (sequence numbers wrap).
bool Covers(const TSegmentSpan& Outer, const TSegmentSpan& Inner);

// Cuts Block, a TCP segment larger than MaxSize bytes, into segments of at most
// MaxSize bytes, as the interface's segmentation offload would: each piece has the
// IP and TCP headers (options included) of the original, its own IP length (and
// IPv4 identification counted on), its sequence number, FIN and PSH only on the last
// piece, CWR only on the first, and complete checksums. Their address records are
// new ones, so the library sends the pieces and not the packet it holds for the
// original record. Empty when Block fits or is not one that can be cut: not TCP, an
// IPv4 fragment, IPv6 with extension headers, SYN, RST or URG, lengths that disagree,
// or headers that leave no room for payload in MaxSize.
std::vector<std::unique_ptr<TDataBuffer>> SplitTcpSegment(const TDataBuffer& Block, int32_t MaxSize);
