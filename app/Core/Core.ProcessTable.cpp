#include "Core.ProcessTable.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "Common.Types.h"
#include "Core.Logger.h"
#include "Core.UsageQueue.h"
#include "General.SQLiteUnicode.h"
#include "MultimediaTimer.h"

namespace {

// The histories hold one sample per second.
constexpr int32_t RotationPeriodMs = 1000;

// A limited direction's rate in bytes per second. Kept in 64 bits: a limit of
// 2 GiB/s or more does not fit 32 bits once multiplied by 1024.
int64_t BytesPerSecond(int32_t Limit) { return static_cast<int64_t>(Limit) * 1024; }

// At most one second's worth of tokens, never less than a full-sized frame, and
// never more than the 32-bit token count holds.
int64_t TokenCapacity(int32_t Limit) {
  return std::clamp<int64_t>(BytesPerSecond(Limit), TShapingParams::MinTokenCapacity,
                             std::numeric_limits<int32_t>::max());
}

// A period's share of the rate, with what the whole bytes of earlier periods left
// over (Carry, in thousandths of a byte): a rate of 1024 B/s then refills 1024 bytes a
// second, not the 1000 that dropping each millisecond's 0.024 would leave it, and a
// period that does not divide a second gets its exact share too.
void RaiseTokens(int32_t& Tokens, int32_t& Carry, int32_t Limit, int32_t TimerPeriod) {
  if (Limit <= 0) return;
  const int64_t owed = BytesPerSecond(Limit) * std::max(TimerPeriod, 1) + Carry;
  Carry = static_cast<int32_t>(owed % 1000);
  const int64_t increment = owed / 1000;
  Tokens = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(Tokens) + increment, TokenCapacity(Limit)));
}

// The system process of the other platform's numbering, never a process of ours.
constexpr uint32_t SystemProcessId = 4;
constexpr uint32_t IdleProcessId = 0;

constexpr const char* FindProcessSQL = "SELECT * FROM PROCESS WHERE FILE_NAME = :FILE_NAME";
constexpr const char* InsertProcessSQL =
    "INSERT INTO PROCESS (FILE_NAME, FILE_DESC, FLAGS) VALUES (:FILE_NAME, :FILE_DESC, :FLAGS)";
constexpr const char* UpdateProcessSQL =
    "UPDATE PROCESS SET RECV_LIMIT = :RECV_LIMIT, SEND_LIMIT = :SEND_LIMIT, RECV_DELAY = :RECV_DELAY, "
    "SEND_DELAY = :SEND_DELAY, CTRL_TYPE = :CTRL_TYPE, PRIORITY = :PRIORITY, PINNED = :PINNED, "
    "SKIPPED = :SKIPPED WHERE ID = :ID";
constexpr const char* LoadDeviceSQL = "SELECT * FROM DEVICE WHERE ID = 0";
constexpr const char* UpdateDeviceSQL =
    "INSERT OR REPLACE INTO DEVICE (ID, CTRL_TYPE, RECV_LIMIT, SEND_LIMIT, RECV_DELAY, SEND_DELAY) "
    "VALUES (0, :CTRL_TYPE, :RECV_LIMIT, :SEND_LIMIT, :RECV_DELAY, :SEND_DELAY)";
constexpr const char* LoadAutoBlockSQL = "SELECT * FROM AUTOBLOCK";

constexpr const char* EnumProcessesFailedText = "EnumProcesses() failed with error %u";

// FLAGS of a PROCESS row: the executable hosts a service.
constexpr int32_t ServiceFlag = 1;

// A stored ordinal that names no control or priority counts as none.
TCtrlType CtrlTypeOf(int32_t Value) {
  return Value >= ctRegular && Value <= ctBlocked ? static_cast<TCtrlType>(Value) : ctRegular;
}
TPriority PriorityOf(int32_t Value) {
  return Value >= prNormal && Value <= prLow ? static_cast<TPriority>(Value) : prNormal;
}

// The five control columns that PROCESS and DEVICE share, from the current row.
void ReadShapingColumns(TSQLiteDB& Database, TShapingParams& Params) {
  Params.SetCtrlType(CtrlTypeOf(Database.GetFieldByNameAsInt("CTRL_TYPE")));
  Params.SetRecvLimit(Database.GetFieldByNameAsInt("RECV_LIMIT"));
  Params.SetSendLimit(Database.GetFieldByNameAsInt("SEND_LIMIT"));
  Params.SetRecvDelay(Database.GetFieldByNameAsInt("RECV_DELAY"));
  Params.SetSendDelay(Database.GetFieldByNameAsInt("SEND_DELAY"));
}

void BindShapingColumns(TSQLiteDB& Database, const TShapingParams& Params) {
  Database.SetParamByNameAsInt("CTRL_TYPE", Params.CtrlType());
  Database.SetParamByNameAsInt("RECV_LIMIT", Params.RecvLimit());
  Database.SetParamByNameAsInt("SEND_LIMIT", Params.SendLimit());
  Database.SetParamByNameAsInt("RECV_DELAY", Params.RecvDelay());
  Database.SetParamByNameAsInt("SEND_DELAY", Params.SendDelay());
}

// Counts every write of stored controls (a process's row, the computer's), so that an
// item whose row was read outside the table lock can tell whether a write may have
// come after its read, and the sniff decision whether it must ask the database again.
std::atomic<uint64_t> StoredControlWrites{0};

// Counts every read of a process's image path, so that of two items of one process the
// one that read its program later can tell.
std::atomic<uint64_t> ProgramReads{0};

} // namespace

TComponentReference<TProcessDictionary> GProcessTable;
const TEndpointNaming NoEndpointNaming{};

// ---------------------------------------------------------------------------
// TShapingParams

void TShapingParams::RaiseLimitedTokens(int32_t TimerPeriod) {
  RaiseTokens(FRecvToken, FRecvCarry, FRecvLimit, TimerPeriod);
  RaiseTokens(FSendToken, FSendCarry, FSendLimit, TimerPeriod);
}

bool TShapingParams::CanDequeueRecv(const TProcessQueue& Queue, uint32_t Now) const {
  return CanDequeue(Queue, Now, FRecvDelay, FRecvToken, FRecvLimit);
}

