#pragma once

// The threads that own the packet-diversion handles: the flow thread attributes
// connections to processes, the enqueue thread takes packets in and holds them in
// the process table's queues (or, in sniff mode, only counts copies), and the
// dequeue thread sends held packets back, shaped and by priority.
//
// Each thread opens its handle in its constructor and runs once its owner calls
// Start; Stop (or the destructor) shuts the handle's receive side down, waits for
// the body and closes the handle.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AutoResetEvent.h"
#include "Common.Shaping.h"
#include "Common.Types.h"
#include "Core.Buffers.h"
#include "Core.FailureRun.h"
#include "Core.HeaderCopies.h"
#include "Core.HostSniffer.h"
#include "Core.MemoryStream.h"
#include "Core.Threads.PendingFlows.h"
#include "Core.WinDivert.h"

class TConnectionItem;
class TExecWatcher;
class TProcessDictionary;
class TProcessItem;
class TSettings;
class TShapingParams;
class TSQLiteDBEx;

// The event the enqueue thread sets once per batch to wake the dequeue thread.
inline constexpr std::string_view NewPacketAddedEventName = "QuorvaneNewPacketAdded";

// The clocks the threads read: the 32-bit multimedia time that stamps held packets
// and decides delays, and the 64-bit tick count of the fairness window. Tests give
// a clock of their own.
class TDivertClock {
public:
  virtual ~TDivertClock() = default;
  virtual uint32_t MultimediaTime() const;
  virtual uint64_t TickCount64() const;
};

// The monotonic clock of the system.
const TDivertClock& SystemDivertClock();

// What the threads work with; every part must outlive the threads.
struct TDivertEnvironment {
  TWinDivertLibrary& Driver;
  TProcessDictionary& ProcessTable;
  TSettings& Settings;
  TSQLiteDBEx& Database;
  const TDivertClock& Clock = SystemDivertClock();
  // Flow events of this process (the service itself) are ignored.
  uint32_t ServiceProcessId = 0;
  // What tells of execs at once; the capture threads catch up with it before each
  // batch. None where the kernel offers none.
  TExecWatcher* ExecWatcher = nullptr;
};

// Counts a packet that leaves a process's queue, or goes at once, as sent: on its process
// and connection, against the tokens of Params; an outbound one lets its connection look
// for a host name. Data holds Size bytes of it: the whole packet, or a short copy's
// start, which counts at the whole length its record Addr gives.
void CountLeavingPacket(TParsePacket ParsePacket, TProcessItem& Process, TShapingParams& Params,
                        const WINDIVERT_ADDRESS& Addr, uint64_t Key, const uint8_t* Data, int32_t Size);
// The same without the look for a host name (for a packet of Size bytes whose bytes are
// not at hand): its connection, when the process has it.
TConnectionItem* CountLeavingBytes(TProcessItem& Process, TShapingParams& Params, bool Outbound, uint64_t Key,
                                   int32_t Size);

// The identifier of the system's idle-time process, whose flow events are ignored.
inline constexpr uint32_t SystemProcessId = 4;

// ---------------------------------------------------------------------------
// Common bases

// A thread that owns one handle of the packet-diversion library.
class TDivertThread : public TWaitableThread {
public:
  ~TDivertThread() override;

  // The text of the base filter: non-loopback TCP and UDP, and, while the address
  // filter is on, none of the settings' exempt ranges as the remote address. Read
  // under the settings lock.
  static std::string BaseFilter(TSettings& Settings);

  WINDIVERT_HANDLE Handle() const { return FWinDivert.Get(); }

protected:
  explicit TDivertThread(const TDivertEnvironment& Environment);

  // Opens the handle with the parameters and filter of the most derived class (a
  // network handle over Queues kernel queues when more than one); raises EOSError with
  // the library's error when it cannot. Every concrete thread calls it last in its
  // constructor, when its overrides are in place.
  void OpenHandle(uint32_t Queues = 1);

