#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "AutoResetEvent.h"
#include "Common.Shaping.h"
#include "Common.Types.h"
#include "Core.Buffers.h"
#include "Core.ConnectionEndpoint.h"
#include "Core.FastMap.h"
#include "Core.ProcessInfo.h"
#include "Core.Reference.h"
#include "Core.Threads.PendingFlows.h"
#include "Core.Types.h"
#include "General.SQLiteDB.h"

class TMultimediaTimer;

// The event that the shaping timer sets once per period to wake the reinjection thread.
inline constexpr std::string_view NewTokensAddedEventName = "QuorvaneNewTokensAdded";

// ---------------------------------------------------------------------------
// Shaping parameters

// The control of one process or of the whole computer, with a token bucket per
// direction. No lock of its own: every access happens under the process table's lock.
class TShapingParams {
public:
  // A limited direction never holds less than this, so that a full-sized Ethernet
  // frame can leave even under the smallest limit.
  static constexpr int32_t MinTokenCapacity = 1500;

  TCtrlType CtrlType() const { return FCtrlType; }
  void SetCtrlType(TCtrlType Value) { FCtrlType = Value; }
  // Limits in KiB per second; 0 = that direction is not limited.
  int32_t RecvLimit() const { return FRecvLimit; }
  void SetRecvLimit(int32_t Value) { FRecvLimit = Value; }
  int32_t SendLimit() const { return FSendLimit; }
  void SetSendLimit(int32_t Value) { FSendLimit = Value; }
  // Delays in milliseconds; 0 = no delay.
  int32_t RecvDelay() const { return FRecvDelay; }
  void SetRecvDelay(int32_t Value) { FRecvDelay = Value; }
  int32_t SendDelay() const { return FSendDelay; }
  void SetSendDelay(int32_t Value) { FSendDelay = Value; }
  // Tokens in bytes. A change of control or limit keeps them; the next refill
  // clamps them to the new capacity.
  int32_t RecvToken() const { return FRecvToken; }
  int32_t SendToken() const { return FSendToken; }

  // Refills both limited directions for one timer period (milliseconds). Inline:
  // the tick calls it for every process every period, and most are not limited.
  void RaiseShapingTokens(int32_t TimerPeriod) {
    if (FCtrlType == ctLimited) RaiseLimitedTokens(TimerPeriod);
  }

  // May the packet at the head of the queue leave now? Now is the multimedia time.
  // Only the head is looked at.
  bool CanDequeueRecv(const TProcessQueue& Queue, uint32_t Now) const;
  bool CanDequeueSend(const TProcessQueue& Queue, uint32_t Now) const;

  // The largest packet a limited direction lets leave whole (0: any size). A bucket
  // of a few KB charged a 64 KB packet at once would let it pass in one burst and
  // then stay in debt for many seconds; cut to a sixteenth of the bucket (at least
  // a full Ethernet frame), a packet's charge holds the direction back for about
  // 60 ms at most, few headers more are charged, and fast limits keep their joined
  // packets. A bucket that programs share (Shared) is divided among them and their
  // priority classes within each fairness window: it is cut to a 256th, so that one
  // piece does not overrun a class's share.
  int32_t LargestRecvPacket(bool Shared) const { return LargestPacket(FRecvLimit, Shared); }
  int32_t LargestSendPacket(bool Shared) const { return LargestPacket(FSendLimit, Shared); }

  // Charges a packet of FrameSize bytes that has just left.
  void LowerRecvTokens(int32_t FrameSize);
  void LowerSendTokens(int32_t FrameSize);

private:
  void RaiseLimitedTokens(int32_t TimerPeriod);
  bool CanDequeue(const TProcessQueue& Queue, uint32_t Now, int32_t Delay, int32_t Tokens, int32_t Limit) const;
  int32_t LargestPacket(int32_t Limit, bool Shared) const;
  void LowerTokens(int32_t& Tokens, int32_t Limit, int32_t FrameSize) const;

  TCtrlType FCtrlType = ctRegular;
  int32_t FRecvToken = 0;
  int32_t FSendToken = 0;
  int32_t FRecvLimit = 0;
  int32_t FSendLimit = 0;
  int32_t FRecvDelay = 0;
  int32_t FSendDelay = 0;
  // Thousandths of a byte that the refills owe each direction (below 1000).
  int32_t FRecvCarry = 0;
  int32_t FSendCarry = 0;
};

// ---------------------------------------------------------------------------
// Flow counters

// How many seconds a process table has closed. Its counters follow it.
using TSecondCount = uint64_t;

