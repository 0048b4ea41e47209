#include "Core.Threads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Common.Format.h"
#include "Core.ExecWatcher.h"
#include "Core.FastHash.h"
#include "Core.Logger.h"
#include "Core.ProcessTable.h"
#include "Core.Settings.h"
#include "General.SQLiteDB.h"
#include "IPUtil.h"
#include "MultimediaTimer.h"
#include "QVDriver.HeaderFields.h"

namespace {

constexpr const char* BaseFilterText = "!loopback && (tcp || udp)";
constexpr const char* FilterRangeClause = " && (remoteAddr < %s || remoteAddr > %s)";
constexpr const char* ImpostorFilterPrefix = "!impostor && ";
constexpr const char* RecvFailedText = "Recv() failed with error %u";
constexpr const char* RecvFailedAgainText = "Recv() failed %u more times, last with error %u";
constexpr const char* RecvExFailedText = "RecvEx() failed with error %u";
constexpr const char* SendAtOnceFailedText = "SendEx() of packets sent at once failed (%u)";

constexpr const char* ProcessControlsQuery = "SELECT COUNT(*) FROM PROCESS WHERE (CTRL_TYPE <> 0) OR (PRIORITY <> 0)";
constexpr const char* DeviceControlQuery = "SELECT COUNT(*) FROM DEVICE WHERE (ID = 0) AND (CTRL_TYPE <> 0)";

// How long a thread rests after a failed receive before it tries again.
constexpr auto FailurePause = std::chrono::milliseconds(10);

// The first cell of a whole-table query's only row, as an integer.
int64_t CountRows(TSQLiteDBEx& Database, const char* SQL) {
  struct TTableCloser {
    TSQLiteDBEx& Database;
    ~TTableCloser() { Database.CloseTable(); }
  };
  Database.FetchTable(SQL);
  TTableCloser closer{Database};
  // Cell 0 holds the column's name, cell 1 the count.
  return std::stoll(Database.GetResultSet(1));
}

// An address of a flow record (four host-order words, least significant first) in
// network byte order.
TIPv6Bytes NetworkBytesOf(const uint32_t (&Words)[4]) {
  TIPv6Bytes bytes{};
  for (int word = 0; word < 4; ++word) {
    const uint32_t value = ByteSwap32(Words[3 - word]);
    std::memcpy(bytes.data() + word * 4, &value, sizeof(value));
  }
  return bytes;
}

} // namespace

// ---------------------------------------------------------------------------
// Clocks

uint32_t TDivertClock::MultimediaTime() const { return ::MultimediaTime(); }

uint64_t TDivertClock::TickCount64() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

const TDivertClock& SystemDivertClock() {
  static const TDivertClock Clock;
  return Clock;
}

// ---------------------------------------------------------------------------
// TDivertThread

TDivertThread::TDivertThread(const TDivertEnvironment& Environment) : FEnvironment(Environment) {}

TDivertThread::~TDivertThread() {
  Stop();
  FWinDivert.Close();
}

std::string TDivertThread::BaseFilter(TSettings& Settings) {
  std::string filter = BaseFilterText;
  TLockGuard guard(Settings);
  if (Settings.FilterUsed())
    for (const TFilterItem& range : Settings.FilterList())
      filter += Format(FilterRangeClause, range.AddrLo().ToString().c_str(), range.AddrHi().ToString().c_str());
  return filter;
}

void TDivertThread::OpenHandle(uint32_t Queues) {
  WINDIVERT_LAYER layer = WINDIVERT_LAYER_NETWORK;
  int16_t priority = 0;
  uint64_t flags = 0;
  GetDivertParams(layer, priority, flags);
  const std::string filter = GetFilter();
  TWinDivertLibrary& driver = FEnvironment.Driver;
  flags |= WINDIVERT_FLAG_NO_INSTALL;
  const WINDIVERT_HANDLE handle = Queues > 1 ? driver.OpenQueues(filter.c_str(), priority, flags, Queues)
                                             : driver.Open(filter.c_str(), layer, priority, flags);
  if (handle == WINDIVERT_INVALID_HANDLE) driver.RaiseLastError();
  FWinDivert = TDivertHandle(driver, handle);
}

void TDivertThread::TerminationRequested() {
  TWaitableThread::TerminationRequested();
  if (FWinDivert.Valid() && NeedsRecvShutdown())
    FEnvironment.Driver.Shutdown(FWinDivert.Get(), WINDIVERT_SHUTDOWN_RECV);
}

void TDivertThread::PacketsQueued(TAutoResetEvent& NewPacket) {
  // The shaping timer first: the reinjection thread may find the packets waiting for it.
  FEnvironment.ProcessTable.WakeShaping();
  NewPacket.Set();
}

void TDivertThread::PauseAfterFailure() {
  if (!Terminated()) FShutdown.Wait(FailurePause);
}

void TDivertThread::LogFatal(const std::exception& Error) {
  if (TLogger* logger = GLogger.Get())
    logger->Fatal(Error.what());
  else
    throw;
}

// ---------------------------------------------------------------------------
// TFlowThread

