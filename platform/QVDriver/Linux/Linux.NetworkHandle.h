#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Linux.Handle.h"
#include "Linux.HeaderCopies.h"
#include "Linux.PacketLog.h"
#include "Linux.PacketQueue.h"
#include "Linux.RawSender.h"
#include "Linux.Rules.h"

// A handle of the network layer. Without flags it holds the packets its filter
// selects until they are sent back, through one kernel queue or several that the
// connections are spread over; with the sniff flag it receives copies; with
// send-only it installs nothing and only sends.
class TNetworkHandle final : public TDriverHandle {
public:
  // Queues: how many kernel queues a diverting handle takes its packets from.
  TNetworkHandle(const std::string& Filter, int16_t Priority, uint64_t Flags, uint32_t Queues = 1);
  ~TNetworkHandle() override;

  // From any queue.
  void Receive(TReceiveBatch& Batch) override;
  // From queue Queue only (0 to QueueCount() - 1): threads that each read a queue of
  // their own never wait for each other.
  void ReceiveFrom(uint32_t Queue, TReceiveBatch& Batch);
  uint32_t QueueCount() const { return static_cast<uint32_t>(FQueues.size()); }
  // Takes no new packets (its rules go), while those already queued or copied are
  // still handed out: a caller that reads them to the end counts every packet that
  // the handle took, also when another handle takes over.
  void ShutdownReceive() override;
  using TDriverHandle::Send;
  void Send(const QVDRIVER_PACKET* Packets, const WINDIVERT_ADDRESS* Addr, uint32_t Count) override;

  // A diverting handle hands out the packets of connections allowed here as short copies
  // (headers only; see QVDriverCopyHeadersOnly), when the kernel can pick them.
  void CopyHeadersOnly(const uint8_t* Packet, uint32_t Length, bool HeadersOnly);
  void CopyAllWhole();
  // The cookie of the socket that sent an outbound packet that this handle held, as
  // noted when the packet was queued; none when it was not noted.
  std::optional<uint64_t> SocketOf(const uint8_t* Packet, uint32_t Length) const;

private:
  // Rules that divert through the queue of whole packets and, where the kernel can
  // pick packets for it, the queue of short copies.
  void InstallQueueRules(TDiversionRules& Rules);
  void RemoveRules();
  // Raw sockets are opened on the first packet that needs one.
  TRawSender& Sender();
  void Resend(const uint8_t* Packet, uint32_t Length, const WINDIVERT_ADDRESS& Addr);

  // Fills Batch from the queues First to First + Count - 1 (the first to look at
  // changes from call to call), waiting until one has packets.
  void ReceiveQueued(size_t First, size_t Count, TReceiveBatch& Batch);
  void ReceiveLogged(TReceiveBatch& Batch);

  std::vector<std::shared_ptr<TPacketQueue>> FQueues;
  // Short copies: the program that picks their packets, and their queues, one beside
  // each of FQueues over which the kernel spreads connections alike (none when no
  // packet comes short).
  std::unique_ptr<THeaderCopies> FHeaderCopies;
  std::vector<std::shared_ptr<TPacketQueue>> FShortQueues;
  // Per queue: its descriptor, then its short copies' queue's.
  std::vector<int> FDescriptors;
  std::atomic<uint32_t> FNextQueue = 0;
  // Which of a queue and its short copies' queue is read first, in turn, so that
  // neither waits behind the other for long.
  std::atomic<uint32_t> FShortTurn = 0;
  // Connections allowed to come short so far, and per queue how many had been when its
  // whole packets were last read to the end: after an allow a queue's whole packets go
  // first until none is left, so that those of the allowed connection that were queued
  // before it come out ahead of its short copies. After as many batches as a kernel
  // queue holds the turn goes on, so that short copies never wait behind an endless
  // stream of whole packets.
  static constexpr uint32_t WholeFirstBatches = TPacketQueue::MaxLength / WINDIVERT_BATCH_MAX + 1;
  std::atomic<uint64_t> FAllows = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> FAllowsRead;
  std::unique_ptr<std::atomic<uint32_t>[]> FWholeFirstBatches;
  std::unique_ptr<TPacketLog> FLog;
  std::mutex FRulesLock; // a shutdown and a close may remove the rules at once
  std::unique_ptr<TRuleInstaller> FRules;
  std::unique_ptr<TRawSender> FSender;
};