// The byte counter of one direction of a process or connection, with its small
// (two-minute) and large (two-hour) per-second histories. The large one (56 KB) is
// made when the counter counts its first byte: most processes of a computer never
// send one, and until then every sample of the history is zero.
//
// A counter of a process table follows the table's count of closed seconds and
// closes the seconds it has missed when it is next touched: before it counts bytes
// and before a history or IsEmpty is read. The shaping tick thus closes a second
// by counting it, without visiting thousands of counters scattered in memory under
// the table lock, and every reader sees the histories as if each had been rotated
// at the tick. Like the rest of the table, every access happens under its lock.
class TConnectionFlow {
public:
  void AddBytes(uint64_t Value) { // wraps
    CatchUp();
    if (Value != 0 && !FLargeFlow) MakeLargeFlow();
    FByteCount += Value;
  }
  // Closes the current second: the bytes counted since the last rotation become the
  // newest sample. The first rotation only takes the baseline.
  void RotateFlow() {
    CatchUp();
    Rotate();
  }
  // From now on the counter follows Clock (nullptr: none); seconds that the clock it
  // followed so far has closed are closed first.
  void FollowClock(const TSecondCount* Clock);
  // No byte in the last two minutes.
  bool IsEmpty() const { return SmallFlow().GetSum() == 0; }

  const TFlowInfo& SmallFlow() const {
    CatchUp();
    return FSmallFlow;
  }
  const TFlowInfo& LargeFlow() const {
    CatchUp();
    return FLargeFlow ? *FLargeFlow : NoLargeFlow();
  }
  uint64_t ByteCount() const { return FByteCount; }
  // The first rotation has taken the baseline: the bytes counted from now on go into
  // samples.
  bool HasBaseline() const {
    CatchUp();
    return FSampleCount != 0;
  }
  // The bytes counted in the open second, which its next sample will hold: none before
  // the baseline.
  uint64_t OpenSecondBytes() const { return HasBaseline() ? FByteCount - FLastSample : 0; }

private:
  void CatchUp() const {
    if (FClock != nullptr && *FClock != FClosedAt) CloseMissedSeconds();
  }
  void CloseMissedSeconds() const;
  void Rotate() const;
  void MakeLargeFlow();
  // The large history of a counter that has counted nothing: every sample zero.
  static const TFlowInfo& NoLargeFlow();

  uint64_t FByteCount = 0;
  // Mutable: the readers' accessors close the seconds missed before they hand out a
  // history.
  mutable uint64_t FLastSample = 0;
  mutable TFlowInfo FSmallFlow = TFlowInfo::CreateSmall();
  std::unique_ptr<TFlowInfo> FLargeFlow; // none until the first byte
  mutable uint32_t FSampleCount = 0;
  const TSecondCount* FClock = nullptr; // the clock followed, if any
  mutable TSecondCount FClosedAt = 0;   // its count when this counter last caught up
};

// ---------------------------------------------------------------------------
// Shaping timer

// The periodic timer that drives shaping, at the smallest period the clock offers
// (normally 1 ms). It calls its handler once per period, with itself as Sender,
// on a thread of its own. While idle (nothing shaped or held) it ticks once a second,
// which is all the flows' per-second histories need. While nothing waits for tokens
// or time, the handler may put it to sleep until the next second is due; whoever
// queues a packet wakes it, and its first tick then stands for every period slept
// through, so buckets fill and seconds close as if it had ticked all along.
class THighPerfTimer {
public:
  using TNotifyEvent = std::function<void(THighPerfTimer& Sender)>;

  // Starts the timer. Raises std::system_error when it cannot be started.
  explicit THighPerfTimer(TNotifyEvent OnTimer);
  // Stops the timer; no call of the handler runs after it returns.
  virtual ~THighPerfTimer();
  THighPerfTimer(const THighPerfTimer&) = delete;
  THighPerfTimer& operator=(const THighPerfTimer&) = delete;

  // The period of the tick being handled, in milliseconds.
  uint32_t TimerPeriod() const { return FTimerPeriod.load(std::memory_order_relaxed); }
  // How many periods the tick being handled stands for: more than one after a sleep,
  // or when the timer's thread woke late.
  uint32_t Periods() const { return FPeriods; }
  // Slows the timer to one tick a second (Idle) or brings it back to its own period.
  void SetIdle(bool Idle);
  // From the handler, under the lock that guards what it looked at: nothing waits, so
  // no tick is needed for ForMs milliseconds unless Wake comes first.
  void Sleep(uint32_t ForMs);
  // Something waits again (called after it was queued under that lock): the timer
  // ticks at its period from now on. Cheap while the timer is awake.
  void Wake();
  bool Asleep() const { return FAsleep.load(std::memory_order_acquire); }

protected:
  // A timer without a clock, whose periods its owner fires with DoTimer (tests).
  THighPerfTimer(TNotifyEvent OnTimer, uint32_t TimerPeriod);
  void DoTimer(uint32_t Periods = 1) {
    FPeriods = Periods;
    FOnTimer(*this);
  }

private:
  // A wake of the real timer: a tick for each period that has passed since the last one.
  void DoPeriodsPassed();

