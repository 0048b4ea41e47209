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

TNetworkHandle::TNetworkHandle(const std::string& Filter, int16_t /*Priority*/, uint64_t Flags, uint32_t Queues)
    : TDriverHandle(Filter, Flags) {
  static_assert(2 * QVDRIVER_QUEUES_MAX <= MaxWaitedDescriptors); // with short copies
  if (Queues == 0 || Queues > QVDRIVER_QUEUES_MAX ||
      (Queues > 1 && (Flags & (WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_SEND_ONLY))))
    throw EDriverError(EINVAL, "Only a diverting handle takes its packets from several queues");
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
      FQueues = OpenPacketQueues(Queues);
      rules.Target = TDiversionRules::dtQueue;
      rules.Number = FQueues.front()->Number();
      rules.QueueCount = static_cast<uint16_t>(Queues);
      for (const std::shared_ptr<TPacketQueue>& queue : FQueues)
        RegisterPacketQueue(queue);
    }
    if (FQueues.empty())
      FRules = std::make_unique<TRuleInstaller>(rules);
    else
      InstallQueueRules(rules);
    for (size_t index = 0; index < FQueues.size(); ++index) {
      FDescriptors.push_back(FQueues[index]->Descriptor());
      if (!FShortQueues.empty()) FDescriptors.push_back(FShortQueues[index]->Descriptor());
    }
  }
  if (!(Flags & WINDIVERT_FLAG_RECV_ONLY)) FSender = std::make_unique<TRawSender>();
}

void TNetworkHandle::InstallQueueRules(TDiversionRules& Rules) {
  FHeaderCopies = std::make_unique<THeaderCopies>();
  if (FHeaderCopies->Unavailable().empty()) {
    try {
      FShortQueues = OpenPacketQueues(static_cast<uint32_t>(FQueues.size()), TPacketQueue::HeadersCopyRange);
      Rules.HeadersOnlyProgram = FHeaderCopies->ProgramPath();
      Rules.SocketNotesProgram = FHeaderCopies->SocketNotesPath();
      Rules.HeadersOnlyQueue = FShortQueues.front()->Number();
      FRules = std::make_unique<TRuleInstaller>(Rules);
      for (const std::shared_ptr<TPacketQueue>& queue : FShortQueues)
        RegisterPacketQueue(queue);
      FAllowsRead = std::make_unique<std::atomic<uint64_t>[]>(FQueues.size());
      FWholeFirstBatches = std::make_unique<std::atomic<uint32_t>[]>(FQueues.size());
      return;
    } catch (const EDriverError&) {
      // A kernel without the rules' bpf match (or a second queue): every packet comes whole.
    }
  }
  FHeaderCopies.reset();
  FShortQueues.clear();
  Rules.HeadersOnlyProgram.clear();
  Rules.SocketNotesProgram.clear();
  FRules = std::make_unique<TRuleInstaller>(Rules);
}

TNetworkHandle::~TNetworkHandle() {
  // No new packets first, then everything still held goes on its way.
  RemoveRules();
  for (const auto* queues : {&FQueues, &FShortQueues})
    for (const std::shared_ptr<TPacketQueue>& queue : *queues) {
      queue->Close();
      RetirePacketQueue(queue->Token());
    }
}

void TNetworkHandle::RemoveRules() {
  // Under the lock: whoever comes second returns only once no rule is left.
  std::lock_guard guard(FRulesLock);
  FRules.reset();
}

void TNetworkHandle::ShutdownReceive() {
  RemoveRules();
  TDriverHandle::ShutdownReceive();
}