TFlowThread::TFlowThread(const TDivertEnvironment& Environment)
    : TDivertThread(Environment), FNewPacket(OpenNamedEvent(std::string(NewPacketAddedEventName))),
      FRecvFailures(RecvFailedText, RecvFailedAgainText) {
  OpenHandle();
}

TFlowThread::~TFlowThread() { Stop(); }

void TFlowThread::GetDivertParams(WINDIVERT_LAYER& Layer, int16_t& Priority, uint64_t& Flags) const {
  Layer = WINDIVERT_LAYER_FLOW;
  Priority = 1;
  Flags = WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY;
}

void TFlowThread::Execute() {
  try {
    TWinDivertLibrary& driver = FEnvironment.Driver;
    while (!Terminated()) {
      WINDIVERT_ADDRESS addr{};
      if (!driver.Recv(FWinDivert.Get(), nullptr, 0, nullptr, &addr)) {
        const uint32_t error = driver.LastError();
        if (error != WINDIVERT_ERROR_NO_DATA) FRecvFailures.Failed(error, FEnvironment.Clock.TickCount64());
        PauseAfterFailure();
        continue;
      }
      FRecvFailures.Succeeded();
      HandleFlowEvent(addr);
    }
  } catch (const std::exception& Error) {
    LogFatal(Error);
  }
}

uint64_t FlowKeyOf(const WINDIVERT_ADDRESS& Addr) {
  const WINDIVERT_DATA_TUPLE tuple = Addr.Flow.Tuple;
  if (Addr.IPv6()) {
    TFlowTuple6 flow{};
    flow.AddrA = NetworkBytesOf(tuple.LocalAddr);
    flow.AddrB = NetworkBytesOf(tuple.RemoteAddr);
    flow.PortA = ByteSwap16(tuple.LocalPort);
    flow.PortB = ByteSwap16(tuple.RemotePort);
    flow.Protocol = tuple.Protocol;
    return HashFlowTuple(flow);
  }
  TFlowTuple4 flow{};
  flow.AddrA = ByteSwap32(tuple.LocalAddr[0]);
  flow.AddrB = ByteSwap32(tuple.RemoteAddr[0]);
  flow.PortA = ByteSwap16(tuple.LocalPort);
  flow.PortB = ByteSwap16(tuple.RemotePort);
  flow.Protocol = tuple.Protocol;
  return HashFlowTuple(flow);
}

void TFlowThread::HandleFlowEvent(const WINDIVERT_ADDRESS& Addr) {
  const uint8_t event = Addr.Event();
  if (event != WINDIVERT_EVENT_FLOW_ESTABLISHED && event != WINDIVERT_EVENT_FLOW_DELETED) return;
  const uint32_t processId = Addr.Flow.ProcessId;
  const uint64_t key = FlowKeyOf(Addr);
  if (processId == SystemProcessId || processId == FEnvironment.ServiceProcessId) {
    // Not followed, yet packets that came first may wait for this event.
    TProcessDictionary& table = FEnvironment.ProcessTable;
    TLockGuard guard(table);
    if (event == WINDIVERT_EVENT_FLOW_ESTABLISHED)
      Untrack(guard, key);
    else
      ForgetUntracked(guard, key);
    return;
  }
  if (event == WINDIVERT_EVENT_FLOW_ESTABLISHED)
    FlowEstablished(Addr, key);
  else
    FlowDeleted(Addr, key);
}

namespace {

TIPAddr AddressOf(bool IPv6, const uint32_t (&Words)[4]) {
  return IPv6 ? TIPAddr::Create(NetworkBytesOf(Words)) : TIPAddr::Create(ByteSwap32(Words[0]));
}

// With the address filter on, flows that stay within the local networks are not tracked.
bool IsExemptFlow(const TIPAddr& Local, const TIPAddr& Remote) {
  if (!Local.IsGlobal() && !Remote.IsGlobal()) return true;
  return Local.Ver == atIPv6 && Remote.Ver == atIPv6 && std::memcmp(Local.V6Addr.data(), Remote.V6Addr.data(), 8) == 0;
}

} // namespace

TConnectionItem* CountLeavingBytes(TProcessItem& Process, TShapingParams& Params, bool Outbound, uint64_t Key,
                                   int32_t Size) {
  const auto bytes = static_cast<uint64_t>(Size);
  TConnectionItem* connection = Process.Connections().GetItem(Key);
  if (!Outbound) {
    Process.AddRecv(bytes);
    Params.LowerRecvTokens(Size);
    if (connection != nullptr) connection->AddRecv(bytes);
    return connection;
  }
  Process.AddSend(bytes);
  Params.LowerSendTokens(Size);
  if (connection != nullptr) connection->AddSend(bytes);
  return connection;
}

void CountLeavingPacket(TParsePacket ParsePacket, TProcessItem& Process, TShapingParams& Params,
                        const WINDIVERT_ADDRESS& Addr, uint64_t Key, const uint8_t* Data, int32_t Size) {
  const bool outbound = Addr.Outbound();
  const auto whole = static_cast<int32_t>(Addr.WholeLength(static_cast<uint32_t>(Size)));
  TConnectionItem* connection = CountLeavingBytes(Process, Params, outbound, Key, whole);
  if (outbound && connection != nullptr) connection->GetHostName(ParsePacket, Data, static_cast<uint32_t>(Size));
}

