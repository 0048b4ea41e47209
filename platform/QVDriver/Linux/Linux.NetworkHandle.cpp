#include "Linux.NetworkHandle.h"

#include <cerrno>
#include <chrono>

#include "Linux.Error.h"
#include "Linux.PacketTag.h"
#include "Linux.Privileges.h"
#include "Linux.RulePlan.h"

namespace {

constexpr auto SpinTime = std::chrono::microseconds(50);
// A hold this long (in the records' 100 ns units) is the caller delaying the connection on
// purpose, beyond the jitter of a busy machine: its next packets leave the kernel at once.
constexpr int64_t LongHold = int64_t{TPacketQueue::UrgentAge} * 10000;

} // namespace

TNetworkHandle::TNetworkHandle(const std::string& Filter, int16_t /*Priority*/, uint64_t Flags)
    : TDriverHandle(Filter, Flags) {
  RequireNetworkAdministration();
  if (!(Flags & WINDIVERT_FLAG_SEND_ONLY)) {
    TRuleInstaller::RemoveStaleRules();
    TDiversionRules rules;
    PlanRules(FFilter, rules);
    if (Flags & WINDIVERT_FLAG_SNIFF) {
      FLog = std::make_unique<TPacketLog>((Flags & QVDRIVER_FLAG_SHORT_COPIES) != 0);
      rules.Target = TDiversionRules::dtLog;
      rules.Number = FLog->Group();
      rules.InboundCopySize = TPacketLog::InboundCopyRange;
    } else {
      FQueue = std::make_shared<TPacketQueue>();
      rules.Target = TDiversionRules::dtQueue;
      rules.Number = FQueue->Number();
      RegisterPacketQueue(FQueue);
    }
    if (FQueue)
      InstallQueueRules(rules);
    else
      FRules = std::make_unique<TRuleInstaller>(rules);
  }
  if (!(Flags & WINDIVERT_FLAG_RECV_ONLY)) FSender = std::make_unique<TRawSender>();
}

void TNetworkHandle::InstallQueueRules(TDiversionRules& Rules) {
  FHeaderCopies = std::make_unique<THeaderCopies>();
  if (FHeaderCopies->Unavailable().empty()) {
    try {
      FShortQueue = std::make_shared<TPacketQueue>(TPacketQueue::HeadersCopyRange);
      Rules.HeadersOnlyProgram = FHeaderCopies->ProgramPath();
      Rules.HeadersOnlyQueue = FShortQueue->Number();
      FRules = std::make_unique<TRuleInstaller>(Rules);
      RegisterPacketQueue(FShortQueue);
      return;
    } catch (const EDriverError&) {
      // A kernel without the rules' bpf match (or a second queue): every packet comes whole.
    }
  }
  FHeaderCopies.reset();
  FShortQueue.reset();
  Rules.HeadersOnlyProgram.clear();
  FRules = std::make_unique<TRuleInstaller>(Rules);
}

TNetworkHandle::~TNetworkHandle() {
  // No new packets first, then everything still held goes on its way.
  FRules.reset();
  for (const std::shared_ptr<TPacketQueue>& queue : {FQueue, FShortQueue}) {
    if (!queue) continue;
    queue->Close();
    RetirePacketQueue(queue->Token());
  }
}

void TNetworkHandle::CopyHeadersOnly(const uint8_t* Packet, uint32_t Length, bool HeadersOnly) {
  if (!FQueue) throw EDriverError(EINVAL, "Only a diverting handle hands out short copies");
  if (!FHeaderCopies) throw EDriverError(EOPNOTSUPP, "The kernel cannot pick packets for short copies");
  if (!(HeadersOnly ? FHeaderCopies->Allow(Packet, Length) : FHeaderCopies->Revoke(Packet, Length)))
    throw EDriverError(EINVAL, "Not a TCP or UDP packet whose connection the kernel can tell");
}

void TNetworkHandle::CopyAllWhole() {
  if (!FQueue) throw EDriverError(EINVAL, "Only a diverting handle hands out short copies");
  if (FHeaderCopies) FHeaderCopies->RevokeAll();
}