void TNetworkHandle::CopyHeadersOnly(const uint8_t* Packet, uint32_t Length, bool HeadersOnly) {
  if (FQueues.empty()) throw EDriverError(EINVAL, "Only a diverting handle hands out short copies");
  if (!FHeaderCopies) throw EDriverError(EOPNOTSUPP, "The kernel cannot pick packets for short copies");
  if (!(HeadersOnly ? FHeaderCopies->Allow(Packet, Length) : FHeaderCopies->Revoke(Packet, Length)))
    throw EDriverError(EINVAL, "Not a TCP or UDP packet whose connection the kernel can tell");
  if (HeadersOnly) FAllows.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<uint64_t> TNetworkHandle::SocketOf(const uint8_t* Packet, uint32_t Length) const {
  return FHeaderCopies ? FHeaderCopies->SocketOf(Packet, Length) : std::nullopt;
}

void TNetworkHandle::CopyAllWhole() {
  if (FQueues.empty()) throw EDriverError(EINVAL, "Only a diverting handle hands out short copies");
  if (FHeaderCopies) FHeaderCopies->RevokeAll();
}

void TNetworkHandle::Receive(TReceiveBatch& Batch) {
  if (FQueues.empty() && !FLog) throw EDriverError(EINVAL, "This handle cannot receive");
  // Copies are padded or cut to their packets' lengths as they are handed out.
  if (Batch.InPlace && FQueues.empty()) throw EDriverError(EINVAL, "Only a diverting handle receives in place");
  if (FLog)
    ReceiveLogged(Batch);
  else
    ReceiveQueued(0, FQueues.size(), Batch);
}

void TNetworkHandle::ReceiveFrom(uint32_t Queue, TReceiveBatch& Batch) {
  if (Queue >= FQueues.size()) throw EDriverError(EINVAL, "The handle has no such queue");
  ReceiveQueued(Queue, 1, Batch);
}

void TNetworkHandle::ReceiveQueued(size_t First, size_t Count, TReceiveBatch& Batch) {
  // Under load held packets follow within microseconds: looking again for a moment
  // before sleeping saves a wake-up per batch and fills batches better.
  const auto spinEnd = std::chrono::steady_clock::now() + SpinTime;
  const size_t start = Count > 1 ? FNextQueue.fetch_add(1, std::memory_order_relaxed) : 0;
  for (;;) {
    bool held = false;
    bool waiting = false;
    // A batch comes from one queue and its short copies' queue: a batch in place points
    // into their slots.
    for (size_t step = 0; step < Count && Batch.Count == 0 && !waiting; ++step) {
      const size_t index = First + (start + step) % Count;
      TPacketQueue& queue = *FQueues[index];
      held = queue.Age() || held;
      if (FShortQueues.empty()) {
        waiting = queue.Fill(Batch, FFilter);
        continue;
      }
      TPacketQueue& shortQueue = *FShortQueues[index];
      held = shortQueue.Age() || held;
      const uint64_t allows = FAllows.load(std::memory_order_acquire);
      const bool wholeFirst = FAllowsRead[index].load(std::memory_order_relaxed) != allows;
      const bool shortFirst = !wholeFirst && (FShortTurn.fetch_add(1, std::memory_order_relaxed) & 1) != 0;
      for (TPacketQueue* next : {shortFirst ? &shortQueue : &queue, shortFirst ? &queue : &shortQueue}) {
        if (Batch.Count >= Batch.MaxCount) continue;
        const bool more = next->Fill(Batch, FFilter);
        waiting = more || waiting;
        if (next != &queue || !wholeFirst) continue;
        // Read to the end: what came whole before the allows seen went out first.
        const bool drained = !more && Batch.Count < Batch.MaxCount;
        if (drained || FWholeFirstBatches[index].fetch_add(1, std::memory_order_relaxed) + 1 >= WholeFirstBatches) {
          FAllowsRead[index].store(allows, std::memory_order_relaxed);
          FWholeFirstBatches[index].store(0, std::memory_order_relaxed);
        }
      }
    }
    if (Batch.Count > 0) return;
    if (waiting) throw EDriverError(ENOBUFS, "A packet is larger than the receive buffer");
    if (ReceiveShut()) RaiseShutdown();
    if (std::chrono::steady_clock::now() < spinEnd) continue;
    // While packets are held, wake up now and then to release those held too long.
    const size_t perQueue = FShortQueues.empty() ? 1 : 2;
    WaitReadable(std::span<const int>(FDescriptors).subspan(First * perQueue, Count * perQueue), held ? 1 : -1);
  }
}

void TNetworkHandle::ReceiveLogged(TReceiveBatch& Batch) {
  // Copies come in the kernel's batches, far apart: looking again would only burn time.
  for (;;) {
    const bool waiting = FLog->Fill(Batch, FFilter);
    if (Batch.Count > 0) return;
    if (waiting) throw EDriverError(ENOBUFS, "A packet is larger than the receive buffer");
    if (ReceiveShut()) RaiseShutdown();
    WaitReadable(FLog->Descriptor(), -1);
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