void TFlowThread::FlowEstablished(const WINDIVERT_ADDRESS& Addr, uint64_t Key) {
  bool filterUsed;
  {
    TLockGuard guard(FEnvironment.Settings);
    filterUsed = FEnvironment.Settings.FilterUsed();
  }
  const WINDIVERT_DATA_FLOW flow = Addr.Flow;
  TProcessDictionary& table = FEnvironment.ProcessTable;
  // Declared before the lock guard: held packets of a blocked process are freed after
  // the lock is released.
  TPendingFlows::TArrival arrival;
  // A process not in the table yet gets its item, whose facts and row are read
  // without the table lock; the connection is added under the lock once it is there.
  // So does a process whose item was made for the program it ran before it replaced it
  // (exec): the connection is the new program's, under its controls.
  const std::string program = table.CurrentProgram(flow.ProcessId);
  std::unique_ptr<TProcessItem> created;
  bool made = false;
  for (;;) {
    {
      TLockGuard guard(table);
      TProcessItem* process =
          made ? &table.AddProcess(guard, std::move(created)) : table.FindLiveProcess(guard, flow.ProcessId);
      if (process != nullptr && (made || program.empty() || process->FileName() == program)) {
        if (process->Connections().ContainsKey(Key)) return;
        TConnectionItem* connection =
            process->Skipped() ? nullptr : AddConnection(guard, *process, Addr, Key, filterUsed);
        if (connection == nullptr)
          Untrack(guard, Key);
        else
          TakeArrival(guard, *process, *connection, Key, arrival);
        return;
      }
    }
    created = table.CreateProcessItem(flow.ProcessId);
    made = true;
  }
}

TConnectionItem* TFlowThread::AddConnection(const TLockGuard<TProcessDictionary>& Held, TProcessItem& Process,
                                            const WINDIVERT_ADDRESS& Addr, uint64_t Key, bool FilterUsed) {
  const WINDIVERT_DATA_FLOW flow = Addr.Flow;
  const TIPAddr local = AddressOf(Addr.IPv6(), flow.Tuple.LocalAddr);
  const TIPAddr remote = AddressOf(Addr.IPv6(), flow.Tuple.RemoteAddr);
  if (FilterUsed && IsExemptFlow(local, remote)) return nullptr;
  TProcessDictionary& table = FEnvironment.ProcessTable;
  auto connection = std::make_unique<TConnectionItem>(table.EndpointNaming());
  TConnectionItem& added = *connection;
  connection->Local().SetAddr(local);
  connection->Local().SetPort(flow.Tuple.LocalPort);
  connection->Remote().SetAddr(remote);
  connection->Remote().SetPort(flow.Tuple.RemotePort);
  connection->SetProtocol(flow.Tuple.Protocol);
  connection->SetOutbound(Addr.Outbound());
  Process.Connections().Add(Key, std::move(connection));
  table.FlowHash(Held).SetItem(Key, flow.ProcessId);
  return &added;
}

void TFlowThread::TakeArrival(const TLockGuard<TProcessDictionary>& Held, TProcessItem& Process,
                              TConnectionItem& Connection, uint64_t Key, TPendingFlows::TArrival& Arrival) {
  TProcessDictionary& table = FEnvironment.ProcessTable;
  Arrival = table.PendingFlows(Held).Take(Key);
  // Before the bytes count: the host name is looked for in a connection's first bytes only.
  for (const std::unique_ptr<TDataBuffer>& copy : Arrival.Copies)
    Connection.GetHostName(FEnvironment.Driver.HelperParsePacket, copy->Data, static_cast<uint32_t>(copy->Size));
  if (Arrival.SendBytes > 0) {
    Process.AddSend(Arrival.SendBytes);
    Connection.AddSend(Arrival.SendBytes);
  }
  if (Arrival.RecvBytes > 0) {
    Process.AddRecv(Arrival.RecvBytes);
    Connection.AddRecv(Arrival.RecvBytes);
  }
  if (Arrival.Held.empty() || table.EffectiveShapingParams(Process).CtrlType() == ctBlocked) return;
  // The held packets go first, in their order: the flow's later ones find its key now.
  for (std::unique_ptr<TDataBuffer>& block : Arrival.Held)
    (block->Addr.Outbound() ? Process.SendLane() : Process.RecvLane()).Push(block);
  PacketsQueued(*FNewPacket);
}

void TFlowThread::Untrack(const TLockGuard<TProcessDictionary>& Held, uint64_t Key) {
  TProcessDictionary& table = FEnvironment.ProcessTable;
  const size_t passing = table.PassQueue(Held).size();
  table.PendingFlows(Held).Untrack(Key, table.PassQueue(Held), FEnvironment.Clock.MultimediaTime());
  if (table.PassQueue(Held).size() != passing) PacketsQueued(*FNewPacket);
}

void TFlowThread::ForgetUntracked(const TLockGuard<TProcessDictionary>& Held, uint64_t Key) {
  TProcessDictionary& table = FEnvironment.ProcessTable;
  const size_t passing = table.PassQueue(Held).size();
  table.PendingFlows(Held).Forget(Key, table.PassQueue(Held));
  if (table.PassQueue(Held).size() != passing) PacketsQueued(*FNewPacket);
}

