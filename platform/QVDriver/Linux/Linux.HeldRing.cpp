/*
 * Tracks held packet numbers in a ring indexed by number masked with capacity minus one, over the
 * window FFront to FNext; unsigned differences keep comparisons right across 32-bit wraparound.
 * Add fills skipped numbers as done, Release marks held entries released and queues them, and
 * Settle moves the front past every entry not held, reporting the last released one passed as the
 * batch bound and the rest as singles. Age steals expired entries through two cursors that only
 * move forward, and Trim moves the front past done and stolen entries only.
 */
#include "Linux.HeldRing.h"

#include <algorithm>

// The mask maps every number to a slot only when Capacity is a power of two.
THeldRing::THeldRing(uint32_t Capacity) : FEntries(Capacity), FMask(Capacity - 1) { FReleased.reserve(1024); }

bool THeldRing::Add(uint32_t Id, uint32_t Time, bool Urgent) {
  // An empty window restarts at the incoming number, moving every cursor there.
  if (Span() == 0) {
    FFront = FNext = FUrgentCursor = FLimitCursor = Id;
  }
  // The signed difference survives wraparound: Id 2 after FNext 0xFFFFFFFE gives 4.
  int32_t ahead = static_cast<int32_t>(Id - FNext);
  if (ahead < 0) return true; // a number seen before: nothing to hold
  // With capacity 8 and span 5, ahead 2 needs 8 slots and fits; ahead 3 does not.
  if (Span() + static_cast<uint32_t>(ahead) + 1 > FEntries.size()) return false;
  // Numbers the kernel skipped (packets it could not deliver) are not held.
  for (; FNext != Id; ++FNext)
    At(FNext) = TEntry{FNext, Time, hsDone, false};
  At(Id) = TEntry{Id, Time, hsHeld, Urgent};
  FNext = Id + 1;
  ++FHeld;
  return true;
}

void THeldRing::Steal(TEntry& Entry, std::vector<uint32_t>* Stolen) {
  Entry.State = hsStolen;
  --FHeld;
  if (Stolen) Stolen->push_back(Entry.Id);
}

std::optional<uint32_t> THeldRing::StealOldest() {
  for (uint32_t id = FFront; id != FNext; ++id) {
    TEntry& entry = At(id);
    if (entry.State != hsHeld) continue;
    Steal(entry, nullptr);
    Trim();
    return id;
  }
  return std::nullopt;
}

bool THeldRing::StealNow(uint32_t Id) {
  if (!InWindow(Id) || At(Id).State != hsHeld) return false;
  Steal(At(Id), nullptr);
  return true;
}

THeldRing::TRelease THeldRing::Release(uint32_t Id) {
  if (static_cast<int32_t>(Id - FFront) < 0) return rlResend; // stolen and forgotten
  if (!InWindow(Id)) return rlIgnore;
  TEntry& entry = At(Id);
  // hsReleased and hsDone fall to the default, so a second release of a number still in the window
  // is ignored.
  switch (entry.State) {
  case hsHeld:
    entry.State = hsReleased;
    --FHeld;
    FReleased.push_back(Id);
    return rlAccept;
  case hsStolen:
    entry.State = hsDone;
    return rlResend;
  default:
    return rlIgnore;
  }
}

void THeldRing::Settle(std::optional<uint32_t>& BatchUpTo, std::vector<uint32_t>& Single) {
  BatchUpTo.reset();
  // Stops at the first still-held entry: front 10 with states released, released, done, held
  // leaves BatchUpTo 11 and the front at 13.
  while (Span() > 0 && At(FFront).State != hsHeld) {
    if (At(FFront).State == hsReleased) BatchUpTo = FFront;
    ++FFront;
  }
  // Numbers the front has passed are outside the window and covered by the batch; those still
  // behind a held entry get single verdicts.
  for (uint32_t id : FReleased) {
    if (!InWindow(id) || At(id).State != hsReleased) continue;
    At(id).State = hsDone;
    Single.push_back(id);
  }
  FReleased.clear();
}

void THeldRing::Trim() {
  while (Span() > 0 && (At(FFront).State == hsDone || At(FFront).State == hsStolen))
    ++FFront;
}

void THeldRing::Age(uint32_t Now, uint32_t UrgentAge, uint32_t HoldLimit, std::vector<uint32_t>& Stolen) {
  if (!InWindow(FUrgentCursor)) FUrgentCursor = FFront;
  // Entries are in time order, so the walk stops at the first one too young; unsigned Now - Time
  // works across the clock's wrap.
  for (; FUrgentCursor != FNext && Now - At(FUrgentCursor).Time >= UrgentAge; ++FUrgentCursor) {
    TEntry& entry = At(FUrgentCursor);
    if (entry.State == hsHeld && entry.Urgent) Steal(entry, &Stolen);
  }
  // Restarts at the front once Settle or Trim has moved the front past the cursor.
  if (!InWindow(FLimitCursor)) FLimitCursor = FFront;
  for (; FLimitCursor != FNext && Now - At(FLimitCursor).Time >= HoldLimit; ++FLimitCursor) {
    TEntry& entry = At(FLimitCursor);
    if (entry.State == hsHeld) Steal(entry, &Stolen);
  }
  Trim();
}

uint32_t THeldRing::ReleaseAll() {
  for (uint32_t id = FFront; id != FNext; ++id)
    if (At(id).State == hsHeld || At(id).State == hsReleased) At(id).State = hsDone;
  FHeld = 0;
  FReleased.clear();
  // The front stays put, so stolen entries remain in the window and their release still asks for a
  // re-send.
  return FNext - 1;
}