  uint32_t FActivePeriod;
  std::atomic<uint32_t> FTimerPeriod;
  TNotifyEvent FOnTimer;
  // The timer thread's own: the period its count of due ticks follows, and when the next
  // tick is due.
  uint32_t FDuePeriod;
  std::chrono::steady_clock::time_point FDue;
  uint32_t FPeriods = 1;
  // The handler asked for sleep (set under the handler's lock, cleared by Wake) and for
  // how long; FSleepLock orders the timer's re-arming between the two.
  std::atomic<bool> FAsleep{false};
  bool FSleepAsked = false;
  uint32_t FSleepFor = 0;
  std::mutex FSleepLock;
  std::unique_ptr<TMultimediaTimer> FTimer; // none for a timer without a clock
};

// ---------------------------------------------------------------------------
// The process table

// What carries a receive and a send counter: a process or a connection.
class TFlowableItem {
public:
  virtual ~TFlowableItem() = default;
  virtual void AddRecv(uint64_t RecvBytes) { FRecvFlow.AddBytes(RecvBytes); }
  virtual void AddSend(uint64_t SendBytes) { FSendFlow.AddBytes(SendBytes); }

  TConnectionFlow& RecvFlow() { return FRecvFlow; }
  // Both counters follow Clock (see TConnectionFlow::FollowClock).
  void FollowClock(const TSecondCount* Clock) {
    FRecvFlow.FollowClock(Clock);
    FSendFlow.FollowClock(Clock);
  }
  TConnectionFlow& SendFlow() { return FSendFlow; }
  const TConnectionFlow& RecvFlow() const { return FRecvFlow; }
  const TConnectionFlow& SendFlow() const { return FSendFlow; }

private:
  TConnectionFlow FRecvFlow;
  TConnectionFlow FSendFlow;
};

// The whole computer's two-hour histories, kept as the sums of the histories of every
// process in a table as they change: a request for them copies two histories instead of
// adding up every process's under the table lock. Like the table, guarded by its lock.
class TComputerFlow {
public:
  // Bytes that a process of the table counted in the open second, after its counter's
  // baseline: part of that counter's next sample.
  void CountRecv(uint64_t Bytes) { FRecvOpen += Bytes; } // wraps
  void CountSend(uint64_t Bytes) { FSendOpen += Bytes; }
  // The table closed a second: the bytes of the open second become the newest sample.
  void CloseSecond();
  // A process joins or leaves the table: its samples and open second join or leave the sums.
  void Add(const TFlowableItem& Process);
  void Remove(const TFlowableItem& Process);

  const TFlowInfo& Recv() const { return FRecv; }
  const TFlowInfo& Send() const { return FSend; }

private:
  TFlowInfo FRecv = TFlowInfo::CreateLarge();
  TFlowInfo FSend = TFlowInfo::CreateLarge();
  uint64_t FRecvOpen = 0;
  uint64_t FSendOpen = 0;
};

// Naming services for connections whose endpoints are only ever shown as addresses.
extern const TEndpointNaming NoEndpointNaming;

// One connection of a process: its two endpoints, who opened it and its protocol.
class TConnectionItem : public TFlowableItem {
public:
  // Naming must outlive the item (the table's EndpointNaming does).
  explicit TConnectionItem(const TEndpointNaming& Naming = NoEndpointNaming);
  TConnectionItem(TEndpointNaming&&) = delete;

  TConnectionEndpoint& Local() { return *FLocal; }
  TConnectionEndpoint& Remote() { return *FRemote; }
  const TConnectionEndpoint& Local() const { return *FLocal; }
  const TConnectionEndpoint& Remote() const { return *FRemote; }
  // The local side opened the connection.
  bool Outbound() const { return FOutbound; }
  void SetOutbound(bool Value) { FOutbound = Value; }
  // The IP protocol number: 6 TCP, 17 UDP.
  uint8_t Protocol() const { return FProtocol; }
  void SetProtocol(uint8_t Value) { FProtocol = Value; }

  // Hands the remote endpoint the host name that an outbound packet of this connection
  // names (HTTP Host on port 80, TLS server name on 443), while the connection has sent
  // fewer than its first 2048 bytes. The caller counts the packet first. Frame is the
  // whole IP packet; ParsePacket is the packet-diversion library's parser.
  void GetHostName(TParsePacket ParsePacket, const uint8_t* FrameData, uint32_t FrameSize);

private:
  std::unique_ptr<TConnectionEndpoint> FLocal;
  std::unique_ptr<TConnectionEndpoint> FRemote;
  bool FOutbound = false;
  uint8_t FProtocol = 0;
};