  // Shuts the receive side down, so that a blocked receive returns at once.
  void TerminationRequested() override;

  virtual void GetDivertParams(WINDIVERT_LAYER& Layer, int16_t& Priority, uint64_t& Flags) const = 0;
  virtual bool NeedsRecvShutdown() const { return true; }
  virtual std::string GetFilter() const { return BaseFilter(FEnvironment.Settings); }

  // Packets joined a queue: wakes the shaping timer, then the reinjection thread
  // through NewPacket.
  void PacketsQueued(TAutoResetEvent& NewPacket);

  // After a failed receive: a short wait on the shutdown event, so that a receive
  // that keeps failing does not take a whole core.
  void PauseAfterFailure();

  // Logs an exception that ended the body as fatal (which ends the service).
  void LogFatal(const std::exception& Error);

  TDivertEnvironment FEnvironment;
  TDivertHandle FWinDivert;
};

// The flow thread: connections established and deleted.
class TFlowThread final : public TDivertThread {
public:
  explicit TFlowThread(const TDivertEnvironment& Environment);
  ~TFlowThread() override;

  // Handles one flow event (the body's work for each receive; public for tests).
  void HandleFlowEvent(const WINDIVERT_ADDRESS& Addr);

protected:
  void Execute() override;
  void GetDivertParams(WINDIVERT_LAYER& Layer, int16_t& Priority, uint64_t& Flags) const override;

private:
  void FlowEstablished(const WINDIVERT_ADDRESS& Addr, uint64_t Key);
  // Under the table lock: the connection's item and flow-hash entry, unless the
  // address filter exempts the flow (then null).
  TConnectionItem* AddConnection(const TLockGuard<TProcessDictionary>& Held, TProcessItem& Process,
                                 const WINDIVERT_ADDRESS& Addr, uint64_t Key, bool FilterUsed);
  // Under the table lock: what came of the flow before its event lands on the new
  // connection; its held packets join the process's queues (a blocked process's stay
  // in Arrival, to be freed after the lock is released).
  void TakeArrival(const TLockGuard<TProcessDictionary>& Held, TProcessItem& Process, TConnectionItem& Connection,
                   uint64_t Key, TPendingFlows::TArrival& Arrival);
  // Under the table lock: a flow that is not followed; its waiting packets pass.
  void Untrack(const TLockGuard<TProcessDictionary>& Held, uint64_t Key);
  void ForgetUntracked(const TLockGuard<TProcessDictionary>& Held, uint64_t Key);
  void FlowDeleted(const WINDIVERT_ADDRESS& Addr, uint64_t Key);

  std::shared_ptr<TAutoResetEvent> FNewPacket;
  TFailureRun FRecvFailures;
};

// The base of the two threads of the network layer: they share the sniff decision,
// made once at creation, and the event that tells of new packets.
class TQueueThread : public TDivertThread {
public:
  ~TQueueThread() override;

  // Sniff mode: no process has a stored control or priority, no process without a
  // stored row holds one in memory, and the computer has no control. The table's
  // lock is taken and released before the database's.
  static bool IsSniffMode(TProcessDictionary& ProcessTable, TSQLiteDBEx& Database);
  // The two halves of that decision: the controls held only in memory (with the
  // table's lock), and the stored ones (with the database's).
  static bool HeldControlsAllowSniffing(TProcessDictionary& ProcessTable);
  static bool StoredControlsAllowSniffing(TSQLiteDBEx& Database);

  bool SniffMode() const { return FSniffMode; }
  // The decision made now differs from the one this thread was made with.
  bool SniffModeChanged() const;

protected:
  // SniffMode: the decision that the owner made for both queue threads at once.
  TQueueThread(const TDivertEnvironment& Environment, bool SniffMode);

  std::shared_ptr<TAutoResetEvent> FNewPacket;
  const bool FSniffMode;
  int32_t FErrorCount = 0; // failures logged so far
};