bool TShapingParams::CanDequeueSend(const TProcessQueue& Queue, uint32_t Now) const {
  return CanDequeue(Queue, Now, FSendDelay, FSendToken, FSendLimit);
}

int32_t TShapingParams::LargestPacket(int32_t Limit, bool Shared) const {
  const int64_t bucketShare = Shared ? 256 : 16;
  if (FCtrlType != ctLimited || Limit <= 0) return 0;
  return static_cast<int32_t>(std::max<int64_t>(TokenCapacity(Limit) / bucketShare, MinTokenCapacity));
}

bool TShapingParams::CanDequeue(const TProcessQueue& Queue, uint32_t Now, int32_t Delay, int32_t Tokens,
                                int32_t Limit) const {
  const TDataBuffer* headPacket = Queue.Head();
  if (headPacket == nullptr) return false;
  const TDataBuffer& head = *headPacket;
  switch (FCtrlType) {
  case ctLimited:
    if (Limit <= 0) return true;
    // A packet larger than the bucket can ever hold leaves once the bucket is full;
    // its debt then holds the following packets back until it is repaid.
    return head.Size <= Tokens || Tokens >= TokenCapacity(Limit);
  case ctDelayed:
    // Unsigned difference: the 32-bit clock's wrap-around does no harm.
    return Delay <= 0 || Now - head.Time >= static_cast<uint32_t>(Delay);
  default:
    return true;
  }
}

void TShapingParams::LowerRecvTokens(int32_t FrameSize) { LowerTokens(FRecvToken, FRecvLimit, FrameSize); }

void TShapingParams::LowerSendTokens(int32_t FrameSize) { LowerTokens(FSendToken, FSendLimit, FrameSize); }

void TShapingParams::LowerTokens(int32_t& Tokens, int32_t Limit, int32_t FrameSize) const {
  if (FCtrlType == ctLimited && Limit > 0 && Tokens > 0) Tokens -= FrameSize;
}

// ---------------------------------------------------------------------------
// TConnectionFlow

void TConnectionFlow::Rotate() const {
  if (FSampleCount != 0) {
    const uint64_t sample = FByteCount - FLastSample; // wraps with the counter
    FSmallFlow.MoveThenSet(sample);
    // Without a large history no byte has been counted: its samples stay zero.
    if (FLargeFlow) FLargeFlow->MoveThenSet(sample);
  }
  FLastSample = FByteCount;
  ++FSampleCount;
}

void TConnectionFlow::CloseMissedSeconds() const {
  const TSecondCount missed = *FClock - FClosedAt;
  FClosedAt = *FClock;
  // The bytes counted so far belong to the first missed second; no byte came in the
  // others, whose zero samples matter only as far as a history reaches.
  Rotate();
  const TSecondCount empty = missed - 1;
  for (TSecondCount i = 0; i < std::min<TSecondCount>(empty, TFlowInfo::SmallSize); ++i)
    FSmallFlow.MoveThenSet(0);
  if (FLargeFlow)
    for (TSecondCount i = 0; i < std::min<TSecondCount>(empty, TFlowInfo::LargeSize); ++i)
      FLargeFlow->MoveThenSet(0);
  FSampleCount += static_cast<uint32_t>(empty);
}

void TConnectionFlow::MakeLargeFlow() { FLargeFlow = std::make_unique<TFlowInfo>(TFlowInfo::CreateLarge()); }

const TFlowInfo& TConnectionFlow::NoLargeFlow() {
  static const TFlowInfo None = TFlowInfo::CreateLarge();
  return None;
}

void TConnectionFlow::FollowClock(const TSecondCount* Clock) {
  CatchUp();
  FClock = Clock;
  FClosedAt = Clock != nullptr ? *Clock : 0;
}

// ---------------------------------------------------------------------------
// TComputerFlow

void TComputerFlow::CloseSecond() {
  FRecv.MoveThenSet(FRecvOpen);
  FSend.MoveThenSet(FSendOpen);
  FRecvOpen = 0;
  FSendOpen = 0;
}

void TComputerFlow::Add(const TFlowableItem& Process) {
  // A new process has counted nothing yet: nothing to add.
  if (Process.RecvFlow().LargeFlow().GetSum() != 0) FRecv.SumUp(Process.RecvFlow().LargeFlow());
  if (Process.SendFlow().LargeFlow().GetSum() != 0) FSend.SumUp(Process.SendFlow().LargeFlow());
  FRecvOpen += Process.RecvFlow().OpenSecondBytes();
  FSendOpen += Process.SendFlow().OpenSecondBytes();
}

void TComputerFlow::Remove(const TFlowableItem& Process) {
  if (Process.RecvFlow().LargeFlow().GetSum() != 0) FRecv.TakeAway(Process.RecvFlow().LargeFlow());
  if (Process.SendFlow().LargeFlow().GetSum() != 0) FSend.TakeAway(Process.SendFlow().LargeFlow());
  FRecvOpen -= Process.RecvFlow().OpenSecondBytes();
  FSendOpen -= Process.SendFlow().OpenSecondBytes();
}

// ---------------------------------------------------------------------------
// THighPerfTimer

THighPerfTimer::THighPerfTimer(TNotifyEvent OnTimer)
    : FActivePeriod(std::max<uint32_t>(MultimediaTimerMinPeriod(), 1)), FTimerPeriod(FActivePeriod),
      FOnTimer(std::move(OnTimer)), FDuePeriod(FActivePeriod),
      FDue(std::chrono::steady_clock::now() + std::chrono::milliseconds(FActivePeriod)) {
  // The timer's thread may tick before the constructor stores it: it reads FTimer under
  // the lock, as the store does.
  auto timer = std::make_unique<TMultimediaTimer>(FActivePeriod, [this] { DoPeriodsPassed(); });
  std::lock_guard guard(FSleepLock);
  FTimer = std::move(timer);
}

