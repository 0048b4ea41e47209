#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Linux.DelayedFlows.h"
#include "Linux.HeldRing.h"
#include "Linux.MessageSlots.h"
#include "Linux.Netlink.h"
#include "QVDriver.Filter.h"
#include "QVDriver.h"

// The caller's buffers for one received batch.
struct TReceiveBatch {
  uint8_t* Buffer = nullptr;
  uint32_t Capacity = 0;
  uint32_t Used = 0;
  WINDIVERT_ADDRESS* Addr = nullptr;
  uint32_t MaxCount = 0;
  uint32_t Count = 0;
  // In place: each packet is left in the receive slots and told here (Buffer unused).
  QVDRIVER_PACKET* InPlace = nullptr;
};

// One kernel packet queue (NFQUEUE) bound to this process: packets arrive whole
// (segmentation offload kept) or, in a queue of short copies, as their first bytes
// only (marked as short copies, see MarkShortCopy), are held in the kernel until the caller sends them
// back, and are released with batched verdicts. Outbound TCP packets held longer
// than a moment are dropped from the kernel and re-sent later from the caller's
// copy, because the kernel counts held packets against their socket and slows it.
class TPacketQueue {
public:
  // How long an outbound TCP packet and any packet may stay in the kernel (ms). A held
  // packet slows its socket only once the socket's small in-flight allowance is used up,
  // while re-sending a taken packet costs far more than accepting it: an outbound TCP
  // packet is taken only past the jitter of a busy machine, not on every hiccup.
  static constexpr uint32_t UrgentAge = 20;
  static constexpr uint32_t HoldLimit = 2000;

  // How many bytes of each packet the kernel copies: the largest packet, or the IP and
  // transport headers of a TCP or UDP packet without IP options or extension headers.
  static constexpr uint32_t WholeCopyRange = 0xffff;
  static constexpr uint32_t HeadersCopyRange = 128;
  // The packets the kernel keeps waiting in the queue at most.
  static constexpr uint32_t MaxLength = 16384;

  // Binds the first free queue number.
  explicit TPacketQueue(uint32_t CopyRange = WholeCopyRange);
  // Binds Number; raises EDriverError with EBUSY or EPERM while another process owns it.
  TPacketQueue(uint16_t Number, uint32_t CopyRange);
  ~TPacketQueue();
  TPacketQueue(const TPacketQueue&) = delete;
  TPacketQueue& operator=(const TPacketQueue&) = delete;

  uint16_t Number() const { return FNumber; }
  uint32_t Token() const { return FToken; }
  int Descriptor() const { return FSocket.Descriptor(); }

  // Moves waiting packets into the batch without blocking. Packets the filter does
  // not select are accepted at once. True when packets may still be waiting. A batch
  // in place ends with the slots read last, which the next Fill reuses.
  bool Fill(TReceiveBatch& Batch, const QVDriver::TDivertFilter& Filter);
  // Drops packets held too long from the kernel. True while packets are held.
  bool Age();

  // Sending back: Release each packet under Lock(), then Settle once.
  std::mutex& Lock() { return FLock; }
  THeldRing::TRelease Release(uint32_t Id) { return FRing.Release(Id); }
  void Settle();
  // The caller held an outbound TCP packet of this connection for long: its next
  // packets leave the kernel at once for a while (see TDelayedFlows).
  void MarkDelayed(uint32_t FlowHash, uint32_t Now) { FDelayedFlows.HeldLong(FlowHash, Now); }

  // Accepts every held packet and stops taking new ones. Later releases of
  // packets that were dropped from the kernel still ask for a re-send.
  void Close();

private:
  struct TUnbound {
    uint32_t CopyRange;
  };
  explicit TPacketQueue(TUnbound Unbound);

  enum TDelivery { dvTaken, dvSkipped, dvFull };
  TDelivery Deliver(uint8_t* Message, uint32_t Length, TReceiveBatch& Batch, const QVDriver::TDivertFilter& Filter,
                    uint32_t Now);
  void Hold(uint32_t Id, uint32_t Now, bool Urgent);
  void AddVerdict(uint16_t Type, uint32_t Id, uint32_t Verdict);
  void FlushVerdicts();
  void Configure(uint16_t Number);

  TNetlinkSocket FSocket;
  uint16_t FNumber = 0;
  uint32_t FToken = 0;
  uint32_t FCopyRange;
  bool FClosed = true; // until a number is bound
  std::mutex FLock;
  THeldRing FRing;
  std::vector<uint32_t> FScratchIds;
  TDelayedFlows FDelayedFlows;
  std::vector<char> FVerdicts;
  size_t FVerdictsUsed = 0;
  // Messages received from the kernel and not yet handed out.
  TMessageSlots FSlots;
  uint32_t FPendingIndex = 0;
  uint32_t FPendingCount = 0;
};

// Count queues bound to consecutive numbers (the first free run of them), so that
// rules can spread connections over them; one is bound as TPacketQueue() binds it.
std::vector<std::shared_ptr<TPacketQueue>> OpenPacketQueues(uint32_t Count,
                                                            uint32_t CopyRange = TPacketQueue::WholeCopyRange);

// A hash of an outbound TCP packet's addresses and ports (0 for anything else).
uint32_t OutboundTcpFlowHash(const uint8_t* Packet, uint32_t Length);

// Queues of this process by token, so that a send on any handle finds the queue
// that holds its packets. A closed queue stays known for a while, so that its
// stolen packets can still be re-sent.
std::shared_ptr<TPacketQueue> FindPacketQueue(uint32_t Token);
void RegisterPacketQueue(const std::shared_ptr<TPacketQueue>& Queue);
void RetirePacketQueue(uint32_t Token);
