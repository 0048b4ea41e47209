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

// The order in which the classes are served.
constexpr std::array<TPriority, 3> PriorityServiceOrder = {prHigh, prNormal, prLow};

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
      CollectPackets(packetStream, addressStream, last);
      if (packetStream.Size() == 0 || addressStream.Size() == 0) continue;
      SendBatch(packetStream, addressStream, last);
      packetStream.Clear();
      addressStream.Clear();
    }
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
    table.PendingFlows().ReleaseAll(table.PassQueue());
  else
    table.PendingFlows().Expire(FEnvironment.Clock.MultimediaTime(), table.PassQueue());
  int32_t count = 0;
  // A lower class takes no tokens of the computer-wide bucket that a higher one waits
  // for: its smaller packets would otherwise use each refill before the higher class's
  // larger head packet fits, and win the whole limit.
  TSharedWait higherWaits;
  for (const TPriority priority : PriorityServiceOrder) {
    if (!Unshaped && !CanServePriority(priority)) continue;
    TSharedWait classWaits = higherWaits;
    for (int32_t i = 0; i < table.Count() && count < BatchLimit; ++i) {
      TProcessItem& process = table.Item(i);
      if (process.Priority() == priority)
        ServeProcess(process, priority, PacketStream, AddressStream, Unshaped, count, higherWaits, classWaits);
    }
    higherWaits = classWaits;
  }
  // What the process queues left of the batch goes to packets of no shaped process,
  // neither counted nor charged.
  TPacketQueue& passQueue = table.PassQueue();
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
  TPacketQueue& recvQueue = Process.RecvQueue();
  TPacketQueue& sendQueue = Process.SendQueue();
  for (;;) {
    const bool canRecv = Unshaped || (params.CanDequeueRecv(recvQueue, now) && !(shared && Before.Recv));
    const bool canSend = Unshaped || (params.CanDequeueSend(sendQueue, now) && !(shared && Before.Send));
    if (shared && !canRecv && !recvQueue.empty()) Found.Recv = true;
    if (shared && !canSend && !sendQueue.empty()) Found.Send = true;
    if ((!canRecv && !canSend) || Count >= BatchLimit) return;
    // The class's share is looked at again before each repetition: a class refused
    // for a while has much queued, and taking all of it at its next turn would give
    // it far more than its share of the window.
    if (!Unshaped && !CanServePriority(Priority)) return;
    bool taken = false;
    uint64_t key = 0;
    int32_t size = 0;
    if (canRecv && DequeueBuffer(recvQueue, PacketStream, AddressStream, key, size)) {
      FPrioStat[Priority] += static_cast<uint64_t>(size);
      Process.AddRecv(static_cast<uint64_t>(size));
      params.LowerRecvTokens(size);
      if (TConnectionItem* connection = Process.Connections().GetItem(key))
        connection->AddRecv(static_cast<uint64_t>(size));
      ++Count;
      taken = true;
    }
    if (canSend && DequeueBuffer(sendQueue, PacketStream, AddressStream, key, size)) {
      FPrioStat[Priority] += static_cast<uint64_t>(size);
      Process.AddSend(static_cast<uint64_t>(size));
      params.LowerSendTokens(size);
      if (TConnectionItem* connection = Process.Connections().GetItem(key)) {
        connection->AddSend(static_cast<uint64_t>(size));
        // The packet's bytes are the last ones written to the stream.
        connection->GetHostName(FEnvironment.Driver.HelperParsePacket,
                                PacketStream.Memory() + PacketStream.Size() - size, static_cast<uint32_t>(size));
      }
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
  PacketStream.Write(block->Data, static_cast<size_t>(block->Size));
  AddressStream.Write(&block->Addr, sizeof(block->Addr));
  Key = block->Hash;
  Size = block->Size;
  FPendingBuffers.push_back(std::move(block));
  return true;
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