void THighPerfTimer::DoPeriodsPassed() {
  // The timer wakes late when the tick before waited for the table's lock, and one wake
  // then stands for several periods. Each period still gets its tick, or every limit
  // would let through less than it says (5 % at 100,000 KiB/s under load), and the
  // histories' seconds would last longer than a second. More than a second behind,
  // the rest is dropped: a bucket holds a second's worth at most anyway.
  const uint32_t period = FTimerPeriod.load(std::memory_order_relaxed);
  const auto length = std::chrono::milliseconds(period);
  const auto now = std::chrono::steady_clock::now();
  if (period != FDuePeriod) {
    FDuePeriod = period;
    FDue = now;
  }
  // Up to two seconds: a sleep lasts a second, and the wake that ends it may come late.
  const uint32_t mostPeriods = std::max<uint32_t>(2 * static_cast<uint32_t>(RotationPeriodMs) / period, 1);
  uint32_t periods = 0;
  for (; FDue <= now && periods < mostPeriods; ++periods)
    FDue += length;
  if (FDue <= now) FDue = now + length;
  FSleepAsked = false;
  if (periods > 0) DoTimer(periods);
  // A Wake after the handler asked for sleep has cleared FAsleep: the timer stays awake.
  std::lock_guard guard(FSleepLock);
  if (!FTimer) return;
  if (FSleepAsked && FAsleep.load(std::memory_order_relaxed))
    FTimer->SetPeriod(FSleepFor);
  else if (!FSleepAsked && FAsleep.exchange(false))
    FTimer->SetPeriod(period);
}

void THighPerfTimer::Sleep(uint32_t ForMs) {
  FSleepAsked = true;
  FSleepFor = std::max<uint32_t>(ForMs, 1);
  FAsleep.store(true, std::memory_order_release);
}

void THighPerfTimer::Wake() {
  if (!FAsleep.load(std::memory_order_acquire)) return;
  std::lock_guard guard(FSleepLock);
  // The next tick comes one period from now and makes up the periods slept through.
  if (FAsleep.exchange(false) && FTimer) FTimer->SetPeriod(FTimerPeriod.load(std::memory_order_relaxed));
}

THighPerfTimer::THighPerfTimer(TNotifyEvent OnTimer, uint32_t TimerPeriod)
    : FActivePeriod(TimerPeriod), FTimerPeriod(TimerPeriod), FOnTimer(std::move(OnTimer)) {}

void THighPerfTimer::SetIdle(bool Idle) {
  const uint32_t period = Idle ? static_cast<uint32_t>(RotationPeriodMs) : FActivePeriod;
  if (FTimerPeriod.exchange(period) == period) return;
  // A tick that reads the new period while the old one is still running fills the
  // buckets for one period too many or too few: while idle nothing is limited.
  if (FTimer) FTimer->SetPeriod(period);
}

THighPerfTimer::~THighPerfTimer() {
  std::unique_ptr<TMultimediaTimer> timer;
  {
    std::lock_guard guard(FSleepLock);
    timer = std::move(FTimer);
  }
  // Stopped outside the lock: a tick waiting for it finds no timer and ends.
  timer.reset();
}

// ---------------------------------------------------------------------------
// TConnectionItem

TConnectionItem::TConnectionItem(const TEndpointNaming& Naming)
    : FLocal(std::make_unique<TConnectionEndpoint>(Naming)), FRemote(std::make_unique<TConnectionEndpoint>(Naming)) {}

void TConnectionItem::GetHostName(TParsePacket ParsePacket, const uint8_t* FrameData, uint32_t FrameSize) {
  if (!IsHostSniffCandidate(FOutbound, FProtocol, SendFlow().ByteCount())) return;
  SniffRemoteHostName(*FRemote, ParsePacket, std::span<const uint8_t>(FrameData, FrameSize));
}

// ---------------------------------------------------------------------------
// TConnectionDictionary

void TConnectionDictionary::FollowClock(const TSecondCount* Clock) {
  FClock = Clock;
  for (int32_t i = 0; i < Count(); ++i)
    Item(i).FollowClock(Clock);
}

void TConnectionDictionary::Notify(std::unique_ptr<TConnectionItem>& Value, TCollectionNotification Action) {
  if (Action == cnAdded && Value) Value->FollowClock(FClock);
  TFastObjectDictionary::Notify(Value, Action);
}

// ---------------------------------------------------------------------------
// TProcessItem

TProcessItem::TProcessItem() = default;

TProcessItem::TProcessItem(uint32_t ProcessId, TProcessInfoProvider& Provider, TSQLiteDBEx& Database)
    : FProcessId(ProcessId), FDatabase(&Database) {
  if (ProcessId != SystemProcessId) ReadFacts(Provider);
  LoadProcessParams();
}

TProcessItem::~TProcessItem() {
  SubmitUsageQueue();
  // Still without its row (the disk stayed full): what it counted can no longer be written.
  if (FRowId == 0 && !FFileName.empty() && FDatabase != nullptr) {
    const uint64_t recv = RecvFlow().ByteCount() - FRecvBytes;
    const uint64_t send = SendFlow().ByteCount() - FSendBytes;
    if (TUsageQueue* queue = GUsageQueue.Get(); queue != nullptr && (recv != 0 || send != 0))
      queue->NoteUnwritable(recv, send);
  }
}

void TProcessItem::AddRecv(uint64_t RecvBytes) {
  TFlowableItem::AddRecv(RecvBytes);
  // Bytes before the counter's baseline belong to no sample, of the process or the computer.
  if (FComputerFlow != nullptr && RecvFlow().HasBaseline()) FComputerFlow->CountRecv(RecvBytes);
}

void TProcessItem::AddSend(uint64_t SendBytes) {
  TFlowableItem::AddSend(SendBytes);
  if (FComputerFlow != nullptr && SendFlow().HasBaseline()) FComputerFlow->CountSend(SendBytes);
}

void TProcessItem::ReadFacts(TProcessInfoProvider& Provider) {
  FHandle = Provider.OpenProcess(FProcessId);
  if (!FHandle) return;
  std::string fileName = ReadProgram(Provider);
  // A kernel thread, or a program whose image cannot be read: people still see the
  // kernel's name of it, in brackets as process lists show kernel threads.
  const std::string kernelName = fileName.empty() ? Provider.GetKernelName(FProcessId) : std::string();
  // The identifier may have passed to another program while the path was read; a
  // handle whose process still runs vouches that the path is that process's.
  if (FHandle->HasEnded()) return;
  if (fileName.empty()) {
    if (!kernelName.empty()) FDescription = "[" + kernelName + "]";
    return;
  }
  FFileName = std::move(fileName);
  FDescription = Provider.GetDescription(FFileName);
  FIsService = Provider.IsService(FProcessId);
  FIsCritical = Provider.IsCritical(FProcessId);
}