// The flow key of a flow event: side A the local, side B the remote endpoint.
uint64_t FlowKeyOf(const WINDIVERT_ADDRESS& Addr);

// A packet of a received batch, as the enqueue thread walks it.
struct TParsedPacket {
  const uint8_t* Data = nullptr;
  uint32_t Length = 0;
  uint64_t Key = 0;   // the flow key; 0 when the packet has no IP header
  bool Reset = false; // a TCP reset: it carries nothing and ends its connection
  bool Opens = false; // a TCP SYN without ACK: it opens a connection
};

// The enqueue thread: packet batches in. In divert mode a packet of a process that
// nothing shapes (no control of its own and none of the computer's on its direction,
// no priority contest in the table, nothing of it queued or on its way back) is
// counted and sent on at once, with the others of its batch that may, rather than
// handed to the dequeue thread.
//
// In divert mode, when the library can, its handle takes packets from several kernel
// queues and a capture thread per queue takes them in side by side: this one reads the
// first queue and runs the others' threads (made with it, started, ended and waited for
// with its body). Every packet of a connection, both ways, comes through one queue, so
// one thread takes it in and its order holds as with a single thread. The threads meet
// only under the table lock, once per batch each.
class TEnqueueThread final : public TQueueThread {
  struct TQueueKey {}; // only the class itself makes the threads of further queues

public:
  static constexpr int32_t MaxLoggedErrors = 10;
  static constexpr uint32_t MaxCaptureQueues = 4;

  // Decides sniff mode itself.
  explicit TEnqueueThread(const TDivertEnvironment& Environment);
  // Queues: how many capture threads to run in divert mode (one when the library
  // cannot receive from queues one by one, and in sniff mode).
  TEnqueueThread(const TDivertEnvironment& Environment, bool SniffMode, uint32_t Queues = DefaultQueueCount());
  // The capture thread of queue Queue of First's handle.
  TEnqueueThread(TQueueKey, const TEnqueueThread& First, uint32_t Queue);
  ~TEnqueueThread() override;

  // A capture thread per core, at most MaxCaptureQueues: more only wait for the table lock.
  static uint32_t DefaultQueueCount();
  // The capture threads that take the packets in, this one included.
  uint32_t QueueCount() const { return static_cast<uint32_t>(FOtherQueues.size()) + 1; }

