#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Linux.Segmenter.h"

// Sends whole IP packets into the stack through raw sockets (IPv4 and IPv6) that
// carry the library's mark, so the rules never divert them again. Outbound
// packets leave through the route to their destination; inbound ones, addressed
// to this computer, are delivered through the loopback path.
class TRawSender {
public:
  TRawSender();
  ~TRawSender();
  TRawSender(const TRawSender&) = delete;
  TRawSender& operator=(const TRawSender&) = delete;

  // Sends one packet; Outbound packets larger than the interface's MTU (IfIndex)
  // are segmented. Returns false when the packet could not be sent. Safe from several
  // threads at once (the capture threads share their handle's sender).
  bool Send(const uint8_t* Packet, uint32_t Length, bool Outbound, uint32_t IfIndex);

private:
  uint32_t MtuOf(uint32_t IfIndex);

  int FSocket4 = -1;
  int FSocket6 = -1;
  // Held while a packet is segmented and sent: the segments are cut into one scratch
  // buffer, and the MTUs are learnt as packets go.
  std::mutex FSending;
  TPacketSegmenter FSegmenter;
  std::unordered_map<uint32_t, uint32_t> FMtus;
};