std::string TProcessItem::ReadProgram(TProcessInfoProvider& Provider) {
  // The order of the reads is taken between two reads that agree, so that the program
  // read is the one the process ran when the count was taken: of two items of one
  // process, the one with the later count saw the later program, however their reads
  // overlapped. An exec between the two reads makes them read again.
  std::string program = Provider.GetImagePath(FProcessId);
  for (int attempt = 0;; ++attempt) {
    FProgramReadAt = ++ProgramReads;
    std::string again = Provider.GetImagePath(FProcessId);
    if (again == program || attempt == ProgramReadAttempts) return again;
    program = std::move(again);
  }
}

void TProcessItem::SetPriority(TPriority Value) {
  if (FPriorityContests != nullptr) *FPriorityContests += (Value != prNormal) - (FPriority != prNormal);
  FPriority = Value;
}

void TProcessItem::CopyStoredControls(const TProcessItem& Source) {
  FPinned = Source.FPinned;
  FSkipped = Source.FSkipped;
  SetPriority(Source.FPriority);
  FShapingParams.SetCtrlType(Source.FShapingParams.CtrlType());
  FShapingParams.SetRecvLimit(Source.FShapingParams.RecvLimit());
  FShapingParams.SetSendLimit(Source.FShapingParams.SendLimit());
  FShapingParams.SetRecvDelay(Source.FShapingParams.RecvDelay());
  FShapingParams.SetSendDelay(Source.FShapingParams.SendDelay());
}

void TProcessItem::TakeConnections(TProcessItem& Before, bool TakePackets) {
  Before.FConnections.DeleteWhere([this](uint64_t Key, std::unique_ptr<TConnectionItem>& Connection) {
    FConnections.Add(Key, std::move(Connection));
    return true;
  });
  // The packets that waited for this item are the new program's; a blocked one's are
  // dropped with the item before.
  if (TakePackets) {
    std::swap(FRecvQueue, Before.FRecvQueue);
    std::swap(FSendQueue, Before.FSendQueue);
  }
  // Packets of those connections may still be on their way back: later ones wait for them.
  FReinjectionBatch = Before.FReinjectionBatch;
}

bool TProcessItem::RunsLaterProgramThan(const TProcessItem& Present) const {
  return !FFileName.empty() && FFileName != Present.FFileName && FProgramReadAt > Present.FProgramReadAt;
}

bool TProcessItem::HasEnded() const { return FHandle && FHandle->HasEnded(); }

void TProcessItem::SubmitUsageQueue() {
  if (FRowId == 0 && !FFileName.empty() && FDatabase != nullptr) {
    // Its row could not be made when the disk was full: made now, or the bytes wait here.
    try {
      LoadProcessParams();
    } catch (const std::exception&) {
    }
    if (FRowId == 0) return;
  } else if (FControlsUnsaved) {
    try {
      SaveControls();
    } catch (const std::exception&) {
    }
  }
  const uint64_t recv = RecvFlow().ByteCount();
  const uint64_t send = SendFlow().ByteCount();
  if (recv != FRecvBytes || send != FSendBytes) {
    if (TUsageQueue* queue = GUsageQueue.Get()) queue->Submit(FRowId, recv - FRecvBytes, send - FSendBytes);
  }
  FRecvBytes = recv;
  FSendBytes = send;
}

bool TProcessItem::HoldsControls() const {
  return FShapingParams.CtrlType() != ctRegular || FPriority != prNormal || FPinned || FSkipped;
}

void TProcessItem::LoadProcessParams() {
  if (FFileName.empty() || FDatabase == nullptr) return;
  // Controls that a process without its row got meanwhile (the disk was full) go into
  // the row once it is there: they are the newer word.
  if (FRowId == 0 && HoldsControls()) {
    FindOrInsertRow(false);
    if (FRowId != 0) SaveControls();
    return;
  }
  FindOrInsertRow(true);
}

void TProcessItem::FindOrInsertRow(bool ReadControls) {
  FRowReadAfter = StoredControlWrites;
  TSQLiteDBEx& database = *FDatabase;
  // One hold of the database lock for the look-up and the insert: two instances of a
  // new executable made at once must not both insert its row.
  TLockGuard<TSQLiteDBEx> guard(database);
  {
    TSQLiteQuery query(database, FindProcessSQL);
    database.SetParamByNameAsString("FILE_NAME", FFileName);
    FLoaded = database.Next();
    if (FLoaded) FRowId = static_cast<uint64_t>(database.GetFieldByNameAsInt64("ID"));
    if (FLoaded && ReadControls) {
      FPinned = database.GetFieldByNameAsBool("PINNED");
      FSkipped = database.GetFieldByNameAsBool("SKIPPED");
      SetPriority(PriorityOf(database.GetFieldByNameAsInt("PRIORITY")));
      ReadShapingColumns(database, FShapingParams);
    }
    query.Free();
  }
  if (FLoaded) return;
  try {
    TSQLiteQuery query(database, InsertProcessSQL);
    database.SetParamByNameAsString("FILE_NAME", FFileName);
    database.SetParamByNameAsString("FILE_DESC", FDescription);
    database.SetParamByNameAsInt("FLAGS", FIsService ? ServiceFlag : 0);
    database.Exec();
    FRowId = static_cast<uint64_t>(database.LastInsertRowId());
    query.Free();
  } catch (const ESQLiteException& E) {
    // On a full disk the process is counted and shaped without its row for now; the
    // next usage snapshot makes it.
    if (!E.StorageFull()) throw;
  }
}

void TProcessItem::SaveControls() {
  try {
    UpdateProcessParams();
  } catch (const ESQLiteException& E) {
    if (!E.StorageFull()) throw;
    FControlsUnsaved = true;
  }
}