void TNetworkHandle::Receive(TReceiveBatch& Batch) {
  if (!FQueue && !FLog) throw EDriverError(EINVAL, "This handle cannot receive");
  // Copies are padded or cut to their packets' lengths as they are handed out.
  if (Batch.InPlace && !FQueue) throw EDriverError(EINVAL, "Only a diverting handle receives in place");
  // Under load held packets follow within microseconds: looking again for a moment
  // before sleeping saves a wake-up per batch and fills batches better. Copies come
  // in the kernel's batches, far apart: looking again would only burn time.
  auto spinEnd = std::chrono::steady_clock::now() + (FQueue ? SpinTime : std::chrono::microseconds(0));
  for (;;) {
    bool held = false;
    bool waiting = false;
    if (FQueue) {
      held = FQueue->Age();
      if (FShortQueue) {
        held = FShortQueue->Age() || held;
        // Each queue goes first in turn, so that neither waits behind the other for long.
        FShortFirst = !FShortFirst;
        for (TPacketQueue* queue :
             {FShortFirst ? FShortQueue.get() : FQueue.get(), FShortFirst ? FQueue.get() : FShortQueue.get()})
          if (Batch.Count < Batch.MaxCount) waiting = queue->Fill(Batch, FFilter) || waiting;
      } else {
        waiting = FQueue->Fill(Batch, FFilter);
      }
    } else {
      waiting = FLog->Fill(Batch, FFilter);
    }
    if (Batch.Count > 0) return;
    if (waiting) throw EDriverError(ENOBUFS, "A packet is larger than the receive buffer");
    if (ReceiveShut()) RaiseShutdown();
    if (std::chrono::steady_clock::now() < spinEnd) continue;
    // While packets are held, wake up now and then to release those held too long.
    if (FShortQueue)
      WaitReadable({FQueue->Descriptor(), FShortQueue->Descriptor()}, held ? 1 : -1);
    else
      WaitReadable(FQueue ? FQueue->Descriptor() : FLog->Descriptor(), held ? 1 : -1);
  }
}

TRawSender& TNetworkHandle::Sender() {
  if (!FSender) FSender = std::make_unique<TRawSender>();
  return *FSender;
}

void TNetworkHandle::Resend(const uint8_t* Packet, uint32_t Length, const WINDIVERT_ADDRESS& Addr) {
  Sender().Send(Packet, Length, Addr.Outbound(), Addr.Network.IfIdx);
}

void TNetworkHandle::Send(const QVDRIVER_PACKET* Packets, const WINDIVERT_ADDRESS* Addr, uint32_t Count) {
  if (FSendShut) throw EDriverError(ESHUTDOWN, "The send side was shut down");
  std::shared_ptr<TPacketQueue> queue;
  uint32_t queueToken = 0;
  std::unique_lock<std::mutex> lock;
  const int64_t now = MonotonicTimestamp();
  const uint32_t nowMs = MonotonicMilliseconds();
  for (uint32_t index = 0; index < Count; ++index) {
    const uint8_t* packet = Packets[index].Data;
    const uint32_t size = packet ? WholePacketSize(packet, Packets[index].Length) : 0;
    if (size == 0) {
      if (lock) queue->Settle();
      throw EDriverError(EINVAL, "The batch holds something that is not an IP packet");
    }
    TPacketTag tag = ReadPacketTag(Addr[index]);
    // A short copy lacks its packet's bytes: only the packet the kernel holds can go.
    if (Addr[index].ShortCopy() && tag.Token == 0) {
      if (lock) queue->Settle();
      throw EDriverError(EINVAL, "A short copy cannot be sent as a packet");
    }
    bool resend = true;
    if (tag.Token != 0) {
      if (tag.Token != queueToken) {
        if (lock) {
          queue->Settle();
          lock.unlock();
        }
        queue = FindPacketQueue(tag.Token);
        queueToken = tag.Token;
        if (queue) lock = std::unique_lock(queue->Lock());
      }
      // A queue that is gone for good let every packet it held go on when it closed:
      // sending its packets again could only duplicate them.
      resend = false;
      if (queue) {
        // A short copy taken out of the kernel (held past the limit) is lost.
        resend = queue->Release(tag.PacketId) == THeldRing::rlResend && !Addr[index].ShortCopy();
        // Held long by the caller: the connection's next packets leave the kernel at once.
        if (Addr[index].Outbound() && now - Addr[index].Timestamp > LongHold)
          queue->MarkDelayed(OutboundTcpFlowHash(packet, size), nowMs);
      }
    }
    if (resend) {
      // Packets released so far leave first, so the batch keeps its order.
      if (lock) queue->Settle();
      Resend(packet, size, Addr[index]);
    }
  }
  if (lock) queue->Settle();
}