  // Queues (or in sniff mode counts) every packet of one received batch: Length
  // bytes of packets back to back, one address record each (the body's work per
  // batch; public for tests), and sends those that may go at once. Does not set the
  // event; true when a packet joined a queue (or was dropped), so the dequeue thread
  // has work.
  bool ProcessBatch(const uint8_t* Packets, uint32_t Length, const WINDIVERT_ADDRESS* Addr, uint32_t Count);
  // The same for a batch received in place: each packet where Packets tells.
  bool ProcessBatch(const QVDRIVER_PACKET* Packets, const WINDIVERT_ADDRESS* Addr, uint32_t Count);

protected:
  void Execute() override;
  // Also asks the other queues' threads to end.
  void TerminationRequested() override;
  void GetDivertParams(WINDIVERT_LAYER& Layer, int16_t& Priority, uint64_t& Flags) const override;
  std::string GetFilter() const override;

private:
  // Receives and handles one batch: in place when the library can, else copied into
  // Packets. False when none came (the receive side was shut down and read to the end, or a failure).
  bool ReceiveBatch(uint8_t* Packets, WINDIVERT_ADDRESS* Addr, QVDRIVER_PACKET* InPlace);
  // Parses the packet at Position; Position and Left move to the next one. False
  // when nothing can be parsed.
  bool ParseNextPacket(const uint8_t*& Position, uint32_t& Left, TParsedPacket& Packet) const;
  // Counts or queues the packets parsed into FParsed, one address record each (see ProcessBatch).
  bool ProcessParsed(const uint8_t* Packets, uint32_t Length, const WINDIVERT_ADDRESS* Addr);
  // Under the table lock: the packet joins its process's queue or the pass queue (in
  // a block of its own), waits for its flow, is dropped, or is counted to be sent at
  // once from the batch (true).
  bool EnqueuePacket(const TLockGuard<TProcessDictionary>& Held, const TParsedPacket& Packet,
                     const WINDIVERT_ADDRESS& Addr, uint32_t Now);
  // The same for a short copy (see THeaderCopyChoice): counted at its packet's length and
  // sent at once, held in its process's lane when it may not go at once, or dropped with a
  // blocked process's packets.
  bool EnqueueShortCopy(const TLockGuard<TProcessDictionary>& Held, const TParsedPacket& Packet,
                        const WINDIVERT_ADDRESS& Addr, uint32_t Now);
  // Under the table lock: whether a packet of Process going the Outbound way may skip
  // the dequeue thread.
  bool MaySendAtOnce(const TLockGuard<TProcessDictionary>& Held, TProcessItem& Process, const TShapingParams& Params,
                     bool Outbound);
  // Sends the packets of the batch marked in FSendAtOnce with one call: gathered where
  // they are when the library can, else the received batch (Packets, null for one in
  // place) itself when every packet of it goes, else a copy of those that go.
  void SendAtOnce(const uint8_t* Packets, uint32_t Length, const WINDIVERT_ADDRESS* Addr);
  // Whether one more failure may be logged: all capture threads of the handle log at
  // most MaxLoggedErrors together.
  bool MayLogFailure();
  // Under the table lock: the copy counts for its process and connection.
  void CountPacket(const TLockGuard<TProcessDictionary>& Held, const TParsedPacket& Packet,
                   const WINDIVERT_ADDRESS& Addr, uint32_t Now);
  // Notes a packet of a flow that the pending flows began to follow (Verdict pvAsk), whose
  // owner the library is asked for after the batch (AskForOwners).
  void NoteAsk(TPendingFlows::TVerdict Verdict, const TParsedPacket& Packet, const WINDIVERT_ADDRESS& Addr);
  void AskForOwners();

  std::vector<TParsedPacket> FParsed;
  std::vector<bool> FSendAtOnce; // by the index of FParsed
  TMemoryStreamEx FSendPackets;
  TMemoryStreamEx FSendAddresses;
  std::vector<QVDRIVER_PACKET> FGathered;
  std::vector<WINDIVERT_ADDRESS> FGatheredAddresses;
  // Failures logged so far, shared by the capture threads of the handle.
  std::shared_ptr<std::atomic<int32_t>> FFailuresLogged = std::make_shared<std::atomic<int32_t>>(0);
  // With several queues: the one this thread receives from, and the threads of the
  // others (only on the first queue's thread).
  std::optional<uint32_t> FQueue;
  std::vector<std::unique_ptr<TEnqueueThread>> FOtherQueues;
  THeaderCopyChoice FHeaderCopies;
  uint64_t FEndedSeen = 0; // the ended flows whose connections FHeaderCopies forgot
  uint64_t FExecsSeen = 0; // the exec reports caught up with (TExecWatcher::CatchUp)
  // Whether the library can be asked for a flow's owner: a flow's first packet then
  // waits for it as the others do. The packets whose flows' owners are asked for.
  const bool FHoldFirst;
  std::vector<QVDRIVER_PACKET> FAsked;
  std::vector<WINDIVERT_ADDRESS> FAskedAddresses;
};

// ---------------------------------------------------------------------------
// Reinjection

// Bytes taken from process queues per priority class in the current fairness
// window, indexed by the TPriority ordinal.
using TPriorityStats = std::array<uint64_t, 3>;

// The fairness rule between the classes: High is always served; Normal gets at
// most a fifth of High's bytes while High flows; Low at most a tenth of High's and
// a fifth of Normal's.
bool CanServePriority(const TPriorityStats& PrioStat, TPriority Priority);
// The order in which the classes are served: a lower class that a higher one left
// below its share of the window first, then the others from High to Low.
std::array<TPriority, 3> PriorityServiceOrder(const TPriorityStats& PrioStat);