void TProcessItem::UpdateProcessParams() {
  if (FDatabase == nullptr) return;
  TSQLiteDBEx& database = *FDatabase;
  TLockGuard<TSQLiteDBEx> guard(database);
  TSQLiteQuery query(database, UpdateProcessSQL);
  ++StoredControlWrites;
  database.SetParamByNameAsInt64("ID", static_cast<int64_t>(FRowId));
  database.SetParamByNameAsBool("PINNED", FPinned);
  database.SetParamByNameAsBool("SKIPPED", FSkipped);
  database.SetParamByNameAsInt("PRIORITY", FPriority);
  BindShapingColumns(database, FShapingParams);
  database.Exec();
  query.Free();
  FControlsUnsaved = FRowId == 0;
}

// ---------------------------------------------------------------------------
// TAutoBlockItem, TAutoBlockList

TAutoBlockItem::TAutoBlockItem(std::string FileName)
    : FFileName(std::move(FileName)), FIsPattern(!FFileName.empty() && FFileName.back() == '*'),
      FMatchText(UnicodeUpperCase(std::string_view(FFileName).substr(0, FFileName.size() - (FIsPattern ? 1 : 0)))) {}

bool TAutoBlockItem::Matches(std::string_view FileName) const {
  const std::string name = UnicodeUpperCase(FileName);
  return FIsPattern ? name.starts_with(FMatchText) : name == FMatchText;
}

void TAutoBlockList::LoadFromDatabase(TSQLiteDBEx& Database) {
  Clear();
  TLockGuard<TSQLiteDBEx> guard(Database);
  TSQLiteQuery query(Database, LoadAutoBlockSQL);
  while (Database.Next())
    Add(std::make_unique<TAutoBlockItem>(Database.GetFieldByNameAsString("FILE_NAME")));
  query.Free();
}

// ---------------------------------------------------------------------------
// TProcessDictionary

std::unique_ptr<THighPerfTimer> TProcessDictionary::MakeHighPerfTimer(THighPerfTimer::TNotifyEvent OnTimer) {
  return std::make_unique<THighPerfTimer>(std::move(OnTimer));
}

TProcessDictionary::TProcessDictionary(TSQLiteDBEx& Database, TProcessInfoProvider& Provider,
                                       const TEndpointNaming& Naming, const TTimerFactory& MakeTimer)
    : FDatabase(Database), FProvider(Provider), FNaming(Naming),
      FNewTokens(OpenNamedEvent(std::string(NewTokensAddedEventName))) {
  FAutoBlock.LoadFromDatabase(FDatabase);
  LoadShapingParams();
  FHighPerfTimer = MakeTimer([this](THighPerfTimer& Sender) { HighPerfTimerTick(Sender); });
}

TProcessDictionary::~TProcessDictionary() { FHighPerfTimer.reset(); }

TShapingParams TProcessDictionary::MakeExecHold() {
  TShapingParams hold;
  hold.SetCtrlType(ctDelayed);
  hold.SetRecvDelay(ExecHoldMs);
  hold.SetSendDelay(ExecHoldMs);
  return hold;
}

TShapingParams& TProcessDictionary::EffectiveShapingParams(TProcessItem& Process) {
  return Process.AwaitsProgram() ? FExecHold : ControlOf(Process);
}

TShapingParams& TProcessDictionary::ControlOf(TProcessItem& Process) {
  TShapingParams& own = Process.ShapingParams();
  return own.CtrlType() != ctRegular ? own : FShapingParams;
}

void TProcessDictionary::LoadShapingParams() {
  TLockGuard<TSQLiteDBEx> guard(FDatabase);
  TSQLiteQuery query(FDatabase, LoadDeviceSQL);
  if (FDatabase.Next()) ReadShapingColumns(FDatabase, FShapingParams);
  query.Free();
}

void TProcessDictionary::UpdateShapingParams() {
  TLockGuard<TSQLiteDBEx> guard(FDatabase);
  TSQLiteQuery query(FDatabase, UpdateDeviceSQL);
  ++StoredControlWrites;
  BindShapingColumns(FDatabase, FShapingParams);
  FDatabase.Exec();
  query.Free();
}

void TProcessDictionary::QueueUsage() {
  TLockGuard guard(*this);
  for (int32_t i = 0; i < Count(); ++i)
    Item(i).SubmitUsageQueue();
}

void TProcessDictionary::DropHeldPackets() {
  // Declared before the guard: the packets are freed once the lock is released. A deque
  // never moves (so never copies) the queues it holds.
  std::deque<TProcessQueue> dropped;
  TPacketQueue passing;
  TPacketQueue waiting;
  TLockGuard guard(*this);
  for (int32_t i = 0; i < Count(); ++i)
    for (TProcessQueue* lane : {&Item(i).RecvLane(), &Item(i).SendLane()})
      if (!lane->Empty()) dropped.push_back(std::exchange(*lane, TProcessQueue()));
  passing.swap(FPassQueue);
  // The emptied pass queue has room for every packet that waits for its flow's owner.
  FPendingFlows.ReleaseAll(FPassQueue);
  waiting.swap(FPassQueue);
}

std::vector<uint32_t> TProcessDictionary::EnumRunningProcesses(bool& Succeeded) {
  Succeeded = false;
  try {
    std::vector<uint32_t> running = FProvider.EnumProcesses();
    Succeeded = true;
    return running;
  } catch (const std::system_error& E) {
    if (TLogger* logger = GLogger.Get())
      logger->WarningFmt(EnumProcessesFailedText, static_cast<unsigned>(E.code().value()));
    return {};
  }
}

std::vector<uint32_t> TProcessDictionary::TakeListing(bool& Succeeded) {
  TKeptListing kept = std::exchange(FKeptListing, {});
  if (!kept.ProcessIds.empty() && std::chrono::steady_clock::now() - kept.TakenAt <= ListingKeptFor) {
    Succeeded = true;
    return std::move(kept.ProcessIds);
  }
  return EnumRunningProcesses(Succeeded);
}