// A process's connections by flow key; the map owns them. The counters of every
// connection added follow the clock the map was given.
class TConnectionDictionary : public TFastObjectDictionary<uint64_t, TConnectionItem> {
public:
  // The present connections and every one added later follow Clock.
  void FollowClock(const TSecondCount* Clock);

protected:
  void Notify(std::unique_ptr<TConnectionItem>& Value, TCollectionNotification Action) override;

private:
  const TSecondCount* FClock = nullptr;
};

// One process of the table: its facts, its stored controls (its PROCESS row), its
// held-back packets, its counters and its connections. Everything but the facts is
// read and changed under the table's lock.
class TProcessItem : public TFlowableItem {
public:
  // An item of no known process: no facts, no row, no database (tests of shaping).
  TProcessItem();
  // Reads the process's facts through Provider and finds or inserts its PROCESS row
  // in Database (taking the database lock). Slow: call it without the table lock.
  // A process whose executable cannot be read gets no facts and no row.
  TProcessItem(uint32_t ProcessId, TProcessInfoProvider& Provider, TSQLiteDBEx& Database);
  // Hands the last usage to the usage queue; held packets are dropped.
  ~TProcessItem() override;
  TProcessItem(const TProcessItem&) = delete;
  TProcessItem& operator=(const TProcessItem&) = delete;

  // Counted in the computer's histories too while the item is in a table.
  void AddRecv(uint64_t RecvBytes) override;
  void AddSend(uint64_t SendBytes) override;

  uint32_t ProcessId() const { return FProcessId; }
  // PROCESS.ID; 0 when the process has no row.
  uint64_t RowId() const { return FRowId; }
  // A row for the executable existed before this item was made.
  bool Loaded() const { return FLoaded; }
  const std::string& FileName() const { return FFileName; }
  const std::string& Description() const { return FDescription; }
  bool IsService() const { return FIsService; }
  bool IsCritical() const { return FIsCritical; }
  bool Pinned() const { return FPinned; }
  void SetPinned(bool Value) { FPinned = Value; }
  // Its traffic is neither counted nor shaped.
  bool Skipped() const { return FSkipped; }
  void SetSkipped(bool Value) { FSkipped = Value; }
  TPriority Priority() const { return FPriority; }
  // Under the table's lock while the item is in a table, whose count of priority
  // contests follows.
  void SetPriority(TPriority Value);

  // Where the capture threads append the packets held back.
  TPacketQueue& RecvQueue() { return FRecvQueue.Arrivals(); }
  TPacketQueue& SendQueue() { return FSendQueue.Arrivals(); }
  // The held packets as the reinjection thread takes them.
  TProcessQueue& RecvLane() { return FRecvQueue; }
  TProcessQueue& SendLane() { return FSendQueue; }
  TShapingParams& ShapingParams() { return FShapingParams; }
  const TShapingParams& ShapingParams() const { return FShapingParams; }
  TConnectionDictionary& Connections() { return FConnections; }
  const TConnectionDictionary& Connections() const { return FConnections; }
  // The last batch of the reinjection thread that took packets of this process (see
  // TProcessDictionary::ReinjectedBatches); under the table lock.
  uint64_t ReinjectionBatch() const { return FReinjectionBatch; }
  void SetReinjectionBatch(uint64_t Value) { FReinjectionBatch = Value; }

  // The item was made for a later program of its process (exec) than Present was,
  // which it then stands in for: it knows the program, which differs from Present's,
  // and read it after Present read its own.
  bool RunsLaterProgramThan(const TProcessItem& Present) const;

  // The process handle; null when it could not be opened.
  const std::shared_ptr<const TProcessHandle>& Handle() const { return FHandle; }
  // Its process has replaced its program (exec) and the item of the new one is being
  // made: its packets wait (see TProcessDictionary::EffectiveShapingParams).
  bool AwaitsProgram() const { return FExecReportedAt != 0; }
  // The handle shows that the process has ended (false without a handle).
  bool HasEnded() const;

  // Hands the bytes counted since the last submission to the usage queue. While the
  // executable has no row yet (the disk was full when the item was made), the row is
  // made first, or the bytes stay counted here.
  void SubmitUsageQueue();
  // Reads the controls from the item's PROCESS row, or inserts the row when there is
  // none. Nothing happens for an item without executable. An item that got controls
  // while it had no row (the disk was full) writes them into the row instead.
  void LoadProcessParams();
  // Writes the item's controls into its row.
  void UpdateProcessParams();
  // The item has a control, priority, pin or skip of its own.
  bool HoldsControls() const;
  // A control or priority that lives in memory only: it has no row yet, or the disk
  // was full when it was to be written. The sniff decision counts it as a stored one.
  bool HoldsUnstoredControls() const {
    return (FRowId == 0 || FControlsUnsaved) && (FShapingParams.CtrlType() != ctRegular || FPriority != prNormal);
  }
  // How often an item reads its program again when an exec came between two reads.
  static constexpr int ProgramReadAttempts = 3;

private:
  friend class TProcessDictionary;

