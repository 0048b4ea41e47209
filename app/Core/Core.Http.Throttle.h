#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// Per-address limits against peers that hammer the service. Each keeps at most a fixed
// number of addresses, so a peer that varies its address cannot grow it without bound.

// Failed logins from one address: after each failure the address waits before its next
// login is checked, twice as long as after the one before, up to MaxWait. A success
// forgets its failures.
class TLoginThrottle {
public:
  using TClock = std::chrono::steady_clock;

  static constexpr TClock::duration FirstWait = std::chrono::seconds(1);
  static constexpr TClock::duration MaxWait = std::chrono::seconds(60);
  // Failures are forgotten this long after the last wait ended.
  static constexpr TClock::duration Memory = std::chrono::minutes(10);
  static constexpr size_t MaxAddresses = 4096;

  // How long Address must still wait before its login is checked; zero when it may try.
  TClock::duration Wait(const std::string& Address, TClock::time_point Now);
  void Failed(const std::string& Address, TClock::time_point Now);
  void Succeeded(const std::string& Address);

private:
  struct TRecord {
    unsigned Failures = 0;
    TClock::time_point Until;
  };
  void MakeRoom(TClock::time_point Now);

  std::mutex FLock;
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
