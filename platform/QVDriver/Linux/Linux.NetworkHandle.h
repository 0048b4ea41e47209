#pragma once

#include <memory>
#include <optional>

#include "Linux.Handle.h"
#include "Linux.HeaderCopies.h"
#include "Linux.PacketLog.h"
#include "Linux.PacketQueue.h"
#include "Linux.RawSender.h"
#include "Linux.Rules.h"

// A handle of the network layer. Without flags it holds the packets its filter
// selects until they are sent back; with the sniff flag it receives copies; with
// send-only it installs nothing and only sends.
class TNetworkHandle final : public TDriverHandle {
public:
  TNetworkHandle(const std::string& Filter, int16_t Priority, uint64_t Flags);
  ~TNetworkHandle() override;

  void Receive(TReceiveBatch& Batch) override;
  using TDriverHandle::Send;
  void Send(const QVDRIVER_PACKET* Packets, const WINDIVERT_ADDRESS* Addr, uint32_t Count) override;

  // A diverting handle hands out the packets of connections allowed here as short copies
  // (headers only; see QVDriverCopyHeadersOnly), when the kernel can pick them.
  void CopyHeadersOnly(const uint8_t* Packet, uint32_t Length, bool HeadersOnly);
  void CopyAllWhole();

private:
  // Rules that divert through the queue of whole packets and, where the kernel can
  // pick packets for it, the queue of short copies.
  void InstallQueueRules(TDiversionRules& Rules);
  // Raw sockets are opened on the first packet that needs one.
  TRawSender& Sender();
  void Resend(const uint8_t* Packet, uint32_t Length, const WINDIVERT_ADDRESS& Addr);

  std::shared_ptr<TPacketQueue> FQueue;
  // Short copies: the program that picks their packets and their queue (null when none come).
  std::unique_ptr<THeaderCopies> FHeaderCopies;
  std::shared_ptr<TPacketQueue> FShortQueue;
  bool FShortFirst = false;
  std::unique_ptr<TPacketLog> FLog;
  std::unique_ptr<TRuleInstaller> FRules;
  std::unique_ptr<TRawSender> FSender;
};