void TFlowThread::FlowDeleted(const WINDIVERT_ADDRESS& Addr, uint64_t Key) {
  TProcessDictionary& table = FEnvironment.ProcessTable;
  TLockGuard guard(table);
  uint32_t owner = 0;
  table.ForgetBlockedLeftover(guard, Key);
  if (!table.FlowHash(guard).TryGetValue(Key, owner)) {
    ForgetUntracked(guard, Key);
    return;
  }
  if (TProcessItem* process = table.GetItem(Addr.Flow.ProcessId)) process->Connections().Remove(Key);
  table.FlowHash(guard).Remove(Key);
  // The last copies and packets of the flow may still be on their way.
  table.PendingFlows(guard).Ended(Key, owner, FEnvironment.Clock.MultimediaTime());
}

// ---------------------------------------------------------------------------
// TQueueThread

TQueueThread::TQueueThread(const TDivertEnvironment& Environment, bool SniffMode)
    : TDivertThread(Environment), FNewPacket(OpenNamedEvent(std::string(NewPacketAddedEventName))),
      FSniffMode(SniffMode) {}

TQueueThread::~TQueueThread() { Stop(); }

bool TQueueThread::IsSniffMode(TProcessDictionary& ProcessTable, TSQLiteDBEx& Database) {
  return HeldControlsAllowSniffing(ProcessTable) && StoredControlsAllowSniffing(Database);
}

bool TQueueThread::HeldControlsAllowSniffing(TProcessDictionary& ProcessTable) {
  // Controls that live only in memory must take effect too. So must an automatic-block
  // entry whose program has not been met yet: copies could not hold back its first
  // packets, which would leave before its item blocks them.
  TLockGuard guard(ProcessTable);
  return !ProcessTable.HoldsUnstoredControls(guard) && ProcessTable.AutoBlock(guard).Count() == 0;
}

bool TQueueThread::StoredControlsAllowSniffing(TSQLiteDBEx& Database) {
  TLockGuard guard(Database);
  return CountRows(Database, ProcessControlsQuery) == 0 && CountRows(Database, DeviceControlQuery) == 0;
}

bool TQueueThread::SniffModeChanged() const {
  return IsSniffMode(FEnvironment.ProcessTable, FEnvironment.Database) != FSniffMode;
}

// ---------------------------------------------------------------------------
// TEnqueueThread

TEnqueueThread::TEnqueueThread(const TDivertEnvironment& Environment)
    : TEnqueueThread(Environment, IsSniffMode(Environment.ProcessTable, Environment.Database)) {}

TEnqueueThread::TEnqueueThread(const TDivertEnvironment& Environment, bool SniffMode, uint32_t Queues)
    : TQueueThread(Environment, SniffMode), FHoldFirst(Environment.Driver.AnnounceFlows != nullptr) {
  const TWinDivertLibrary& driver = Environment.Driver;
  // Each queue's packets are received in place from that queue alone.
  const bool byQueue =
      !SniffMode && driver.OpenQueues != nullptr && driver.RecvInPlaceFrom != nullptr && driver.SendGathered != nullptr;
  const uint32_t queues = byQueue ? std::clamp<uint32_t>(Queues, 1, QVDRIVER_QUEUES_MAX) : 1;
  OpenHandle(queues);
  if (queues == 1) return;
  FQueue = 0;
  for (uint32_t queue = 1; queue < queues; ++queue)
    FOtherQueues.push_back(std::make_unique<TEnqueueThread>(TQueueKey{}, *this, queue));
}

TEnqueueThread::TEnqueueThread(TQueueKey, const TEnqueueThread& First, uint32_t Queue)
    : TQueueThread(First.FEnvironment, First.FSniffMode), FFailuresLogged(First.FFailuresLogged), FQueue(Queue),
      FHoldFirst(First.FHoldFirst) {
  FWinDivert = First.FWinDivert;
  FHeaderCopies.SharesHandleWith(First.FHeaderCopies);
}

TEnqueueThread::~TEnqueueThread() { Stop(); }

uint32_t TEnqueueThread::DefaultQueueCount() {
  return std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, MaxCaptureQueues);
}

void TEnqueueThread::TerminationRequested() {
  TQueueThread::TerminationRequested();
  for (const std::unique_ptr<TEnqueueThread>& other : FOtherQueues)
    other->Terminate();
}

void TEnqueueThread::GetDivertParams(WINDIVERT_LAYER& Layer, int16_t& Priority, uint64_t& Flags) const {
  Layer = WINDIVERT_LAYER_NETWORK;
  Priority = 0;
  // Diverting, it also sends the packets that need not wait. Copies are counted at
  // their packets' lengths, and only their starts are read: short ones do.
  Flags = FSniffMode ? uint64_t{WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_SNIFF | QVDRIVER_FLAG_SHORT_COPIES} : 0;
}

std::string TEnqueueThread::GetFilter() const { return ImpostorFilterPrefix + TDivertThread::GetFilter(); }