  void ReadFacts(TProcessInfoProvider& Provider);
  // The program that the process runs, with the order of the read (FProgramReadAt).
  std::string ReadProgram(TProcessInfoProvider& Provider);
  // Finds the row (reading its controls when ReadControls) or inserts it.
  void FindOrInsertRow(bool ReadControls);
  // UpdateProcessParams, except that on a full disk the controls stay in memory
  // (HoldsUnstoredControls) until a later usage submission writes them.
  void SaveControls();
  // Takes over the stored controls (not the tokens) of another item of the same row.
  void CopyStoredControls(const TProcessItem& Source);
  // Takes over the connections of the item of the program that its process ran before
  // (exec): the sockets stay open across it; and its waiting packets when TakePackets.
  void TakeConnections(TProcessItem& Before, bool TakePackets);

  uint32_t FProcessId = 0;
  uint64_t FRowId = 0;
  bool FPinned = false;
  bool FSkipped = false;
  bool FLoaded = false;
  std::shared_ptr<const TProcessHandle> FHandle;
  std::string FFileName;
  uint64_t FRecvBytes = 0;
  uint64_t FSendBytes = 0;
  bool FIsService = false;
  bool FIsCritical = false;
  TPriority FPriority = prNormal;
  TConnectionDictionary FConnections;
  std::string FDescription;
  TProcessQueue FRecvQueue;
  TProcessQueue FSendQueue;
  TShapingParams FShapingParams;
  TSQLiteDBEx* FDatabase = nullptr;       // none for an item of no known process
  TComputerFlow* FComputerFlow = nullptr; // the table's, while the item is in one
  int32_t* FPriorityContests = nullptr;   // the table's, while the item is in one
  uint64_t FAddedAt = 0;                  // the table's addition count when it was added
  uint64_t FRowReadAfter = 0;             // how many control writes there had been when the row was read
  uint64_t FReinjectionBatch = 0;
  uint64_t FProgramReadAt = 0;   // when the image path was read, in the order of all such reads
  bool FControlsUnsaved = false; // the last write of its controls found the disk full
  // Its process replaced its program and the new item is being made: the table's count
  // of exec reports when it was reported (0: not).
  uint64_t FExecReportedAt = 0;
};

// An entry of the automatic-block list: a full executable path, or a pattern that ends
// with "*" (a folder followed by "/*", or "*" alone for every executable).
class TAutoBlockItem {
public:
  explicit TAutoBlockItem(std::string FileName);

  const std::string& FileName() const { return FFileName; }
  // Whether an executable path falls under the entry, ignoring case.
  bool Matches(std::string_view FileName) const;

private:
  std::string FFileName;
  bool FIsPattern;        // ends with "*": a prefix
  std::string FMatchText; // the entry (less its "*") in upper case
};

// The executables that are blocked when first seen; it owns its entries. Guarded by
// the process table's lock, not by its own.
class TAutoBlockList : public TLockableObjectList<TAutoBlockItem> {
public:
  // Replaces the entries by those of the AUTOBLOCK table, in the table's order.
  void LoadFromDatabase(TSQLiteDBEx& Database);
};

// Every process seen, by process identifier, under one exclusive lock, with the
// computer-wide control, the owner of each connection key, the pass queue, the
// automatic-block list and the shaping timer.
//
// What takes the held lock (const TLockGuard<TProcessDictionary>& Held, the guard of
// this table) is reached only by its holder, so that a call without the lock does not
// compile: the flow hash, the pass queue, the pending flows, the automatic-block list,
// the computer's histories and the adding, finding and removing of processes.
//
// Lock order: the table before the database and before the usage queue; the
// settings lock is never held while the table lock is taken.
class TProcessDictionary final : public TFastLockableObjectDictionary<uint32_t, TProcessItem> {
public:
  using TTimerFactory = std::function<std::unique_ptr<THighPerfTimer>(THighPerfTimer::TNotifyEvent)>;

  // The real shaping timer.
  static std::unique_ptr<THighPerfTimer> MakeHighPerfTimer(THighPerfTimer::TNotifyEvent OnTimer);

  // Reads the automatic-block list and the computer-wide control from Database. The
  // timer is made last, by MakeTimer, so that ticks begin only once the table is
  // complete. Database, Provider and Naming must outlive the table.
  TProcessDictionary(TSQLiteDBEx& Database, TProcessInfoProvider& Provider,
                     const TEndpointNaming& Naming = NoEndpointNaming,
                     const TTimerFactory& MakeTimer = MakeHighPerfTimer);
  // Stops the timer before anything else of the table goes; every process hands its
  // last usage to the usage queue.
  ~TProcessDictionary() override;

