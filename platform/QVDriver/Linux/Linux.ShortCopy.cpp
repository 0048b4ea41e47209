/*
 * Reads the packet length an IP header states, and rewrites a truncated copy's header to state
 * only the copied bytes while flagging its record as a short copy.
 */
#include "Linux.ShortCopy.h"

#include <cstddef>

uint32_t IPSize(const uint8_t* Packet, uint32_t Length) {
  if (Length >= 20 && (Packet[0] >> 4) == 4) return static_cast<uint32_t>(Packet[2] << 8 | Packet[3]);
  if (Length >= 40 && (Packet[0] >> 4) == 6) return 40 + static_cast<uint32_t>(Packet[4] << 8 | Packet[5]);
  return 0;
}

bool HeaderGivesLength(const uint8_t* Packet, uint32_t Length, uint32_t Whole) {
  const uint32_t size = IPSize(Packet, Length);
  if (size == 0) return false;
  if (size == Whole) return true;
  const bool ipv4 = (Packet[0] >> 4) == 4;
  const uint32_t largest = ipv4 ? 0xFFFF : 40 + 0xFFFF;
  // A zero length field passes only when Whole exceeds what that field can hold.
  return Whole > largest && size == (ipv4 ? 0u : 40u);
}

void MarkShortCopy(uint8_t* Copy, uint32_t Copied, uint32_t Whole, WINDIVERT_ADDRESS& Addr) {
  const bool ipv4 = (Copy[0] >> 4) == 4;
  // The IPv6 field counts payload only: a 100-byte copy writes 60.
  const uint32_t field = ipv4 ? Copied : Copied - 40;
  const size_t at = ipv4 ? 2 : 4;
  Copy[at] = static_cast<uint8_t>(field >> 8);
  Copy[at + 1] = static_cast<uint8_t>(field);
  Addr.SetFlag(WINDIVERT_ADDRESS_SHORT_COPY, true);
  Addr.PacketLength = Whole;
}
