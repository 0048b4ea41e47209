#pragma once

#include <cstdint>

#include "QVDriver.h"

// The size an IP packet's header gives (0 when it is not one).
uint32_t IPSize(const uint8_t* Packet, uint32_t Length);

// Whether the IP header at Packet gives Whole as its packet's length, or gives 0 for a
// packet of the kernel's segment offloads larger than its length field holds.
bool HeaderGivesLength(const uint8_t* Packet, uint32_t Length, uint32_t Whole);

// Makes Copy, the first Copied bytes of an IP packet of Whole bytes, a short copy as
// callers get it: its IP header gives Copied as the packet's length, so that it
// parses, and its record carries the flag and the whole length.
void MarkShortCopy(uint8_t* Copy, uint32_t Copied, uint32_t Whole, WINDIVERT_ADDRESS& Addr);
