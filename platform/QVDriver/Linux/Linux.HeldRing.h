#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The packets that one kernel queue holds for us, in the order the kernel numbered
// them. It decides which verdicts release them: one batch verdict for a released
// run at the front, single verdicts for packets released out of order, and drops
// for packets held too long. A dropped ("stolen") packet lives on only in the copy
// the caller received; when that copy is sent back, it is re-sent.
class THeldRing {
public:
  enum TRelease { rlAccept, rlResend, rlIgnore };

  // Capacity: the most packet numbers the ring spans at once (a power of two).
  explicit THeldRing(uint32_t Capacity);

  // Registers a packet the kernel holds now. Urgent packets (outbound TCP: held
  // ones slow their socket down) are stolen early. False when the ring is full;
  // StealOldest makes room.
  bool Add(uint32_t Id, uint32_t Time, bool Urgent);
  // Steals the oldest held packet; its number needs a drop verdict.
  std::optional<uint32_t> StealOldest();
  // Steals a packet just added; true when it was held (its number needs a drop verdict).
  bool StealNow(uint32_t Id);

  // The caller sends the packet back: accept it (after Settle), re-send the copy
  // (the kernel no longer has it), or nothing (unknown or already released).
  TRelease Release(uint32_t Id);
  // After a round of releases: the number up to which one batch verdict accepts
  // (when any), and the numbers that need a verdict each.
  void Settle(std::optional<uint32_t>& BatchUpTo, std::vector<uint32_t>& Single);

  // Steals urgent packets older than UrgentAge and every packet older than
  // HoldLimit (milliseconds); their numbers, for drop verdicts, go to Stolen.
  void Age(uint32_t Now, uint32_t UrgentAge, uint32_t HoldLimit, std::vector<uint32_t>& Stolen);
  // Gives up every packet: returns the newest number; one batch verdict up to it
  // accepts all still held. Stolen packets still ask for a re-send when released.
  uint32_t ReleaseAll();

  uint32_t Span() const { return FNext - FFront; }
  uint32_t HeldCount() const { return FHeld; }

private:
  enum TState : uint8_t { hsHeld, hsReleased, hsDone, hsStolen };
  struct TEntry {
    uint32_t Id = 0;
    uint32_t Time = 0;
    TState State = hsDone;
    bool Urgent = false;
  };

  TEntry& At(uint32_t Id) { return FEntries[Id & FMask]; }
  const TEntry& At(uint32_t Id) const { return FEntries[Id & FMask]; }
  bool InWindow(uint32_t Id) const { return Id - FFront < Span(); }
  // Moves the front past packets the kernel no longer holds (not past released ones).
  void Trim();
  void Steal(TEntry& Entry, std::vector<uint32_t>* Stolen);

  std::vector<TEntry> FEntries;
  uint32_t FMask;
  uint32_t FFront = 0; // oldest number in the window
  uint32_t FNext = 0;  // one past the newest
  uint32_t FHeld = 0;  // entries in state hsHeld
  uint32_t FUrgentCursor = 0;
  uint32_t FLimitCursor = 0;
  std::vector<uint32_t> FReleased; // released since the last Settle
};
