// Fuzz target: the packet parser walks any bytes as a batch and never points
// outside them (built and run by scripts/fuzz.sh).

#include <cstdlib>

#include "QVDriver.Filter.h"
#include "QVDriver.Packet.h"

namespace {
// Aborts on a broken promise, so that libFuzzer records the input as a crash and keeps it.
void Check(bool Condition) {
  if (!Condition) std::abort();
}

// A null pointer counts as inside, since the parser leaves absent headers null. Otherwise the
// whole span must fit: with Begin 100 and End 120, Start 110 and Length 10 pass (120 <= 120), and
// Length 11 fails.
bool Inside(const void* Pointer, size_t Length, const uint8_t* Begin, const uint8_t* End) {
  const auto* Start = static_cast<const uint8_t*>(Pointer);
  return Pointer == nullptr || (Start >= Begin && Start + Length <= End);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  // Caps the input so that the size fits the uint32_t count of bytes left.
  if (Size > 1'000'000) return 0;
  const uint8_t* Position = Bytes;
  uint32_t Left = static_cast<uint32_t>(Size);
  WINDIVERT_ADDRESS Addr{};
  // The parity of the size picks the direction, so both outbound and inbound paths of
  // FactsOfPacket are reached.
  Addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, Size % 2 == 0);
  while (Left > 0) {
    QVDriver::TParsedPacket Parsed;
    const uint8_t* End = Position + Left;
    // A packet the parser refuses must leave no header or next pointer set.
    if (!QVDriver::ParsePacket(Position, Left, Parsed)) {
      Check(Parsed.IPv4 == nullptr && Parsed.IPv6 == nullptr && Parsed.Next == nullptr);
      break;
    }
    Check(Parsed.Length > 0 && Parsed.Length <= Left);
    Check(Inside(Parsed.IPv4, sizeof(WINDIVERT_IPHDR), Position, End));
    Check(Inside(Parsed.IPv6, sizeof(WINDIVERT_IPV6HDR), Position, End));
    // Transport headers and payload must lie within this packet's own Length, not merely within
    // the rest of the batch.
    Check(Inside(Parsed.TCP, sizeof(WINDIVERT_TCPHDR), Position, Position + Parsed.Length));
    Check(Inside(Parsed.UDP, sizeof(WINDIVERT_UDPHDR), Position, Position + Parsed.Length));
    Check(Inside(Parsed.Data, Parsed.DataLength, Position, Position + Parsed.Length));
    // Whatever follows this packet is the next one, so the loop walks the batch to its end.
    Check(Parsed.NextLength == Left - Parsed.Length);
    QVDriver::TFilterFacts Facts;
    Check(QVDriver::FactsOfPacket(Position, Left, Addr, Facts));
    Position = Parsed.Next;
    Left = Parsed.NextLength;
  }
  return 0;
}