namespace {

// Runs the other queues' capture threads for as long as it lives.
class TRunningAlongside {
public:
  explicit TRunningAlongside(const std::vector<std::unique_ptr<TEnqueueThread>>& Threads) : FThreads(Threads) {
    for (const std::unique_ptr<TEnqueueThread>& thread : FThreads)
      thread->Start();
  }
  ~TRunningAlongside() {
    for (const std::unique_ptr<TEnqueueThread>& thread : FThreads)
      thread->Stop();
  }
  TRunningAlongside(const TRunningAlongside&) = delete;
  TRunningAlongside& operator=(const TRunningAlongside&) = delete;

private:
  const std::vector<std::unique_ptr<TEnqueueThread>>& FThreads;
};

} // namespace

void TEnqueueThread::Execute() {
  const TRunningAlongside others(FOtherQueues);
  try {
    TWinDivertLibrary& driver = FEnvironment.Driver;
    // Diverted packets are looked at where the library read them: only those that wait
    // are copied (into blocks of their own). Copies are padded to their packets' lengths
    // as they are received.
    const bool inPlace =
        FQueue.has_value() || (!FSniffMode && driver.RecvInPlace != nullptr && driver.SendGathered != nullptr);
    const auto packets = inPlace ? nullptr : std::make_unique_for_overwrite<uint8_t[]>(DivertPacketBufferSize);
    const auto views = inPlace ? std::make_unique_for_overwrite<QVDRIVER_PACKET[]>(DivertBatchPackets) : nullptr;
    const auto addresses = std::make_unique<WINDIVERT_ADDRESS[]>(DivertBatchPackets);
    while (!Terminated())
      ReceiveBatch(packets.get(), addresses.get(), views.get());
    // The handle took its last packet when termination shut its receive side down (a
    // handle that replaces it takes the next ones): what it took before is read to the
    // end and counted, sent or queued like any other, rather than let go unseen.
    while (ReceiveBatch(packets.get(), addresses.get(), views.get())) {
    }
  } catch (const std::exception& Error) {
    LogFatal(Error);
  }
}

bool TEnqueueThread::ReceiveBatch(uint8_t* Packets, WINDIVERT_ADDRESS* Addr, QVDRIVER_PACKET* InPlace) {
  TWinDivertLibrary& driver = FEnvironment.Driver;
  uint32_t received = 0;
  uint32_t count = DivertBatchPackets;
  uint32_t addressLength = DivertAddressBufferSize;
  const bool done = FQueue               ? driver.RecvInPlaceFrom(FWinDivert.Get(), *FQueue, InPlace, Addr, &count)
                    : InPlace != nullptr ? driver.RecvInPlace(FWinDivert.Get(), InPlace, Addr, &count)
                                         : driver.RecvEx(FWinDivert.Get(), Packets, DivertPacketBufferSize, &received,
                                                         0, Addr, &addressLength, nullptr);
  if (!done) {
    const uint32_t error = driver.LastError();
    if (error != WINDIVERT_ERROR_NO_DATA && MayLogFailure())
      if (TLogger* logger = GLogger.Get()) logger->ErrorFmt(RecvExFailedText, error);
    PauseAfterFailure();
    return false;
  }
  const bool queued = InPlace != nullptr
                          ? ProcessBatch(InPlace, Addr, count)
                          : ProcessBatch(Packets, received, Addr, addressLength / sizeof(WINDIVERT_ADDRESS));
  if (queued) PacketsQueued(*FNewPacket);
  return true;
}

bool TEnqueueThread::ProcessBatch(const uint8_t* Packets, uint32_t Length, const WINDIVERT_ADDRESS* Addr,
                                  uint32_t Count) {
  // The batch is parsed and copied without the table lock, then handed over under one hold of it.
  FParsed.clear();
  const uint8_t* position = Packets;
  uint32_t left = Length;
  for (uint32_t index = 0; index < Count && left > 0; ++index) {
    TParsedPacket packet;
    if (!ParseNextPacket(position, left, packet)) break;
    FParsed.push_back(packet);
  }
  return ProcessParsed(Packets, Length, Addr);
}

bool TEnqueueThread::ProcessBatch(const QVDRIVER_PACKET* Packets, const WINDIVERT_ADDRESS* Addr, uint32_t Count) {
  FParsed.clear();
  for (uint32_t index = 0; index < Count; ++index) {
    const uint8_t* position = Packets[index].Data;
    uint32_t left = Packets[index].Length;
    TParsedPacket packet;
    // Like a walk of packets back to back, it ends at the first that cannot be parsed.
    if (!ParseNextPacket(position, left, packet)) break;
    FParsed.push_back(packet);
  }
  return ProcessParsed(nullptr, 0, Addr);
}