  // The computer-wide control, shared by every process whose own control is ctRegular.
  TShapingParams& ShapingParams() { return FShapingParams; }
  // The parameters that apply to a process: its own unless they are ctRegular,
  // then the computer-wide ones; while the item of the program that its process has
  // just run by exec is being made, a hold of ExecHoldMs, so that no packet of that
  // program leaves under the controls of the one before.
  TShapingParams& EffectiveShapingParams(TProcessItem& Process);
  // How long packets wait at most for the item of a new program.
  static constexpr int32_t ExecHoldMs = 2000;
  // Which process owns each connection key (flow key -> process identifier).
  TFastDictionary<uint64_t, uint32_t>& FlowHash(const TLockGuard<TProcessDictionary>& Held) {
    CheckHeld(Held);
    return FFlowHash;
  }
  // Packets of no shaped process, waiting to be sent on.
  TPacketQueue& PassQueue(const TLockGuard<TProcessDictionary>& Held) {
    CheckHeld(Held);
    return FPassQueue;
  }
  // Packets of flows whose owner is not known yet, or that ended a moment ago.
  TPendingFlows& PendingFlows(const TLockGuard<TProcessDictionary>& Held) {
    CheckHeld(Held);
    return FPendingFlows;
  }
  TAutoBlockList& AutoBlock(const TLockGuard<TProcessDictionary>& Held) {
    CheckHeld(Held);
    return FAutoBlock;
  }
  // The number of the reinjection thread's last batch that has been sent: packets of a
  // process whose batch number is above it are still on their way back.
  std::atomic<uint64_t>& ReinjectedBatches() { return FReinjectedBatches; }
  // What connection items of this table name their endpoints with.
  const TEndpointNaming& EndpointNaming() const { return FNaming; }
  TSQLiteDBEx& Database() { return FDatabase; }

  // Reads the computer-wide control from DEVICE row 0 (zero when there is none).
  void LoadShapingParams();
  // Writes the computer-wide control to DEVICE row 0.
  void UpdateShapingParams();
  // Hands every process's usage since its last submission to the usage queue.
  // Takes the table lock.
  void QueueUsage();
  // Whether the shaping timer may idle: true only while no packet is diverted, so that
  // nothing is limited, delayed or held in a queue.
  void SetShapingIdle(bool Idle) {
    if (FHighPerfTimer) FHighPerfTimer->SetIdle(Idle);
  }
  // Drops every packet held in a queue of the table (every process's, the pass queue
  // and the flows that wait for their owner). The diverting threads end: the library
  // has let the packets go on or dropped them with the handle that received them, so
  // sent or counted later they would pass twice. Takes the table lock; the packets are
  // freed after it is released.
  void DropHeldPackets();
  // A packet joined a queue: the shaping timer ticks again if it slept.
  void WakeShaping() {
    if (FHighPerfTimer) FHighPerfTimer->Wake();
  }
  bool ShapingAsleep() const { return FHighPerfTimer && FHighPerfTimer->Asleep(); }
  // Removes the processes that have ended, with their connections and flow-hash
  // entries. Takes the table lock.
  void DeleteZombies();
  // The processes whose programs a scan checks while the exec watcher runs (at most).
  static constexpr size_t ProgramChecksPerScan = 64;

  // Adds the running processes that the table does not hold yet, and replaces the
  // items of those that run another program by now (CheckPrograms): of every process,
  // or while the exec watcher tells of each exec, of ProgramChecksPerScan of them in
  // turn. Takes the table lock only to add each one. Right after DeleteZombies (within
  // half a second) it goes by that one's listing of the processes.
  void GetRunningProcesses();
  // Whether an exec watcher calls CheckPrograms for every exec.
  void SetExecWatched(bool Watched) { FExecWatched = Watched; }
  // Who is told of each process identifier that joins the table (Watch) or leaves it
  // (Unwatch), under the table lock: the exec watcher, which then reports the execs of
  // the table's processes only. Told at once of those the table holds; empty functions
  // end the telling.
  struct TProcessWatch {
    std::function<void(uint32_t ProcessId)> Watch;
    std::function<void(uint32_t ProcessId)> Unwatch;
  };
  void SetProcessWatch(TProcessWatch Watch);
  // The exec watcher lost events: the next scan checks the program of every process.
  void NoteExecEventsLost() { FExecEventsLost = true; }
  // Without the table lock, as soon as the exec watcher reads of them: the processes of
  // ProcessIds replaced their program (exec), and their packets wait (AwaitsProgram)
  // until CheckPrograms has made the items of their new programs. Quick: a capture
  // thread calls it before it decides a batch.
  void NoteExecs(std::span<const uint32_t> ProcessIds);
  // Without the table lock: each process of ProcessIds whose item was made for another
  // program than it runs now (it replaced its program by exec) becomes a new item, as
  // AddProcess replaces one. Processes without an item are left to the scan. Their
  // packets wait meanwhile, and go on afterwards unless an exec was noted again since
  // it began (which the next call settles).
  void CheckPrograms(std::span<const uint32_t> ProcessIds);
  // Without the table lock: the image path of the program that the process runs now
  // (empty when it cannot be read).
  std::string CurrentProgram(uint32_t ProcessId) { return FProvider.GetImagePath(ProcessId); }

