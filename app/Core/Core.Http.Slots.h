#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The connection slots of the command listener. A new connection always gets one while
// some connection waits for a request and has logged in nothing: when the slots are
// full, the connection that has waited longest for a complete request is closed for
// it. Connections whose request is being answered, and those that have logged in, keep
// theirs. Unproven peers from other computers hold at most Max less ReservedShare slots,
// which stay for this computer and for consoles that have logged in; one address holds
// at most MaxPerAddress.
class TConnectionSlots {
public:
  using TClock = std::chrono::steady_clock;

  struct TLimits {
    size_t Max = 256;
    size_t MaxPerAddress = 32;
    size_t ReservedShare = 64;
  };

  // The slot of one connection, given back when destroyed.
  class TSlot {
  public:
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;

    // The connection waits for a request (none of it arrived, or only a part) since Since.
    void Waiting(TClock::time_point Since);
    // A complete request of the connection is being answered, or a reply written.
    void Busy();
    // Asked where the connection is about to be closed for a new one (its Close ran):
    // whether it still may; false when a request of it came whole or it logged in
    // meanwhile, and then it keeps its slot.
    bool GiveWay();

  private:
    friend class TConnectionSlots;
    TSlot(TConnectionSlots& Owner, std::string Address, bool Loopback, const std::atomic<bool>& LoggedIn,
          std::function<void()> Close, TClock::time_point Since);

    TConnectionSlots& FOwner;
    const std::string FAddress;
    const bool FLoopback;
    const std::atomic<bool>& FLoggedIn;
    const std::function<void()> FClose;
    // Guarded by the owner's lock:
    std::optional<TClock::time_point> FWaitingSince; // nothing while busy
    bool FClosing = false;
    std::list<TSlot*>::iterator FPosition;
  };

  explicit TConnectionSlots(TLimits Limits)
      : FLimits(Limits), FRemoteShare(Limits.Max - std::min(Limits.ReservedShare, Limits.Max)) {}
  ~TConnectionSlots();
  TConnectionSlots(const TConnectionSlots&) = delete;
  TConnectionSlots& operator=(const TConnectionSlots&) = delete;

  // A slot for a new connection from Address (Loopback: from this computer), waiting for
  // its first request; Close closes it when another needs its slot (called once, on any
  // thread, without the slots' lock), which should close it if its slot's GiveWay agrees.
  // Nothing when no slot can be had. LoggedIn tells
  // whether the connection has logged in; it must outlive the slot.
  std::unique_ptr<TSlot> Take(const std::string& Address, bool Loopback, const std::atomic<bool>& LoggedIn,
                              std::function<void()> Close, TClock::time_point Now = TClock::now());

private:
  void Release(TSlot& Slot);

  const TLimits FLimits;
  // The most slots unproven peers on other computers hold.
  const size_t FRemoteShare;
  std::mutex FLock;
  std::list<TSlot*> FSlots;
};