bool TEnqueueThread::ProcessParsed(const uint8_t* Packets, uint32_t Length, const WINDIVERT_ADDRESS* Addr) {
  const uint32_t now = FEnvironment.Clock.MultimediaTime();
  TProcessDictionary& table = FEnvironment.ProcessTable;
  FAsked.clear();
  FAskedAddresses.clear();
  if (FSniffMode) {
    {
      TLockGuard guard(table);
      table.PendingFlows(guard).Expire(now, table.PassQueue(guard));
      for (size_t index = 0; index < FParsed.size(); ++index)
        CountPacket(guard, FParsed[index], Addr[index], now);
    }
    AskForOwners();
    return false;
  }
  // Packets that go at once are counted and sent from the batch itself; only those that
  // wait get a block of their own.
  FSendAtOnce.assign(FParsed.size(), false);
  bool queued = false;
  FHeaderCopies.Refresh();
  // A process that ran another program before it sent a packet of the batch awaits that
  // program's item before the packet is decided, though the watcher may not have read
  // of the exec yet.
  if (FEnvironment.ExecWatcher != nullptr) FEnvironment.ExecWatcher->CatchUp(FExecsSeen);
  {
    TLockGuard guard(table);
    TPendingFlows& pending = table.PendingFlows(guard);
    pending.Expire(now, table.PassQueue(guard));
    // Connections that ended come whole again: a new one on their addresses and ports
    // must not come short before its owner is known.
    if (!pending.VisitEndedSince(FEndedSeen, [this](uint64_t Key) { FHeaderCopies.Forget(Key); }))
      FHeaderCopies.ForgetAll();
    for (size_t index = 0; index < FParsed.size(); ++index) {
      FSendAtOnce[index] = EnqueuePacket(guard, FParsed[index], Addr[index], now);
      queued = queued || !FSendAtOnce[index];
    }
    queued = queued || !table.PassQueue(guard).empty();
  }
  SendAtOnce(Packets, Length, Addr);
  FHeaderCopies.Apply(FEnvironment.Driver, FWinDivert.Get());
  AskForOwners();
  return queued;
}

void TEnqueueThread::NoteAsk(TPendingFlows::TVerdict Verdict, const TParsedPacket& Packet,
                             const WINDIVERT_ADDRESS& Addr) {
  if (Verdict != TPendingFlows::pvAsk || !FHoldFirst) return;
  FAsked.push_back({Packet.Data, Packet.Length});
  FAskedAddresses.push_back(Addr);
}

void TEnqueueThread::AskForOwners() {
  // The packets are still where the batch was read; the flow thread hears the answers.
  if (FAsked.empty()) return;
  FEnvironment.Driver.AnnounceFlows(FWinDivert.Get(), FAsked.data(), FAskedAddresses.data(),
                                    static_cast<uint32_t>(FAsked.size()));
}

bool TEnqueueThread::ParseNextPacket(const uint8_t*& Position, uint32_t& Left, TParsedPacket& Packet) const {
  WINDIVERT_IPHDR* ipv4 = nullptr;
  WINDIVERT_IPV6HDR* ipv6 = nullptr;
  WINDIVERT_TCPHDR* tcp = nullptr;
  WINDIVERT_UDPHDR* udp = nullptr;
  void* next = nullptr;
  uint32_t nextLength = 0;
  if (!FEnvironment.Driver.HelperParsePacket(Position, Left, &ipv4, &ipv6, nullptr, nullptr, nullptr, &tcp, &udp,
                                             nullptr, nullptr, &next, &nextLength))
    return false;
  Packet.Data = Position;
  Packet.Length = next != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(next) - Position) : Left;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  Packet.Reset = false;
  Packet.Opens = false;
  if (tcp != nullptr) {
    sourcePort = tcp->SrcPort;
    destinationPort = tcp->DstPort;
    Packet.Reset = (tcp->Flags & qvpacket::TcpRst) != 0;
    Packet.Opens = (tcp->Flags & (qvpacket::TcpSyn | qvpacket::TcpAck)) == qvpacket::TcpSyn;
  } else if (udp != nullptr) {
    sourcePort = udp->SrcPort;
    destinationPort = udp->DstPort;
  }
  if (ipv4 != nullptr) {
    Packet.Key = HashFlowTuple(TFlowTuple4{ipv4->SrcAddr, ipv4->DstAddr, sourcePort, destinationPort, ipv4->Protocol});
  } else if (ipv6 != nullptr) {
    TFlowTuple6 tuple{};
    std::memcpy(tuple.AddrA.data(), ipv6->SrcAddr, 16);
    std::memcpy(tuple.AddrB.data(), ipv6->DstAddr, 16);
    tuple.PortA = sourcePort;
    tuple.PortB = destinationPort;
    tuple.Protocol = ipv6->NextHdr;
    Packet.Key = HashFlowTuple(tuple);
  } else {
    Packet.Key = 0;
  }
  Position = static_cast<const uint8_t*>(next);
  Left = next != nullptr ? nextLength : 0;
  return true;
}

