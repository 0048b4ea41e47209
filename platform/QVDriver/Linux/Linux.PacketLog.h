#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "Linux.MessageSlots.h"
#include "Linux.Netlink.h"
#include "Linux.PacketQueue.h"
#include "QVDriver.Filter.h"

// Copies of packets from a kernel log group (NFLOG): nothing is held, the packets
// go on at once. The kernel copies only the start of each packet and sends the
// copies in batches; each copy is handed out at the size its IP header gives, the
// bytes beyond the copied start reading as zeros, so that sizes count right. With
// short copies, an inbound copy (of which only the headers are copied) is handed out as
// copied instead (its IP header's length made the copy's, the packet's own in its
// record): a large packet then costs its headers, not a page of zeros.
class TPacketLog {
public:
  // How many bytes of each packet the kernel copies: the headers and enough of the
  // payload to find a host name in it.
  static constexpr uint32_t CopyRange = 2048;
  // Of inbound packets only the headers are read (host names are found in what a
  // program sends): the largest IPv6 header chain and TCP header that are looked at.
  static constexpr uint32_t InboundCopyRange = 256;

  explicit TPacketLog(bool ShortCopies = false);
  ~TPacketLog();
  TPacketLog(const TPacketLog&) = delete;
  TPacketLog& operator=(const TPacketLog&) = delete;

  uint16_t Group() const { return FGroup; }
  int Descriptor() const { return FSocket.Descriptor(); }

  // Moves waiting copies into the batch without blocking. True when copies may still be waiting.
  bool Fill(TReceiveBatch& Batch, const QVDriver::TDivertFilter& Filter);

private:
  enum TDelivery { dvTaken, dvSkipped, dvFull };
  TDelivery Deliver(const nlmsghdr* Message, TReceiveBatch& Batch, const QVDriver::TDivertFilter& Filter);
  void Configure(uint16_t Group);

  TNetlinkSocket FSocket;
  uint16_t FGroup = 0;
  bool FShortCopies;
  TMessageSlots FSlots;
  uint32_t FPendingIndex = 0; // datagram being handed out
  uint32_t FPendingCount = 0;
  uint32_t FPendingOffset = 0; // next message within that datagram
};
