// The reinjection thread of Core.Threads: batches collected from the process
// table's queues by priority and shaping, and sent back with one library call.

#include <array>

#include "Common.Format.h"
#include "Core.Logger.h"
#include "Core.ProcessTable.h"
#include "Core.Threads.h"

namespace {

constexpr const char* SendFailedText = "SendEx() failed (%d)";
constexpr const char* SendShortText = "SendEx() sent %llu of %llu bytes";

// A lower class that has had less than its share of the window while a higher class
// was served.
bool IsOwedShare(const TPriorityStats& PrioStat, TPriority Priority) {
  const bool higherServed = PrioStat[prHigh] > 0 || (Priority == prLow && PrioStat[prNormal] > 0);
  return Priority != prHigh && higherServed && CanServePriority(PrioStat, Priority);
}

} // namespace

bool CanServePriority(const TPriorityStats& PrioStat, TPriority Priority) {
  const uint64_t high = PrioStat[prHigh];
  const uint64_t normal = PrioStat[prNormal];
  const uint64_t low = PrioStat[prLow];
  switch (Priority) {
  case prNormal:
    return !(high > 0 && normal * 5 >= high);
  case prLow:
    return !((high > 0 && low * 10 >= high) || (normal > 0 && low * 5 >= normal));
  default:
    return true;
  }
}

std::array<TPriority, 3> PriorityServiceOrder(const TPriorityStats& PrioStat) {
  std::array<TPriority, 3> order{};
  size_t next = 0;
  for (const TPriority priority : {prNormal, prLow})
    if (IsOwedShare(PrioStat, priority)) order[next++] = priority;
  for (const TPriority priority : {prHigh, prNormal, prLow})
    if (!IsOwedShare(PrioStat, priority)) order[next++] = priority;
  return order;
}

TDequeueThread::TDequeueThread(const TDivertEnvironment& Environment)
    : TDequeueThread(Environment, IsSniffMode(Environment.ProcessTable, Environment.Database)) {}

TDequeueThread::TDequeueThread(const TDivertEnvironment& Environment, bool SniffMode)
    : TQueueThread(Environment, SniffMode), FNewTokens(OpenNamedEvent(std::string(NewTokensAddedEventName))) {
  FOverlapped.Event = FIoComplete.Descriptor();
  FPendingBuffers.reserve(BatchLimit + 1);
  OpenHandle();
}

TDequeueThread::~TDequeueThread() { Stop(); }

void TDequeueThread::GetDivertParams(WINDIVERT_LAYER& Layer, int16_t& Priority, uint64_t& Flags) const {
  Layer = WINDIVERT_LAYER_NETWORK;
  Priority = -1;
  Flags = WINDIVERT_FLAG_SEND_ONLY | (FSniffMode ? uint64_t{WINDIVERT_FLAG_SNIFF} : 0);
}

void TDequeueThread::Execute() {
  if (FSniffMode) return;
  try {
    TMemoryStreamEx packetStream;
    TMemoryStreamEx addressStream;
    TAutoResetEvent* const events[] = {FNewPacket.get(), FNewTokens.get(), &FShutdown};
    const std::array descriptors{events[0]->Descriptor(), events[1]->Descriptor(), events[2]->Descriptor()};
    // The pass after termination was requested is the last one, and it is always
    // made: a request that comes while a pass is running leaves the shutdown event
    // set, so the wait returns at once for it.
    for (bool last = false; !last;) {
      const int signalled = WaitForReadable(descriptors, std::chrono::milliseconds(-1));
      if (signalled < 0) break;
      // Another waiter may have taken the signal first; collecting once more does no harm.
      events[signalled]->TryConsume();
      last = Terminated();
      // The last pass sends every packet still held, batch after batch: the library lets
      // them all go when the capture thread's handle closes, and each is counted as it
      // leaves. It ends at the first batch that is not full.
      bool full = true;
      while (full) {
        CollectPackets(packetStream, addressStream, last);
        full = last && addressStream.Size() >= static_cast<size_t>(BatchLimit) * sizeof(WINDIVERT_ADDRESS);
        if (packetStream.Size() == 0 || addressStream.Size() == 0) break;
        SendBatch(packetStream, addressStream, last);
        packetStream.Clear();
        addressStream.Clear();
      }
    }
    // What a capture thread queued after the last pass was let go with its handle.
    FEnvironment.ProcessTable.DropHeldPackets();
  } catch (const std::exception& Error) {
    LogFatal(Error);
  }
}

