#include "Core.Http.Slots.h"

#include <cassert>

TConnectionSlots::TSlot::TSlot(TConnectionSlots& Owner, std::string Address, bool Loopback,
                               const std::atomic<bool>& LoggedIn, std::function<void()> Close, TClock::time_point Since)
    : FOwner(Owner), FAddress(std::move(Address)), FLoopback(Loopback), FLoggedIn(LoggedIn), FClose(std::move(Close)),
      FWaitingSince(Since) {}

TConnectionSlots::TSlot::~TSlot() { FOwner.Release(*this); }

void TConnectionSlots::TSlot::Waiting(TClock::time_point Since) {
  std::lock_guard guard(FOwner.FLock);
  FWaitingSince = Since;
}

void TConnectionSlots::TSlot::Busy() {
  std::lock_guard guard(FOwner.FLock);
  FWaitingSince.reset();
}

bool TConnectionSlots::TSlot::GiveWay() {
  std::lock_guard guard(FOwner.FLock);
  FClosing = FWaitingSince && !FLoggedIn.load(std::memory_order_relaxed);
  return FClosing;
}

TConnectionSlots::~TConnectionSlots() { assert(FSlots.empty()); }

std::unique_ptr<TConnectionSlots::TSlot> TConnectionSlots::Take(const std::string& Address, bool Loopback,
                                                                const std::atomic<bool>& LoggedIn,
                                                                std::function<void()> Close, TClock::time_point Now) {
  TSlot* victim = nullptr;
  std::function<void()> closeVictim;
  std::unique_ptr<TSlot> slot;
  {
    std::lock_guard guard(FLock);
    size_t total = 0, ofAddress = 0, unprovenRemote = 0;
    // The connections that may be closed for the new one, each the one that has waited
    // longest in its scope: any, of the same address, from another computer.
    TSlot *oldest = nullptr, *oldestOfAddress = nullptr, *oldestRemote = nullptr;
    const auto earlier = [](const TSlot* Candidate, const TSlot* Best) {
      return Best == nullptr || *Candidate->FWaitingSince < *Best->FWaitingSince;
    };
    for (TSlot* held : FSlots) {
      if (held->FClosing) continue;
      const bool loggedIn = held->FLoggedIn.load(std::memory_order_relaxed);
      const bool sameAddress = held->FAddress == Address;
      ++total;
      if (sameAddress) ++ofAddress;
      if (!held->FLoopback && !loggedIn) ++unprovenRemote;
      if (loggedIn || !held->FWaitingSince) continue;
      if (earlier(held, oldest)) oldest = held;
      if (sameAddress && earlier(held, oldestOfAddress)) oldestOfAddress = held;
      if (!held->FLoopback && earlier(held, oldestRemote)) oldestRemote = held;
    }
    // Where the new connection must make room, if anywhere: there the longest-waiting
    // one gives way, and without one the new connection gets no slot.
    const bool addressFull = ofAddress >= FLimits.MaxPerAddress;
    const bool remoteShareFull = !Loopback && unprovenRemote >= FRemoteShare;
    if (addressFull || remoteShareFull || total >= FLimits.Max) {
      victim = addressFull ? oldestOfAddress : remoteShareFull ? oldestRemote : oldest;
      if (victim == nullptr) return nullptr;
      victim->FClosing = true;
      closeVictim = victim->FClose; // the victim may be gone once the lock is free
    }
    slot.reset(new TSlot(*this, Address, Loopback, LoggedIn, std::move(Close), Now));
    FSlots.push_front(slot.get());
    slot->FPosition = FSlots.begin();
  }
  // The victim's slot is given back when its connection has closed: it counts no more.
  if (closeVictim) closeVictim();
  return slot;
}

void TConnectionSlots::Release(TSlot& Slot) {
  std::lock_guard guard(FLock);
  FSlots.erase(Slot.FPosition);
}