bool TEnqueueThread::EnqueuePacket(const TLockGuard<TProcessDictionary>& Held, const TParsedPacket& Packet,
                                   const WINDIVERT_ADDRESS& Addr, uint32_t Now) {
  if (Addr.ShortCopy()) return EnqueueShortCopy(Held, Packet, Addr, Now);
  TProcessDictionary& table = FEnvironment.ProcessTable;
  std::unique_ptr<TDataBuffer> block;
  const auto makeBlock = [&] {
    if (!block) block = TDataBuffer::Create(Addr, Packet.Data, static_cast<int32_t>(Packet.Length), Packet.Key, Now);
  };
  uint32_t processId = 0;
  bool owned = false;
  if (Packet.Key != 0) {
    owned = table.FlowHash(Held).TryGetValue(Packet.Key, processId);
    // What the socket of an ended blocked process still sends; a new connection on the
    // same addresses and ports is not that one's.
    if (!owned && table.IsBlockedLeftover(Held, Packet.Key)) {
      if (!Packet.Opens) {
        FHeaderCopies.Revoke(Packet.Data, Packet.Length, Packet.Key);
        return false;
      }
      table.ForgetBlockedLeftover(Held, Packet.Key);
    }
    if (!owned) {
      makeBlock();
      const TPendingFlows::TVerdict verdict =
          table.PendingFlows(Held).Divert(block, Packet.Reset, Packet.Opens, FHoldFirst, Now, processId);
      NoteAsk(verdict, Packet, Addr);
      if (verdict == TPendingFlows::pvHeld || verdict == TPendingFlows::pvAsk) return false;
      owned = verdict == TPendingFlows::pvOwned;
    }
  }
  TProcessItem* process = owned ? table.GetItem(processId) : nullptr;
  if (process != nullptr && !process->Skipped()) {
    TShapingParams& params = table.EffectiveShapingParams(*process);
    if (params.CtrlType() == ctBlocked) {
      FHeaderCopies.Revoke(Packet.Data, Packet.Length, Packet.Key);
      return false;
    }
    const bool outbound = Addr.Outbound();
    if (MaySendAtOnce(Held, *process, params, outbound)) {
      CountLeavingPacket(FEnvironment.Driver.HelperParsePacket, *process, params, Addr, Packet.Key, Packet.Data,
                         static_cast<int32_t>(Packet.Length));
      TConnectionItem* connection = process->Connections().GetItem(Packet.Key);
      if (params.CtrlType() == ctRegular && connection != nullptr && THeaderCopyChoice::MayComeShort(*connection))
        FHeaderCopies.Allow(Packet.Data, Packet.Length, Packet.Key);
      return true;
    }
    // Its packets may wait from now on: they have to come whole.
    FHeaderCopies.Revoke(Packet.Data, Packet.Length, Packet.Key);
    TProcessQueue& lane = outbound ? process->SendLane() : process->RecvLane();
    if (lane.Size() >= TProcessQueue::Limit) return false;
    makeBlock();
    lane.Push(block);
    return false;
  }
  if (table.PassQueue(Held).size() >= PassQueueLimit) return false;
  makeBlock();
  PushToPassQueue(table.PassQueue(Held), block);
  return false;
}

bool TEnqueueThread::EnqueueShortCopy(const TLockGuard<TProcessDictionary>& Held, const TParsedPacket& Packet,
                                      const WINDIVERT_ADDRESS& Addr, uint32_t Now) {
  TProcessDictionary& table = FEnvironment.ProcessTable;
  uint32_t processId = 0;
  // A flow that just ended is counted as copies are in sniff mode.
  bool owned = Packet.Key != 0 && table.FlowHash(Held).TryGetValue(Packet.Key, processId);
  if (!owned && Packet.Key != 0) {
    const TPendingFlows::TVerdict verdict =
        table.PendingFlows(Held).Sniff(Addr, Packet.Data, Packet.Length, Packet.Key, Now, processId);
    NoteAsk(verdict, Packet, Addr);
    owned = verdict == TPendingFlows::pvOwned;
  }
  if (!owned) {
    // A connection on the addresses and ports of one that was let come short: its packets
    // have to wait until its process is known, which a short copy cannot. This one goes
    // no further (a TCP sender sends it again), the next ones come whole.
    FHeaderCopies.Revoke(Packet.Data, Packet.Length, Packet.Key, true);
    return false;
  }
  TProcessItem* process = table.GetItem(processId);
  if (process == nullptr || process->Skipped()) {
    FHeaderCopies.Revoke(Packet.Data, Packet.Length, Packet.Key, true);
    return true;
  }
  // Nor can a copy wait for the item of a program that its process has just run.
  if (process->AwaitsProgram()) {
    FHeaderCopies.Revoke(Packet.Data, Packet.Length, Packet.Key, true);
    return false;
  }
  TShapingParams& params = table.EffectiveShapingParams(*process);
  const bool outbound = Addr.Outbound();
  const bool atOnce = params.CtrlType() != ctBlocked && MaySendAtOnce(Held, *process, params, outbound);
  if (params.CtrlType() != ctRegular || !atOnce) FHeaderCopies.Revoke(Packet.Data, Packet.Length, Packet.Key, true);
  if (params.CtrlType() == ctBlocked) return false;
  if (atOnce) {
    CountLeavingBytes(*process, params, outbound, Packet.Key, static_cast<int32_t>(Addr.WholeLength(Packet.Length)));
    return true;
  }
  // On its way when a control came (or behind packets that wait): the kernel keeps its
  // packet while the copy waits in the lane, in its order, and leaves as the control
  // allows, charged at its whole length.
  TProcessQueue& lane = outbound ? process->SendLane() : process->RecvLane();
  if (lane.Size() >= TProcessQueue::Limit) return false;
  std::unique_ptr<TDataBuffer> block =
      TDataBuffer::Create(Addr, Packet.Data, static_cast<int32_t>(Packet.Length), Packet.Key, Now);
  lane.Push(block);
  return false;
}