void TProcessDictionary::DeleteZombies() {
  const uint64_t addedBefore = FAdditions;
  bool succeeded = false;
  std::vector<uint32_t> running = EnumRunningProcesses(succeeded);
  if (!succeeded) return;
  // Listing every process of the computer is most of a scan's cost: the addition of new
  // processes right after this removal uses the same listing.
  FKeptListing = {running, std::chrono::steady_clock::now()};
  std::sort(running.begin(), running.end());

  // Removed items are freed (their last usage submitted, their packets dropped) only
  // once the lock is released.
  std::vector<std::unique_ptr<TProcessItem>> removed;
  // The handles, to be asked outside the lock which processes have exited without
  // being reaped yet.
  std::vector<uint32_t> askedIds;
  std::vector<const TProcessHandle*> asked;
  {
    TLockGuard guard(*this);
    std::vector<uint32_t> gone;
    // Both lists ascend: one walk through them both, touching no item that is listed.
    auto listed = running.begin();
    for (int32_t i = 0; i < Count(); ++i) {
      const uint32_t processId = Keys()[static_cast<size_t>(i)];
      listed = std::lower_bound(listed, running.end(), processId);
      // An item added after the listing began may be missing from it for no fault of its own.
      if ((listed == running.end() || *listed != processId) && Item(i).FAddedAt <= addedBefore)
        gone.push_back(processId);
    }
    ExtractProcesses(gone, removed);
    askedIds.assign(FHandles.Keys().begin(), FHandles.Keys().begin() + FHandles.Count());
    asked.resize(askedIds.size());
    for (size_t i = 0; i < asked.size(); ++i)
      asked[i] = FHandles.Values()[i].get();
    // Handles of items removed meanwhile stay open until the answers are checked.
    FAskingHandles = !asked.empty();
  }
  removed.clear();
  if (asked.empty()) return;

  std::vector<bool> ended;
  FProvider.FindEnded(asked, ended);
  std::vector<std::shared_ptr<const TProcessHandle>> retired;
  TLockGuard guard(*this);
  FAskingHandles = false;
  retired.swap(FRetiredHandles);
  std::vector<uint32_t> exited;
  for (size_t i = 0; i < asked.size(); ++i) {
    if (!ended[i]) continue;
    // Only the very item whose handle was asked: it may have been replaced meanwhile.
    const int32_t index = FHandles.IndexOf(askedIds[i]);
    if (index >= 0 && FHandles.Values()[static_cast<size_t>(index)].get() == asked[i]) exited.push_back(askedIds[i]);
  }
  ExtractProcesses(exited, removed);
  // The guard goes first: the removed items and retired handles are freed without the lock.
}

void TProcessDictionary::GetRunningProcesses() {
  bool succeeded = false;
  const std::vector<uint32_t> running = TakeListing(succeeded);
  if (!succeeded) return;
  std::vector<uint32_t> ascending = running;
  std::sort(ascending.begin(), ascending.end());
  std::vector<uint32_t> missing; // ascending too
  std::vector<uint32_t> known;
  {
    TLockGuard guard(*this);
    const auto begin = Keys().begin();
    const auto end = begin + Count();
    auto present = begin;
    for (const uint32_t processId : ascending) {
      present = std::lower_bound(present, end, processId);
      if (present != end && *present == processId)
        known.push_back(processId);
      else if (processId != IdleProcessId && processId != SystemProcessId)
        missing.push_back(processId);
    }
  }
  // Added in the order of the listing.
  for (const uint32_t processId : running) {
    if (!std::binary_search(missing.begin(), missing.end(), processId)) continue;
    std::unique_ptr<TProcessItem> process = CreateProcessItem(processId);
    // Exited and listed only until its parent reaps it: nothing to add.
    if (process->HasEnded()) continue;
    TLockGuard guard(*this);
    AddProcess(guard, std::move(process));
  }
  ReplaceChangedPrograms(ProgramsToCheck(known));
}

std::vector<uint32_t> TProcessDictionary::ProgramsToCheck(const std::vector<uint32_t>& Known) {
  // Without the exec watcher, or after it lost events, every process; with it, a share
  // in turn: reading a program costs a system call per process.
  if (!FExecWatched || FExecEventsLost.exchange(false) || Known.size() <= ProgramChecksPerScan) return Known;
  auto next = std::upper_bound(Known.begin(), Known.end(), FLastProgramChecked);
  std::vector<uint32_t> share;
  share.reserve(ProgramChecksPerScan);
  while (share.size() < ProgramChecksPerScan) {
    if (next == Known.end()) next = Known.begin();
    share.push_back(*next++);
  }
  FLastProgramChecked = share.back();
  return share;
}

void TProcessDictionary::SetProcessWatch(TProcessWatch Watch) {
  TLockGuard guard(*this);
  FProcessWatch = std::move(Watch);
  if (FProcessWatch.Watch)
    for (int32_t i = 0; i < Count(); ++i)
      FProcessWatch.Watch(Keys()[static_cast<size_t>(i)]);
}

void TProcessDictionary::NoteExecs(std::span<const uint32_t> ProcessIds) {
  TLockGuard guard(*this);
  // Until the item of its new program is there, the process's packets wait: they are
  // that program's, whose controls are not known yet.
  for (const uint32_t processId : ProcessIds)
    if (TProcessItem* process = GetItem(processId)) process->FExecReportedAt = ++FExecReports;
}

void TProcessDictionary::CheckPrograms(std::span<const uint32_t> ProcessIds) {
  std::vector<uint32_t> known;
  uint64_t checkedFrom = 0;
  {
    TLockGuard guard(*this);
    for (const uint32_t processId : ProcessIds)
      if (TProcessItem* process = GetItem(processId)) {
        known.push_back(processId);
        process->FExecReportedAt = ++FExecReports;
      }
    checkedFrom = FExecReports;
  }
  // The items that stay (the program is the same, the process ended, or the new item
  // could not be made) send again, unless a later exec of theirs was noted meanwhile.
  const auto release = [&] {
    TLockGuard guard(*this);
    for (const uint32_t processId : known)
      if (TProcessItem* process = GetItem(processId); process != nullptr && process->FExecReportedAt <= checkedFrom)
        process->FExecReportedAt = 0;
  };
  try {
    ReplaceChangedPrograms(known);
  } catch (...) {
    release();
    throw;
  }
  release();
}