// The dequeue thread: collects batches from the table's queues and sends them back.
// When it ends, one last batch leaves unshaped and every packet still held is dropped.
class TDequeueThread final : public TQueueThread {
public:
  static constexpr uint64_t FairnessWindowMs = 200;
  // A batch is closed once it holds this many packets; a process may add one more
  // packet in each direction, so a batch holds at most 255.
  static constexpr int32_t BatchLimit = 254;
  static constexpr int32_t MaxLoggedErrors = 10;

  explicit TDequeueThread(const TDivertEnvironment& Environment);
  TDequeueThread(const TDivertEnvironment& Environment, bool SniffMode);
  ~TDequeueThread() override;

  // The body's steps, public so that tests can drive them one at a time without
  // starting the thread. CollectPackets appends the next batch to the two streams;
  // with Unshaped (termination requested) shaping and priorities are ignored.
  void CollectPackets(TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream, bool Unshaped);
  // Sends the batch in the streams; the pending blocks are freed as the send returns.
  void SendBatch(TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream, bool Unshaped);
  bool CanServePriority(TPriority Priority) const { return ::CanServePriority(FPrioStat, Priority); }
  size_t PendingCount() const { return FPendingBuffers.size(); }

protected:
  void Execute() override;
  void GetDivertParams(WINDIVERT_LAYER& Layer, int16_t& Priority, uint64_t& Flags) const override;
  bool NeedsRecvShutdown() const override { return false; }

private:
  // Takes the head packet of Queue into the streams and the pending list; false
  // when Queue is empty.
  bool DequeueBuffer(TPacketQueue& Queue, TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream, uint64_t& Key,
                     int32_t& Size);
  bool DequeueBuffer(TProcessQueue& Queue, TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream, uint64_t& Key,
                     int32_t& Size);
  void TakeIntoBatch(std::unique_ptr<TDataBuffer> Block, TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream,
                     uint64_t& Key, int32_t& Size);
  // The directions of the computer-wide bucket that a process of a class served earlier
  // in the pass waits on: its head packet needs more tokens than the bucket holds yet.
  struct TSharedWait {
    bool Recv = false;
    bool Send = false;
  };
  // Serves one process until nothing more of it may leave or the batch is full. A
  // process on the computer-wide bucket leaves its tokens to the waits of the classes
  // served before its own (Before) and adds its own waits to Found. Under a limit its
  // acknowledgements go ahead of its data and its large segments are cut.
  void ServeProcess(TProcessItem& Process, TPriority Priority, TMemoryStreamEx& PacketStream,
                    TMemoryStreamEx& AddressStream, bool Unshaped, int32_t& Count, const TSharedWait& Before,
                    TSharedWait& Found);
  void SendCollected(TMemoryStreamEx& PacketStream, TMemoryStreamEx& AddressStream, bool Unshaped);
  void FreePendingBuffers();
  // A send that failed or moved fewer bytes than the batch holds.
  void SendFailed(uint32_t ErrorCode);
  void SendShort(uint64_t Sent, uint64_t Expected);

  std::shared_ptr<TAutoResetEvent> FNewTokens;
  uint64_t FTimeStamp = 0; // start of the current fairness window
  std::vector<std::unique_ptr<TDataBuffer>> FPendingBuffers;
  size_t FFailedBlocks = 0; // the blocks of a failed batch, at the front of FPendingBuffers
  WINDIVERT_OVERLAPPED FOverlapped{};
  // An eventfd that the library uses as a manual-reset event: it clears it when an
  // overlapped send begins and sets it when the send completes.
  TAutoResetEvent FIoComplete;
  TPriorityStats FPrioStat{};
  uint64_t FBatchNumber = 0; // of the batch collected last
};