void TDequeueThread::CollectPackets(TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream, bool Unshaped) {
  const uint64_t ticks = FEnvironment.Clock.TickCount64();
  if (ticks >= FTimeStamp + FairnessWindowMs) {
    FTimeStamp = ticks;
    FPrioStat = {};
  }
  TProcessDictionary& table = FEnvironment.ProcessTable;
  TLockGuard guard(table);
  FBatchNumber = table.ReinjectedBatches().load(std::memory_order_relaxed) + 1;
  // Packets that waited too long for their flow's owner go on unshaped; at the last
  // pass every waiting packet does.
  if (Unshaped)
    table.PendingFlows(guard).ReleaseAll(table.PassQueue(guard));
  else
    table.PendingFlows(guard).Expire(FEnvironment.Clock.MultimediaTime(), table.PassQueue(guard));
  int32_t count = 0;
  // On the computer-wide bucket a class takes no tokens of a direction that a class
  // served before it waits for: a class with smaller packets would otherwise use each
  // refill before the other's head packet fits, and win the whole limit. A class owed
  // its share goes first, so the shares of the rule hold on a shared bucket too.
  TSharedWait earlierWaits;
  const std::array<TPriority, 3> order =
      Unshaped ? std::array<TPriority, 3>{prHigh, prNormal, prLow} : PriorityServiceOrder(FPrioStat);
  for (const TPriority priority : order) {
    if (!Unshaped && !CanServePriority(priority)) continue;
    TSharedWait classWaits = earlierWaits;
    for (int32_t i = 0; i < table.Count() && count < BatchLimit; ++i) {
      TProcessItem& process = table.Item(i);
      if (process.Priority() == priority)
        ServeProcess(process, priority, PacketStream, AddressStream, Unshaped, count, earlierWaits, classWaits);
    }
    earlierWaits = classWaits;
  }
  // What the process queues left of the batch goes to packets of no shaped process,
  // neither counted nor charged.
  TPacketQueue& passQueue = table.PassQueue(guard);
  uint64_t key = 0;
  int32_t size = 0;
  while (count < BatchLimit && DequeueBuffer(passQueue, PacketStream, AddressStream, key, size))
    ++count;
}

void TDequeueThread::ServeProcess(TProcessItem& Process, TPriority Priority, TMemoryStreamEx& PacketStream,
                                  TMemoryStreamEx& AddressStream, bool Unshaped, int32_t& Count,
                                  const TSharedWait& Before, TSharedWait& Found) {
  TShapingParams& params = FEnvironment.ProcessTable.EffectiveShapingParams(Process);
  const bool shared =
      !Unshaped && &params == &FEnvironment.ProcessTable.ShapingParams() && params.CtrlType() == ctLimited;
  const uint32_t now = FEnvironment.Clock.MultimediaTime();
  TProcessQueue& recvLane = Process.RecvLane();
  TProcessQueue& sendLane = Process.SendLane();
  const int32_t largestRecv = Unshaped ? 0 : params.LargestRecvPacket(shared);
  const int32_t largestSend = Unshaped ? 0 : params.LargestSendPacket(shared);
  if (largestRecv > 0) recvLane.SortArrivals();
  if (largestSend > 0) sendLane.SortArrivals();
  for (;;) {
    if (largestRecv > 0) recvLane.SplitHead(largestRecv);
    if (largestSend > 0) sendLane.SplitHead(largestSend);
    // The class's share is looked at again before each repetition: a class refused
    // for a while has much queued, and taking all of it at its next turn would give
    // it far more than its share of the window. A class that has its share keeps no
    // one else waiting.
    if (!Unshaped && !CanServePriority(Priority)) return;
    const bool canRecv = Unshaped || (params.CanDequeueRecv(recvLane, now) && !(shared && Before.Recv));
    const bool canSend = Unshaped || (params.CanDequeueSend(sendLane, now) && !(shared && Before.Send));
    if (shared && !canRecv && !recvLane.Empty()) Found.Recv = true;
    if (shared && !canSend && !sendLane.Empty()) Found.Send = true;
    if ((!canRecv && !canSend) || Count >= BatchLimit) return;
    bool taken = false;
    uint64_t key = 0;
    int32_t size = 0;
    for (const bool outbound : {false, true}) {
      if (!(outbound ? canSend : canRecv) ||
          !DequeueBuffer(outbound ? sendLane : recvLane, PacketStream, AddressStream, key, size))
        continue;
      // The packet's bytes are the last ones written to the stream, its block the last pending.
      const WINDIVERT_ADDRESS& addr = FPendingBuffers.back()->Addr;
      FPrioStat[Priority] += addr.WholeLength(static_cast<uint32_t>(size));
      CountLeavingPacket(FEnvironment.Driver.HelperParsePacket, Process, params, addr, key,
                         PacketStream.Memory() + PacketStream.Size() - size, size);
      ++Count;
      taken = true;
    }
    // The capture thread sends none of the process's packets until this batch is out.
    if (taken) Process.SetReinjectionBatch(FBatchNumber);
    if (Unshaped && !taken) return;
  }
}

