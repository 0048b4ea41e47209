#pragma once

// The packets of connections that the flow thread does not know (yet), and of
// connections that ended a moment ago.
//
// A connection's flow event comes from connection tracking, which reports a
// connection only after its first packet has gone on (and never one it held before
// the service watched); so its first packets reach the capture threads before the
// flow thread has named the connection's process. Where the library can be asked for
// a connection's owner (QVDriverAnnounceFlows), the capture thread asks at the first
// packet of an unknown flow, and that packet waits here with the ones that follow (in
// divert mode; in sniff mode they are noted) until the flow thread takes the flow
// over, so that every byte lands on its process and no packet of a blocked process
// gets out. Where it cannot, the first packet passes and its size is noted, as
// tracking reports the flow only then. A flow whose event does
// not come within WaitLimitMs of its first held packet (a connection older than
// the service, or one whose owner could not be found) passes from then on,
// uncounted. A TCP connection opened while the service watches (its first packet
// a SYN) is one that connection tracking reports: it waits OpeningWaitLimitMs, as
// long as a busy computer may take to report it, since once its answer went on its
// program has connected whatever its controls say. While nothing of a flow is held
// (in sniff mode, or when only its first packet went on) its bytes are noted for up
// to NoteLimitMs: on a busy computer the event of a short connection may come late,
// and waiting costs nothing.
//
// Copies and packets that come after a flow's end (the kernel reports the end
// before the last copies reach us) still land on its process for EndedGraceMs.
//
// Held packets that go on are moved to the pass queue, as far as its bound allows
// (PushToPassQueue); the rest are dropped.
//
// Guarded by the process table's lock.

#include <array>
#include <cstdint>
#include <unordered_map>

#include "Core.Buffers.h"

class TPendingFlows {
public:
  static constexpr uint32_t WaitLimitMs = 500;
  static constexpr uint32_t OpeningWaitLimitMs = 3000;
  static constexpr uint32_t NoteLimitMs = 5000;
  static constexpr uint32_t EndedGraceMs = 3000;
  // An untracked flow is forgotten once it has been quiet for this long.
  static constexpr uint32_t UntrackedIdleMs = 10000;
  // Bounds: flows followed, packets held in all, packets held per flow, and outbound
  // copies kept per flow for its host name (only small ones).
  static constexpr size_t MaxFlows = 16384;
  static constexpr size_t MaxHeld = 5000;
  static constexpr size_t MaxHeldPerFlow = 1000;
  static constexpr size_t MaxCopiesPerFlow = 2;
  static constexpr int32_t MaxCopySize = 16384;
  // How many of the latest ended flows are remembered for VisitEndedSince.
  static constexpr size_t EndedRecall = 4096;

  // What becomes of a packet whose key the flow hash lacks.
  enum TVerdict {
    pvPass,  // it goes on now (the first one of a flow not held, or one of an untracked flow)
    pvHeld,  // taken into the flow's wait (or dropped over the bounds); noted in sniff mode
    pvAsk,   // the same, as the first of a flow now followed: its owner is to be asked for
    pvOwned, // the flow ended a moment ago: OwnerId is its process
  };

  // What the flow thread takes over when a flow becomes known.
  struct TArrival {
    uint64_t SendBytes = 0; // noted (passed or copied) bytes of each direction
    uint64_t RecvBytes = 0;
    TPacketQueue Held;   // divert mode: the packets held, in order
    TPacketQueue Copies; // sniff mode: small outbound copies, for the host name
  };

  // Divert mode. Block is taken when the packet is held. A packet that carries
  // nothing and ends its connection (PassAtOnce: a TCP reset, such as the answer to
  // a connection to a closed port, whose flow is never reported) never waits. Opens
  // tells that the packet opens a TCP connection (a SYN without ACK). HoldFirst: a
  // flow's first packet waits too (its owner is asked for), else it passes.
  TVerdict Divert(std::unique_ptr<TDataBuffer>& Block, bool PassAtOnce, bool Opens, bool HoldFirst, uint32_t Now,
                  uint32_t& OwnerId);
  // Sniff mode: the copy is noted at its packet's length (and, when outbound and small,
  // kept).
  TVerdict Sniff(const WINDIVERT_ADDRESS& Addr, const uint8_t* Data, uint32_t Length, uint64_t Key, uint32_t Now,
                 uint32_t& OwnerId);

  // The flow is now known: what was noted and held for it; any record of it ends.
  TArrival Take(uint64_t Key);
  // The flow is known not to be followed (the service's own, a skipped process's, an
  // exempt one): its held packets go to Pass, later ones pass at once.
  void Untrack(uint64_t Key, TPacketQueue& Pass, uint32_t Now);
  // A followed flow of ProcessId ended.
  void Ended(uint64_t Key, uint32_t ProcessId, uint32_t Now);
  // Calls Visit(Key) for every followed flow that ended since the count Seen, which it
  // advances; false when more ended meanwhile than are remembered (EndedRecall), whose
  // keys are then not all visited.
  template <typename TVisit> bool VisitEndedSince(uint64_t& Seen, TVisit&& Visit) const {
    const bool complete = FEndedCount - Seen <= EndedRecall;
    for (uint64_t index = complete ? Seen : FEndedCount - EndedRecall; index < FEndedCount; ++index)
      Visit(FEndedKeys[index % EndedRecall]);
    Seen = FEndedCount;
    return complete;
  }
  // An untracked flow ended (anything still held goes to Pass).
  void Forget(uint64_t Key, TPacketQueue& Pass);

  // Waits that lasted too long end (held packets to Pass), old records go. Cheap
  // when called often: the records are looked through only once the first of
  // their deadlines has come.
  void Expire(uint32_t Now, TPacketQueue& Pass);
  // Every held packet to Pass (the last unshaped pass at stop).
  void ReleaseAll(TPacketQueue& Pass);

  size_t HeldCount() const { return FHeld; }
  size_t Count() const { return FFlows.size(); }

private:
  enum TState { fsWaiting, fsUntracked, fsEnded };
  struct TFlow {
    TState State = fsWaiting;
    uint32_t Since = 0;     // first packet (waiting), last packet (untracked) or end (ended)
    uint32_t HeldSince = 0; // first held packet (waiting)
    uint32_t OwnerId = 0;   // ended flows
    bool Opened = false;    // its first packet opened a TCP connection
    uint64_t SendBytes = 0;
    uint64_t RecvBytes = 0;
    TPacketQueue Held;
    TPacketQueue Copies;
  };

  // The record of Key, or a new waiting one; null when the bounds allow no new one.
  TFlow* Find(uint64_t Key, uint32_t Now, bool& Created);
  // The verdict for a flow that no longer waits (true), or false for a waiting one.
  static bool Settled(TFlow& Flow, uint32_t Now, uint32_t& OwnerId, TVerdict& Verdict);
  void MoveHeld(TFlow& Flow, TPacketQueue& Pass);
  // Held packets to Pass; later packets pass at once.
  void BecomeUntracked(TFlow& Flow, TPacketQueue& Pass, uint32_t Now);
  // When the record's wait or keeping ends.
  static uint32_t Deadline(const TFlow& Flow);
  // Keeps FNextDeadline at or before every record's deadline.
  void NoteDeadline(const TFlow& Flow);

  std::unordered_map<uint64_t, TFlow> FFlows;
  // The keys of the latest ended followed flows, by their count modulo EndedRecall.
  std::array<uint64_t, EndedRecall> FEndedKeys{};
  uint64_t FEndedCount = 0;
  size_t FHeld = 0;
  bool FHasDeadline = false;
  uint32_t FNextDeadline = 0;
};