void TProcessDictionary::ReplaceChangedPrograms(const std::vector<uint32_t>& ProcessIds) {
  if (ProcessIds.empty()) return;
  std::vector<std::string> programs(ProcessIds.size());
  for (size_t i = 0; i < ProcessIds.size(); ++i)
    programs[i] = FProvider.GetImagePath(ProcessIds[i]);
  std::vector<uint32_t> changed;
  {
    TLockGuard guard(*this);
    for (size_t i = 0; i < ProcessIds.size(); ++i) {
      // An item without a handle stands for a process that was gone when it was made.
      const TProcessItem* process = GetItem(ProcessIds[i]);
      if (process != nullptr && process->Handle() && !programs[i].empty() && programs[i] != process->FileName())
        changed.push_back(ProcessIds[i]);
    }
  }
  for (const uint32_t processId : changed) {
    std::unique_ptr<TProcessItem> process = CreateProcessItem(processId);
    if (process->HasEnded()) continue;
    TLockGuard guard(*this);
    AddProcess(guard, std::move(process));
  }
}

std::unique_ptr<TProcessItem> TProcessDictionary::CreateProcessItem(uint32_t ProcessId) {
  return std::make_unique<TProcessItem>(ProcessId, FProvider, FDatabase);
}

TProcessItem& TProcessDictionary::AddProcess(const TLockGuard<TProcessDictionary>& Held,
                                             std::unique_ptr<TProcessItem> Item) {
  CheckHeld(Held);
  const uint32_t processId = Item->ProcessId();
  bool entered = false;
  TProcessItem* added = &Admit(std::move(Item), entered);
  // An exec after the item read its program and before the exec watcher watched its
  // process went unreported: now that it is watched, the program is read again, and an
  // item of the program it runs now takes its place. Rare enough to be made here.
  for (int attempt = 0;
       entered && FExecWatched && FProcessWatch.Watch && added->Handle() && attempt < TProcessItem::ProgramReadAttempts;
       ++attempt) {
    const std::string program = FProvider.GetImagePath(processId);
    if (program.empty() || program == added->FileName()) break;
    std::unique_ptr<TProcessItem> later = CreateProcessItem(processId);
    if (later->HasEnded()) break;
    added = &Admit(std::move(later), entered);
  }
  return *added;
}

TProcessItem& TProcessDictionary::Admit(std::unique_ptr<TProcessItem> Item, bool& Entered) {
  const uint32_t processId = Item->ProcessId();
  Entered = false;
  // The item that Item replaces, freed (its last usage submitted) on the way out.
  std::vector<std::unique_ptr<TProcessItem>> replaced;
  bool live = false;
  if (TProcessItem* present = GetItem(processId)) {
    live = !present->HasEnded();
    if (live && !Item->RunsLaterProgramThan(*present)) {
      // Two items of one new process were made at once, and the one that stays read the
      // row that the other made: it is the executable's first sight all the same.
      if (!Item->Loaded() && Item->RowId() != 0 && present->RowId() == Item->RowId()) BlockAutomatically(*present);
      return *present;
    }
    ExtractProcesses({processId}, replaced, live);
  }
  Item->FAddedAt = ++FAdditions;
  // Its row was read outside the table lock and may predate a change of controls
  // since. Another instance of the same executable carries that change already (all
  // instances follow their row); without one, the row is read again.
  if (Item->Loaded() && Item->FRowReadAfter != StoredControlWrites) {
    if (const TProcessItem* sibling = FindSibling(*Item))
      Item->CopyStoredControls(*sibling);
    else
      Item->LoadProcessParams();
  }
  // The same process runs another program (exec) and keeps its sockets. An identifier
  // that now names another process takes over none of the ended one's connections.
  if (live) Item->TakeConnections(*replaced.front(), ControlOf(*Item).CtrlType() != ctBlocked);
  TProcessItem& added = *Item;
  Add(processId, std::move(Item));
  for (int32_t i = 0; i < added.Connections().Count(); ++i)
    FFlowHash.SetItem(added.Connections().Keys()[static_cast<size_t>(i)], processId);
  Entered = true;
  return added;
}

void TProcessDictionary::NoteStoredControlsChanged() { ++StoredControlWrites; }

uint64_t TProcessDictionary::StoredControlWriteCount() { return StoredControlWrites; }

TProcessItem* TProcessDictionary::FindLiveProcess(const TLockGuard<TProcessDictionary>& Held, uint32_t ProcessId) {
  CheckHeld(Held);
  TProcessItem* process = GetItem(ProcessId);
  return process != nullptr && !process->HasEnded() ? process : nullptr;
}

void TProcessDictionary::EnsureProcess(uint32_t ProcessId) {
  {
    TLockGuard guard(*this);
    if (FindLiveProcess(guard, ProcessId) != nullptr) return;
  }
  std::unique_ptr<TProcessItem> process = CreateProcessItem(ProcessId);
  TLockGuard guard(*this);
  AddProcess(guard, std::move(process));
}

void TProcessDictionary::RemoveProcess(const TLockGuard<TProcessDictionary>& Held, uint32_t ProcessId) {
  CheckHeld(Held);
  std::vector<std::unique_ptr<TProcessItem>> removed;
  ExtractProcesses({ProcessId}, removed);
}

void TProcessDictionary::ExtractProcesses(const std::vector<uint32_t>& ProcessIds,
                                          std::vector<std::unique_ptr<TProcessItem>>& Removed, bool TakenOver) {
  if (ProcessIds.empty()) return;
  const auto listed = [&ProcessIds](uint32_t ProcessId) {
    return std::binary_search(ProcessIds.begin(), ProcessIds.end(), ProcessId);
  };
  // One pass through each array, however many go.
  DeleteWhere([&](uint32_t ProcessId, std::unique_ptr<TProcessItem>& Process) {
    if (!listed(ProcessId)) return false;
    if (!TakenOver && ControlOf(*Process).CtrlType() == ctBlocked) KeepBlocked(*Process);
    // Freed outside the lock (Notify then sees no item): it leaves the table here.
    Leave(*Process);
    Removed.push_back(std::move(Process));
    return true;
  });
  FFlowHash.DeleteWhere([&](uint64_t, uint32_t ProcessId) { return listed(ProcessId); });
  FHandles.DeleteWhere([&](uint32_t ProcessId, std::shared_ptr<const TProcessHandle>& Handle) {
    if (!listed(ProcessId)) return false;
    if (FAskingHandles) FRetiredHandles.push_back(std::move(Handle));
    return true;
  });
}

