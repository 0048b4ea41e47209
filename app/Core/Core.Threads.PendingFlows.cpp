/*
 * Keeps the packets, byte counts and small outbound copies of flows whose owner is not known yet,
 * keyed by flow hash, until the flow thread takes them over or a deadline lets them go. A record
 * starts out waiting in Find. It may become untracked (through Untrack or Expire) or ended
 * (through Ended), and each state has its own deadline from Deadline. FNextDeadline is kept at or
 * before the earliest of those deadlines, so Expire walks the map only when something may be due.
 * FHeld counts held packets across all records and is lowered wherever a record's Held queue is
 * emptied.
 */
#include "Core.Threads.PendingFlows.h"

namespace {

// Whether multimedia time A comes before B (the clock wraps).
bool Before(uint32_t A, uint32_t B) { return static_cast<int32_t>(A - B) < 0; }
// A packet longer than this carries payload: no IP and TCP header reach it.
constexpr uint32_t HeadersOnlySize = 100;

} // namespace

TPendingFlows::TFlow* TPendingFlows::Find(uint64_t Key, uint32_t Now, bool& Created) {
  Created = false;
  if (auto found = FFlows.find(Key); found != FFlows.end()) return &found->second;
  // Once there are MaxFlows (16384) records, null comes back and the callers let the packet pass
  // uncounted.
  if (FFlows.size() >= MaxFlows) return nullptr;
  TFlow& flow = FFlows[Key];
  flow.Since = Now;
  Created = true;
  NoteDeadline(flow);
  return &flow;
}

uint32_t TPendingFlows::Deadline(const TFlow& Flow) {
  switch (Flow.State) {
  case fsWaiting:
    if (Flow.Held.empty()) return Flow.Since + NoteLimitMs;
    // Example: a non-opening flow whose first packet was held at 1000 is due at 1500, and an
    // opening one at 4000.
    return Flow.HeldSince + (Flow.Opened ? OpeningWaitLimitMs : WaitLimitMs);
  case fsUntracked:
    return Flow.Since + UntrackedIdleMs;
  case fsEnded:
    break;
  }
  return Flow.Since + EndedGraceMs;
}

void TPendingFlows::NoteDeadline(const TFlow& Flow) {
  const uint32_t deadline = Deadline(Flow);
  // Before compares across the clock's wrap, so a deadline of 10 just after the wrap counts as
  // later than one at 0xFFFFFFF0.
  if (!FHasDeadline || Before(deadline, FNextDeadline)) FNextDeadline = deadline;
  FHasDeadline = true;
}

bool TPendingFlows::Settled(TFlow& Flow, uint32_t Now, uint32_t& OwnerId, TVerdict& Verdict) {
  switch (Flow.State) {
  case fsEnded:
    OwnerId = Flow.OwnerId;
    Verdict = pvOwned;
    return true;
  case fsUntracked:
    // Since becomes the time of the last packet and moves the idle deadline later without renoting
    // it. FNextDeadline then stays earlier, which only makes Expire look again and renote.
    Flow.Since = Now;
    Verdict = pvPass;
    return true;
  case fsWaiting:
    break;
  }
  return false;
}

TPendingFlows::TVerdict TPendingFlows::Divert(std::unique_ptr<TDataBuffer>& Block, bool PassAtOnce, bool Opens,
                                              bool HoldFirst, uint32_t Now, uint32_t& OwnerId) {
  bool created = false;
  TFlow* flow = Find(Block->Hash, Now, created);
  TVerdict verdict = pvPass;
  if (flow == nullptr || Settled(*flow, Now, OwnerId, verdict)) return verdict;
  if (created) flow->Opened = Opens;
  if ((created && !HoldFirst) || PassAtOnce) {
    // Without asking, connection tracking reports the flow only once its first packet has gone on.
    (Block->Addr.Outbound() ? flow->SendBytes : flow->RecvBytes) += static_cast<uint64_t>(Block->Size);
    return pvPass;
  }
  verdict = created ? pvAsk : pvHeld;
  // Over either bound the block stays with the caller and the verdict still reads as held, so the
  // packet is not sent on.
  if (FHeld < MaxHeld && flow->Held.size() < MaxHeldPerFlow) {
    const bool first = flow->Held.empty();
    if (first) flow->HeldSince = Now;
    flow->Held.push_back(std::move(Block));
    ++FHeld;
    if (first) NoteDeadline(*flow); // the wait is shorter now
  }
  return verdict;
}