bool TDequeueThread::DequeueBuffer(TPacketQueue& Queue, TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream,
                                   uint64_t& Key, int32_t& Size) {
  if (Queue.empty()) return false;
  std::unique_ptr<TDataBuffer> block = std::move(Queue.front());
  Queue.pop_front();
  TakeIntoBatch(std::move(block), PacketStream, AddressStream, Key, Size);
  return true;
}

bool TDequeueThread::DequeueBuffer(TProcessQueue& Queue, TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream,
                                   uint64_t& Key, int32_t& Size) {
  std::unique_ptr<TDataBuffer> block = Queue.PopHead();
  if (!block) return false;
  TakeIntoBatch(std::move(block), PacketStream, AddressStream, Key, Size);
  return true;
}

void TDequeueThread::TakeIntoBatch(std::unique_ptr<TDataBuffer> Block, TMemoryStreamEx& PacketStream,
                                   TMemoryStreamEx& AddressStream, uint64_t& Key, int32_t& Size) {
  PacketStream.Write(Block->Data, static_cast<size_t>(Block->Size));
  AddressStream.Write(&Block->Addr, sizeof(Block->Addr));
  Key = Block->Hash;
  Size = Block->Size;
  FPendingBuffers.push_back(std::move(Block));
}

void TDequeueThread::FreePendingBuffers() {
  FPendingBuffers.clear();
  FFailedBlocks = 0;
}

void TDequeueThread::SendBatch(TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream, bool Unshaped) {
  SendCollected(PacketStream, AddressStream, Unshaped);
  FEnvironment.ProcessTable.ReinjectedBatches().store(FBatchNumber, std::memory_order_release);
}

void TDequeueThread::SendCollected(TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream, bool Unshaped) {
  TWinDivertLibrary& driver = FEnvironment.Driver;
  const auto packetSize = static_cast<uint32_t>(PacketStream.Size());
  uint32_t sent = 0;
  if (driver.SendEx(FWinDivert.Get(), PacketStream.Memory(), packetSize, &sent, 0,
                    reinterpret_cast<const WINDIVERT_ADDRESS*>(AddressStream.Memory()),
                    static_cast<uint32_t>(AddressStream.Size()), &FOverlapped)) {
    FreePendingBuffers();
    if (!Unshaped && sent != packetSize) SendShort(sent, packetSize);
    return;
  }
  const uint32_t error = driver.LastError();
  if (error != WINDIVERT_ERROR_IO_PENDING) {
    // The batch is lost; its blocks are freed after the next send, whatever that
    // gives, so that a send that keeps failing holds no more than one batch.
    FPendingBuffers.erase(FPendingBuffers.begin(), FPendingBuffers.begin() + static_cast<ptrdiff_t>(FFailedBlocks));
    FFailedBlocks = FPendingBuffers.size();
    SendFailed(error);
    return;
  }
  FreePendingBuffers();
  // The status is read again after the wait: its acquiring load is what makes the
  // library's count of bytes, stored before it, visible here.
  const std::array descriptor{FIoComplete.Descriptor()};
  while (FOverlapped.LoadStatus() == WINDIVERT_STATUS_PENDING)
    WaitForReadable(descriptor, std::chrono::milliseconds(-1));
  if (!Unshaped && FOverlapped.Transferred != packetSize) SendShort(FOverlapped.Transferred, packetSize);
}

void TDequeueThread::SendFailed(uint32_t ErrorCode) {
  if (FErrorCount >= MaxLoggedErrors) return;
  if (TLogger* logger = GLogger.Get()) logger->ErrorFmt(SendFailedText, static_cast<int>(ErrorCode));
  ++FErrorCount;
}

void TDequeueThread::SendShort(uint64_t Sent, uint64_t Expected) {
  // Ending the service over it would drop every held packet and rule: logged like a
  // failed send instead.
  if (FErrorCount >= MaxLoggedErrors) return;
  if (TLogger* logger = GLogger.Get())
    logger->ErrorFmt(SendShortText, static_cast<unsigned long long>(Sent), static_cast<unsigned long long>(Expected));
  ++FErrorCount;
}