  // Adding one process, in two steps so that the table lock is not held while its
  // facts and row are read:
  // 1. without the table lock: the item, with facts and row;
  std::unique_ptr<TProcessItem> CreateProcessItem(uint32_t ProcessId);
  // 2. with the table lock: adds it unless the table already holds a live item of its
  //    process identifier (then Item is dropped and that one is returned). An item
  //    whose process ended is replaced. So is the item of a live process that has
  //    replaced its program (exec) since it was made, when Item was made for a later
  //    program (RunsLaterProgramThan): that item ends as the item of an ended process
  //    does (its last usage submitted, its held packets dropped), but Item takes over
  //    its connections and flow-hash entries. A newly seen executable may be blocked
  //    automatically here.
  TProcessItem& AddProcess(const TLockGuard<TProcessDictionary>& Held, std::unique_ptr<TProcessItem> Item);
  // With the table lock: the item of ProcessId, unless there is none or its process
  // has ended.
  TProcessItem* FindLiveProcess(const TLockGuard<TProcessDictionary>& Held, uint32_t ProcessId);
  // To be called after a change of stored controls in PROCESS rows made by other means
  // than UpdateProcessParams (a statement on many rows), before the table lock is taken
  // to change the items: an item whose row was read before it then reads it again.
  static void NoteStoredControlsChanged();
  // Grows with every write of stored controls (UpdateProcessParams, UpdateShapingParams,
  // NoteStoredControlsChanged), counted while the database lock is held or after the
  // write: a reader that sees a new count and then takes that lock sees the write.
  static uint64_t StoredControlWriteCount();
  // Without the table lock: makes sure that the table holds a live item of ProcessId
  // (both steps above when needed).
  void EnsureProcess(uint32_t ProcessId);
  // With the table lock: removes the process of ProcessId (which submits its last
  // usage and drops its held packets) and every flow-hash entry that names it.
  void RemoveProcess(const TLockGuard<TProcessDictionary>& Held, uint32_t ProcessId);
  // With the table lock: whether the connection of Key belonged to a blocked process
  // that has ended. The kernel goes on sending what its socket held; that stays
  // blocked until the connection ends (ForgetBlockedLeftover).
  bool IsBlockedLeftover(const TLockGuard<TProcessDictionary>& Held, uint64_t Key) const {
    CheckHeld(Held);
    return FBlockedLeftovers.contains(Key);
  }
  void ForgetBlockedLeftover(const TLockGuard<TProcessDictionary>& Held, uint64_t Key) {
    CheckHeld(Held);
    FBlockedLeftovers.erase(Key);
  }
  // With the table lock: some control lives in memory only, where the stored controls
  // cannot tell of it (a process's that the disk had no room for, or the block of an
  // ended process's connections): packets have to be diverted.
  bool HoldsUnstoredControls(const TLockGuard<TProcessDictionary>& Held);
  // The connections of ended blocked processes kept blocked at most.
  static constexpr size_t MaxBlockedLeftovers = 65536;