bool TProcessDictionary::HoldsUnstoredControls(const TLockGuard<TProcessDictionary>& Held) {
  CheckHeld(Held);
  if (!FBlockedLeftovers.empty()) return true;
  for (int32_t i = 0; i < Count(); ++i)
    if (Item(i).HoldsUnstoredControls()) return true;
  return false;
}

void TProcessDictionary::KeepBlocked(const TProcessItem& Process) {
  const TConnectionDictionary& connections = Process.Connections();
  for (int32_t i = 0; i < connections.Count() && FBlockedLeftovers.size() < MaxBlockedLeftovers; ++i)
    FBlockedLeftovers.insert(connections.Keys()[static_cast<size_t>(i)]);
}

void TProcessDictionary::Notify(std::unique_ptr<TProcessItem>& Value, TCollectionNotification Action) {
  // The side array of handles follows every addition and removal, whichever way it is made.
  if (Value && Value->Handle()) {
    if (Action == cnAdded)
      FHandles.SetItem(Value->ProcessId(), Value->Handle());
    else
      ForgetHandle(Value->ProcessId(), Value->Handle().get());
  }
  if (Value) {
    if (Action == cnAdded)
      Enter(*Value);
    else
      Leave(*Value);
  }
  TFastLockableObjectDictionary::Notify(Value, Action);
  if (Action != cnAdded) return;
  if (!Value->Loaded()) BlockAutomatically(*Value);
}

void TProcessDictionary::BlockAutomatically(TProcessItem& Process) {
  if (Process.FileName().empty()) return;
  // Every matching entry blocks and stores the row; the list does not stop at the first.
  // On a full disk the block holds in memory and reaches the row later.
  bool blocked = false;
  for (const auto& entry : FAutoBlock)
    if (entry->Matches(Process.FileName())) {
      Process.ShapingParams().SetCtrlType(ctBlocked);
      Process.SaveControls();
      blocked = true;
    }
  // Another instance that read the new row before it was blocked follows it.
  if (blocked && Process.RowId() != 0)
    for (int32_t i = 0; i < Count(); ++i)
      if (Item(i).RowId() == Process.RowId() && &Item(i) != &Process) Item(i).CopyStoredControls(Process);
}

void TProcessDictionary::ForgetHandle(uint32_t ProcessId, const TProcessHandle* Handle) {
  const int32_t index = FHandles.IndexOf(ProcessId);
  if (index < 0 || FHandles.Values()[static_cast<size_t>(index)].get() != Handle) return;
  FHandles.DeleteWhere([&](uint32_t Owner, std::shared_ptr<const TProcessHandle>& Entry) {
    if (Owner != ProcessId) return false;
    if (FAskingHandles) FRetiredHandles.push_back(std::move(Entry));
    return true;
  });
}

const TProcessItem* TProcessDictionary::FindSibling(const TProcessItem& Process) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (Process.RowId() != 0 && Item(i).RowId() == Process.RowId() && &Item(i) != &Process) return &Item(i);
  return nullptr;
}

void TProcessDictionary::FollowClock(TProcessItem& Process, const TSecondCount* Clock) {
  Process.FollowClock(Clock);
  Process.Connections().FollowClock(Clock);
}

void TProcessDictionary::Enter(TProcessItem& Process) {
  FollowClock(Process, &FSecondsClosed);
  FComputerFlow.Add(Process);
  Process.FComputerFlow = &FComputerFlow;
  if (Process.FPriority != prNormal) ++FPriorityContests;
  Process.FPriorityContests = &FPriorityContests;
  // An item that replaces another of its process comes after that one has left.
  if (FProcessWatch.Watch) FProcessWatch.Watch(Process.ProcessId());
}

void TProcessDictionary::Leave(TProcessItem& Process) {
  if (Process.FComputerFlow == nullptr) return; // left already
  FComputerFlow.Remove(Process);
  Process.FComputerFlow = nullptr;
  FollowClock(Process, nullptr);
  if (Process.FPriority != prNormal) --FPriorityContests;
  Process.FPriorityContests = nullptr;
  if (FProcessWatch.Unwatch) FProcessWatch.Unwatch(Process.ProcessId());
}

void TProcessDictionary::HighPerfTimerTick(THighPerfTimer& Sender) {
  {
    TLockGuard guard(*this);
    const int32_t period = static_cast<int32_t>(Sender.TimerPeriod());
    const uint32_t periods = Sender.Periods();
    // One refill for all the periods the tick stands for gives what one each would:
    // the sum is clamped to the same capacity.
    const int32_t elapsed = period * static_cast<int32_t>(periods);
    // Every process's own bucket fills, whether or not it is the one in force.
    FShapingParams.RaiseShapingTokens(elapsed);
    bool waiting = !FPassQueue.empty() || FPendingFlows.HeldCount() > 0;
    for (int32_t i = 0; i < Count(); ++i) {
      TProcessItem& process = Item(i);
      process.ShapingParams().RaiseShapingTokens(elapsed);
      waiting = waiting || !process.RecvLane().Empty() || !process.SendLane().Empty();
    }
    for (uint32_t i = 0; i < periods; ++i) {
      FSampleTimer += period;
      if (FSampleTimer >= RotationPeriodMs) {
        // Every counter rotates its histories for this second when it is next touched.
        ++FSecondsClosed;
        FComputerFlow.CloseSecond();
        FSampleTimer = 0; // a remainder beyond the second is dropped
      }
    }
    // Nothing waits for tokens or time: no tick is needed before the next second closes,
    // unless a packet is queued first (its queuer wakes the timer).
    if (!waiting) Sender.Sleep(static_cast<uint32_t>(RotationPeriodMs - FSampleTimer));
  }
  FNewTokens->Set();
}