bool TEnqueueThread::MaySendAtOnce(const TLockGuard<TProcessDictionary>& Held, TProcessItem& Process,
                                   const TShapingParams& Params, bool Outbound) {
  TProcessDictionary& table = FEnvironment.ProcessTable;
  // Packets of the process that wait (acknowledgements sorted out of the data too) or
  // are being sent go first.
  if (!(Outbound ? Process.SendLane() : Process.RecvLane()).Empty() ||
      Process.ReinjectionBatch() > table.ReinjectedBatches().load(std::memory_order_acquire))
    return false;
  switch (Params.CtrlType()) {
  case ctRegular:
    break;
  case ctLimited: // the computer's limit, or the process's, on the other direction only
    if ((Outbound ? Params.SendLimit() : Params.RecvLimit()) > 0) return false;
    break;
  default:
    return false;
  }
  // Any class other than Normal makes the dequeue thread weigh the Normal class's bytes.
  return !table.PriorityContest(Held);
}

void TEnqueueThread::SendAtOnce(const uint8_t* Packets, uint32_t Length, const WINDIVERT_ADDRESS* Addr) {
  TWinDivertLibrary& driver = FEnvironment.Driver;
  const auto atOnce = [this](size_t Index) { return static_cast<bool>(FSendAtOnce[Index]); };
  bool sent;
  if (driver.SendGathered != nullptr) {
    FGathered.clear();
    FGatheredAddresses.clear();
    for (size_t index = 0; index < FParsed.size(); ++index) {
      if (!atOnce(index)) continue;
      FGathered.push_back({FParsed[index].Data, FParsed[index].Length});
      FGatheredAddresses.push_back(Addr[index]);
    }
    if (FGathered.empty()) return;
    sent = driver.SendGathered(FWinDivert.Get(), FGathered.data(), FGatheredAddresses.data(),
                               static_cast<uint32_t>(FGathered.size()));
  } else {
    const bool whole = std::all_of(FSendAtOnce.begin(), FSendAtOnce.end(), [](bool AtOnce) { return AtOnce; });
    const uint8_t* packets = Packets;
    uint32_t packetLength = Length;
    const WINDIVERT_ADDRESS* addresses = Addr;
    auto addressLength = static_cast<uint32_t>(FParsed.size() * sizeof(WINDIVERT_ADDRESS));
    if (!whole || FParsed.empty() || FParsed.back().Data + FParsed.back().Length != Packets + Length) {
      // Some wait (or the walk stopped early): the others are copied together, as
      // this call takes the packets back to back.
      FSendPackets.Clear();
      FSendAddresses.Clear();
      for (size_t index = 0; index < FParsed.size(); ++index) {
        if (!atOnce(index)) continue;
        FSendPackets.Write(FParsed[index].Data, FParsed[index].Length);
        FSendAddresses.Write(&Addr[index], sizeof(WINDIVERT_ADDRESS));
      }
      packets = FSendPackets.Memory();
      packetLength = static_cast<uint32_t>(FSendPackets.Size());
      addresses = reinterpret_cast<const WINDIVERT_ADDRESS*>(FSendAddresses.Memory());
      addressLength = static_cast<uint32_t>(FSendAddresses.Size());
    }
    if (packetLength == 0) return;
    uint32_t sentLength = 0;
    sent = driver.SendEx(FWinDivert.Get(), packets, packetLength, &sentLength, 0, addresses, addressLength, nullptr);
  }
  if (sent) return;
  // The packets are lost, as a failed batch of the dequeue thread is.
  if (!MayLogFailure()) return;
  if (TLogger* logger = GLogger.Get()) logger->ErrorFmt(SendAtOnceFailedText, driver.LastError());
}

bool TEnqueueThread::MayLogFailure() {
  std::atomic<int32_t>& logged = *FFailuresLogged;
  int32_t count = logged.load(std::memory_order_relaxed);
  while (count < MaxLoggedErrors)
    if (logged.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
  return false;
}

void TEnqueueThread::CountPacket(const TLockGuard<TProcessDictionary>& Held, const TParsedPacket& Packet,
                                 const WINDIVERT_ADDRESS& Addr, uint32_t Now) {
  TProcessDictionary& table = FEnvironment.ProcessTable;
  if (Packet.Key == 0) return;
  uint32_t processId = 0;
  if (!table.FlowHash(Held).TryGetValue(Packet.Key, processId)) {
    const TPendingFlows::TVerdict verdict =
        table.PendingFlows(Held).Sniff(Addr, Packet.Data, Packet.Length, Packet.Key, Now, processId);
    NoteAsk(verdict, Packet, Addr);
    if (verdict != TPendingFlows::pvOwned) return;
  }
  TProcessItem* process = table.GetItem(processId);
  if (process == nullptr || process->Skipped()) return;
  TConnectionItem* connection = process->Connections().GetItem(Packet.Key);
  const uint32_t length = Addr.WholeLength(Packet.Length);
  if (Addr.Outbound()) {
    process->AddSend(length);
    if (connection != nullptr) {
      connection->AddSend(length);
      connection->GetHostName(FEnvironment.Driver.HelperParsePacket, Packet.Data, Packet.Length);
    }
  } else {
    process->AddRecv(length);
    if (connection != nullptr) connection->AddRecv(length);
  }
}