  // The timer's handler: refills every bucket, closes a second once a second (every
  // counter rotates its histories when it is next touched), lets the timer sleep while
  // no packet waits in a queue, then wakes the reinjection thread.
  void HighPerfTimerTick(THighPerfTimer& Sender);
  // With the table lock: the whole computer's two-hour histories (the sums of every
  // process's).
  const TComputerFlow& ComputerFlow(const TLockGuard<TProcessDictionary>& Held) const {
    CheckHeld(Held);
    return FComputerFlow;
  }
  // With the table lock: how many seconds the table has closed. A reader that walks
  // the table in several holds of the lock tells by it whether the histories it read
  // in one hold are a second behind those of the next.
  TSecondCount SecondsClosed(const TLockGuard<TProcessDictionary>& Held) const {
    CheckHeld(Held);
    return FSecondsClosed;
  }
  // With the table lock: some process has a priority other than Normal, so the
  // reinjection thread weighs the classes against each other and no packet may pass it.
  // Kept as a count, so that the capture thread asks in constant time.
  bool PriorityContest(const TLockGuard<TProcessDictionary>& Held) const {
    CheckHeld(Held);
    return FPriorityContests > 0;
  }

protected:
  // After the inherited handling, blocks a newly added executable that was never seen
  // before when an entry of the automatic-block list matches it.
  void Notify(std::unique_ptr<TProcessItem>& Value, TCollectionNotification Action) override;

private:
  // Debug builds check that Held guards this table, not another one; Release builds
  // take the guard on trust, at no cost.
  void CheckHeld([[maybe_unused]] const TLockGuard<TProcessDictionary>& Held) const {
#ifndef NDEBUG
    if (!Held.Holds(*this)) RaiseAssertionFailure("Core.ProcessTable", __LINE__);
#endif
  }
  // Every counter of Process and of its connections follows Clock.
  static void FollowClock(TProcessItem& Process, const TSecondCount* Clock);
  // Process comes into the table: its counters follow the table's seconds and the
  // computer's histories. Leaves: neither any longer.
  void Enter(TProcessItem& Process);
  void Leave(TProcessItem& Process);
  // Drops the side array's entry of ProcessId when it is Handle (kept open while a
  // scan asks the handles).
  void ForgetHandle(uint32_t ProcessId, const TProcessHandle* Handle);
  // Another item of the same PROCESS row, or nullptr.
  const TProcessItem* FindSibling(const TProcessItem& Process) const;
  std::vector<uint32_t> EnumRunningProcesses(bool& Succeeded);
  // The listing that DeleteZombies kept, when it is fresh enough to stand for a new one
  // (the scheduler runs both in the same tick); else a new listing.
  std::vector<uint32_t> TakeListing(bool& Succeeded);
  // Without the table lock: CheckPrograms for processes that had items a moment ago.
  void ReplaceChangedPrograms(const std::vector<uint32_t>& ProcessIds);
  // Of the ascending processes with items, those whose programs this scan checks.
  std::vector<uint32_t> ProgramsToCheck(const std::vector<uint32_t>& Known);
  // The process's own control, or the computer's, whatever holds it.
  TShapingParams& ControlOf(TProcessItem& Process);
  static TShapingParams MakeExecHold();
  // AddProcess without the check of the program: Entered tells whether Item entered.
  TProcessItem& Admit(std::unique_ptr<TProcessItem> Item, bool& Entered);
  // The automatic block of an executable seen for the first time.
  void BlockAutomatically(TProcessItem& Process);
  // The connections of Process, whose control blocks it, stay blocked after it has gone.
  void KeepBlocked(const TProcessItem& Process);
  // Takes the processes of the ascending ProcessIds out of the table, with their
  // flow-hash entries, into Removed; the caller frees them. The connections of a blocked
  // one stay blocked (IsBlockedLeftover) unless an item of its process takes them over
  // (TakenOver).
  void ExtractProcesses(const std::vector<uint32_t>& ProcessIds, std::vector<std::unique_ptr<TProcessItem>>& Removed,
                        bool TakenOver = false);

  TSQLiteDBEx& FDatabase;
  TProcessInfoProvider& FProvider;
  const TEndpointNaming& FNaming;
  std::shared_ptr<TAutoResetEvent> FNewTokens;
  int32_t FSampleTimer = 0; // milliseconds since the last rotation
  // Seconds closed so far; the counters of every process and connection follow it.
  TSecondCount FSecondsClosed = 0;
  TComputerFlow FComputerFlow;
  // How many processes of the table have a priority other than Normal.
  int32_t FPriorityContests = 0;
  TPacketQueue FPassQueue;
  TPendingFlows FPendingFlows;
  std::atomic<uint64_t> FReinjectedBatches{0};
  TAutoBlockList FAutoBlock;
  std::unique_ptr<THighPerfTimer> FHighPerfTimer;
  TShapingParams FShapingParams;
  TShapingParams FExecHold = MakeExecHold(); // never refilled: it holds by time
  TFastDictionary<uint64_t, uint32_t> FFlowHash;
  std::unordered_set<uint64_t> FBlockedLeftovers; // flow keys
  // Items added so far (changed under the lock); tells a scan what came after it began.
  std::atomic<uint64_t> FAdditions{0};
  // The handle of every item, side by side, so that a scan copies them without
  // touching the items.
  TFastDictionary<uint32_t, std::shared_ptr<const TProcessHandle>> FHandles;
  // While a scan asks handles outside the lock, those of removed items are kept here
  // (open, so that no other handle can take their place) until it is done.
  bool FAskingHandles = false;
  std::vector<std::shared_ptr<const TProcessHandle>> FRetiredHandles;
  std::atomic<bool> FExecWatched{false};
  TProcessWatch FProcessWatch; // under the lock
  std::atomic<bool> FExecEventsLost{false};
  uint64_t FExecReports = 0;        // under the lock: execs noted so far (NoteExecs, CheckPrograms)
  uint32_t FLastProgramChecked = 0; // the scans' own: where the next share begins
  // The last removal's listing, for the addition that follows it (the scans' own).
  struct TKeptListing {
    std::vector<uint32_t> ProcessIds;
    std::chrono::steady_clock::time_point TakenAt;
  };
  static constexpr std::chrono::milliseconds ListingKeptFor{500};
  TKeptListing FKeptListing;
};

// The service's process table, published by the engine while it exists.
extern TComponentReference<TProcessDictionary> GProcessTable;
