#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Types.h"
#include "IPUtil.h"

// Asynchronous reverse lookups (PTR queries) for naming remote endpoints. One
// resolver thread owns the resolver library's channel and runs every lookup; callers
// only queue requests and never wait for an answer.

struct ares_channeldata;

// The query name of an address's reverse lookup: the IPv4 octets from the last to
// the first followed by "IN-ADDR.ARPA", or the 32 IPv6 nibbles from the last to the
// first, as upper-case hexadecimal digits, followed by "IP6.ARPA".
std::string ReverseQueryName(const TIPAddr& Addr);

// Receives the host name that a reverse lookup found.
using TReverseCompletion = std::function<void(std::string_view Name)>;

// A reverse lookup as its requester holds it: the completion runs at most once, and
// never after Cancel.
class TDnsLookup {
public:
  explicit TDnsLookup(TReverseCompletion Completion) : FCompletion(std::move(Completion)) {}
  TDnsLookup(const TDnsLookup&) = delete;
  TDnsLookup& operator=(const TDnsLookup&) = delete;

  // From now on the completion does not run. When it is running at this moment,
  // Cancel waits until it has returned, so the requester may go away afterwards.
  // Never call it from within the completion.
  void Cancel();
  // Runs the completion with Name unless the lookup was cancelled or has completed.
  void Complete(std::string_view Name);
  // Neither completed nor cancelled yet.
  bool Pending();

private:
  std::mutex FLock;
  TReverseCompletion FCompletion;
};

struct TDnsServer {
  std::string Address; // IPv4 or IPv6 text
  uint16_t Port = 53;
};

struct TDnsResolverOptions {
  // The name servers to ask; the system's (resolv.conf) when empty.
  std::vector<TDnsServer> Servers;
  // The wait for one answer, and how often a query is sent to each server.
  std::chrono::milliseconds Timeout{2000};
  int Tries = 2;
  // Lookups started and not yet finished; more are refused until some end.
  size_t MaxInFlight = 256;
};

// The failure of the resolver to start ("DNS resolver cannot start: %s").
class EDnsError : public Exception {
public:
  using Exception::Exception;
};

class TDnsResolver final : private TWaitableThread {
public:
  // Creates the channel and starts the resolver thread; raises EDnsError when the
  // channel cannot be made or a server address is not an address.
  explicit TDnsResolver(const TDnsResolverOptions& Options = {});
  // Stops the thread. Lookups still running end without their completions.
  ~TDnsResolver() override;

  // Starts the reverse lookup of Addr. Completion runs later, on the resolver thread,
  // with the first PTR name of the answer; it does not run when the lookup fails,
  // finds no name or is cancelled. Returns nullptr, and no completion follows, when
  // MaxInFlight lookups are running or the resolver is stopping.
  std::shared_ptr<TDnsLookup> LookupReverse(const TIPAddr& Addr, TReverseCompletion Completion);

  // Lookups started and not yet finished (cancelled ones included until they end).
  size_t InFlight() const { return FInFlight.load(); }

private:
  struct TRequest;

  void Execute() override;
  void StartQueued();
  void WaitAndProcess();
  static void QueryDone(void* Argument, int Status, int Timeouts, unsigned char* Answer, int AnswerLength);

  size_t FMaxInFlight;
  std::atomic<size_t> FInFlight{0};
  ares_channeldata* FChannel = nullptr;
  std::mutex FQueueLock;
  std::vector<std::unique_ptr<TRequest>> FQueue;
  TAutoResetEvent FWake;
};
