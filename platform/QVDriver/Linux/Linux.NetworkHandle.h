#pragma once

#include <memory>
#include <optional>

#include "Linux.Handle.h"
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

private:
  // Raw sockets are opened on the first packet that needs one.
  TRawSender& Sender();
  void Resend(const uint8_t* Packet, uint32_t Length, const WINDIVERT_ADDRESS& Addr);

  std::shared_ptr<TPacketQueue> FQueue;
  std::unique_ptr<TPacketLog> FLog;
  std::unique_ptr<TRuleInstaller> FRules;
  std::unique_ptr<TRawSender> FSender;
};