TPendingFlows::TVerdict TPendingFlows::Sniff(const WINDIVERT_ADDRESS& Addr, const uint8_t* Data, uint32_t Length,
                                             uint64_t Key, uint32_t Now, uint32_t& OwnerId) {
  bool created = false;
  TFlow* flow = Find(Key, Now, created);
  TVerdict verdict = pvPass;
  if (flow == nullptr || Settled(*flow, Now, OwnerId, verdict)) return verdict;
  // A short copy counts at its packet's length; its bytes are what there is to look at.
  if (Addr.Outbound()) {
    flow->SendBytes += Addr.WholeLength(Length);
    // Only packets over 100 bytes can reach payload. At most two copies, each of at most 16384
    // bytes, are kept.
    if (Length > HeadersOnlySize && flow->Copies.size() < MaxCopiesPerFlow &&
        Length <= static_cast<uint32_t>(MaxCopySize))
      flow->Copies.push_back(TDataBuffer::Create(Addr, Data, static_cast<int32_t>(Length), Key, Now));
  } else {
    flow->RecvBytes += Addr.WholeLength(Length);
  }
  return created ? pvAsk : pvHeld;
}

TPendingFlows::TArrival TPendingFlows::Take(uint64_t Key) {
  TArrival arrival;
  auto found = FFlows.find(Key);
  if (found == FFlows.end()) return arrival;
  TFlow& flow = found->second;
  // Untracked and ended records hand nothing over; they are only erased.
  if (flow.State == fsWaiting) {
    arrival.SendBytes = flow.SendBytes;
    arrival.RecvBytes = flow.RecvBytes;
    FHeld -= flow.Held.size();
    arrival.Held = std::move(flow.Held);
    arrival.Copies = std::move(flow.Copies);
  }
  FFlows.erase(found);
  return arrival;
}

void TPendingFlows::MoveHeld(TFlow& Flow, TPacketQueue& Pass) {
  FHeld -= Flow.Held.size();
  // What the pass queue has no room for is dropped, as a packet arriving then would be.
  for (std::unique_ptr<TDataBuffer>& block : Flow.Held)
    PushToPassQueue(Pass, block);
  Flow.Held.clear();
}

void TPendingFlows::Untrack(uint64_t Key, TPacketQueue& Pass, uint32_t Now) {
  bool created = false;
  TFlow* flow = Find(Key, Now, created);
  if (flow == nullptr) return;
  BecomeUntracked(*flow, Pass, Now);
}

void TPendingFlows::BecomeUntracked(TFlow& Flow, TPacketQueue& Pass, uint32_t Now) {
  MoveHeld(Flow, Pass);
  Flow.Copies.clear();
  Flow.SendBytes = 0;
  Flow.RecvBytes = 0;
  Flow.State = fsUntracked;
  Flow.Since = Now;
  NoteDeadline(Flow);
}

void TPendingFlows::Ended(uint64_t Key, uint32_t ProcessId, uint32_t Now) {
  // The key enters the ring for VisitEndedSince even when no record can be made. The 4097th end
  // overwrites the slot of the first.
  FEndedKeys[FEndedCount++ % EndedRecall] = Key;
  bool created = false;
  TFlow* flow = Find(Key, Now, created);
  if (flow == nullptr) return;
  // A followed flow has nothing held: its packets went to its process.
  FHeld -= flow->Held.size();
  // These blocks are freed, not moved to the pass queue.
  flow->Held.clear();
  flow->Copies.clear();
  flow->State = fsEnded;
  flow->Since = Now;
  flow->OwnerId = ProcessId;
  NoteDeadline(*flow);
}

void TPendingFlows::Forget(uint64_t Key, TPacketQueue& Pass) {
  auto found = FFlows.find(Key);
  if (found == FFlows.end()) return;
  MoveHeld(found->second, Pass);
  FFlows.erase(found);
}

void TPendingFlows::Expire(uint32_t Now, TPacketQueue& Pass) {
  if (!FHasDeadline || Before(Now, FNextDeadline)) return;
  // The earliest deadline is rebuilt from the records that stay, and BecomeUntracked notes its
  // own. Example: a flow held unopened since 1000 becomes untracked at Now 1500 and is due again
  // at 11500.
  FHasDeadline = false;
  for (auto it = FFlows.begin(); it != FFlows.end();) {
    TFlow& flow = it->second;
    if (!Before(Now, Deadline(flow))) {
      if (flow.State != fsWaiting) {
        it = FFlows.erase(it);
        continue;
      }
      BecomeUntracked(flow, Pass, Now);
    } else {
      NoteDeadline(flow);
    }
    ++it;
  }
}

void TPendingFlows::ReleaseAll(TPacketQueue& Pass) {
  // The records stay, so later packets still find their flows.
  for (auto& [key, flow] : FFlows)
    MoveHeld(flow, Pass);
}
