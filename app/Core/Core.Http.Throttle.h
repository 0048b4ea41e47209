#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// Per-address limits against peers that hammer the service. Each keeps at most a fixed
// number of addresses, so a peer that varies its address cannot grow it without bound.

// Failed logins from one address: after each failure but the first (a mistyped password
// costs no wait) the address waits before its next login is checked, twice as long as
// after the one before, up to MaxWait. Only one check
// of an address runs at a time, so that many connections cannot start many key
// derivations at once: a check that finds another running is refused when that one waits
// for or runs a key derivation, or has run longer than ConcurrentCheckWait; otherwise (a
// remembered password is checked in microseconds) it waits for it. A success forgets the
// address's failures. A check's standing counts the address's failures and the times it
// was turned away for want of room among the key derivations: an address that is not
// guessing goes before those that are.
class TLoginThrottle {
public:
  using TClock = std::chrono::steady_clock;

  static constexpr TClock::duration FirstWait = std::chrono::seconds(1);
  static constexpr TClock::duration MaxWait = std::chrono::seconds(60);
  // Failures are forgotten this long after the last wait ended (or the last failure).
  static constexpr TClock::duration Memory = std::chrono::minutes(10);
  static constexpr size_t MaxAddresses = 4096;
  static constexpr TClock::duration ConcurrentCheckWait = std::chrono::milliseconds(50);

  enum class TVerdict { None, Accepted, Failed, Crowded };

  // One login check of an address. Its end without a verdict (the check raised) leaves
  // the address's failures as they were.
  class [[nodiscard]] TCheck {
  public:
    TCheck(TLoginThrottle& Throttle, std::string Address, unsigned Standing)
        : FThrottle(Throttle), FAddress(std::move(Address)), FStanding(Standing) {}
    ~TCheck() { FThrottle.End(FAddress, FVerdict, FAt); }
    TCheck(const TCheck&) = delete;
    TCheck& operator=(const TCheck&) = delete;

    void Accepted() { FVerdict = TVerdict::Accepted; }
    // The check goes to a key derivation: other checks of the address are refused at once
    // until it ends.
    void Deriving() { FThrottle.MarkDeriving(FAddress); }
    void Failed(TClock::time_point Now = TClock::now()) {
      FVerdict = TVerdict::Failed;
      FAt = Now;
    }
    // The check was turned away for want of room among the key derivations: the
    // address's later checks stand behind those of addresses turned away less.
    void Crowded(TClock::time_point Now = TClock::now()) {
      FVerdict = TVerdict::Crowded;
      FAt = Now;
    }
    // Lower goes first: how often the address failed or was turned away lately.
    unsigned Standing() const { return FStanding; }

  private:
    TLoginThrottle& FThrottle;
    std::string FAddress;
    unsigned FStanding;
    TVerdict FVerdict = TVerdict::None;
    TClock::time_point FAt;
  };

  // Starts a check of Address's login, or refuses it (nothing) while the address waits
  // after a failure or another check of it runs.
  std::unique_ptr<TCheck> Begin(const std::string& Address, TClock::time_point Now);
  // How long Address must still wait before its login is checked; zero when it need not.
  TClock::duration Wait(const std::string& Address, TClock::time_point Now);

private:
  struct TRecord {
    unsigned Failures = 0;
    unsigned Crowded = 0;
    // When the address last failed or was turned away.
    TClock::time_point Seen;
    TClock::time_point Until;
    bool Checking = false;
    bool Deriving = false;
    TClock::time_point CheckStarted;
  };
  // Whether the record's failures and turnings-away lie far enough back to count no more.
  static bool Forgotten(const TRecord& Record, TClock::time_point Now);
  void MarkDeriving(const std::string& Address);
  void End(const std::string& Address, TVerdict Verdict, TClock::time_point Now);
  void MakeRoom(TClock::time_point Now);

  std::mutex FLock;
  std::condition_variable FCheckEnded;
  std::unordered_map<std::string, TRecord> FRecords;
};

// A token bucket per address: Rate answers a second, at most Burst at once.
class TAddressRateLimiter {
public:
  using TClock = std::chrono::steady_clock;

  TAddressRateLimiter(double Rate, double Burst, size_t MaxAddresses)
      : FRate(Rate), FBurst(Burst), FMaxAddresses(MaxAddresses) {}

  // Whether Address may have one more answer now; takes its token when it may. With the
  // table full of addresses that are still limited, a new address gets no answer.
  bool Allow(const std::string& Address, TClock::time_point Now);

private:
  struct TBucket {
    double Tokens = 0;
    TClock::time_point Filled;
  };
  double Refilled(const TBucket& Bucket, TClock::time_point Now) const;

  double FRate;
  double FBurst;
  size_t FMaxAddresses;
  std::mutex FLock;
  std::unordered_map<std::string, TBucket> FBuckets;
};
