#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Linux.FlowRequests.h"
#include "Linux.Handle.h"
#include "Linux.Netlink.h"
#include "Linux.Rules.h"
#include "Linux.SocketDiag.h"
#include "Linux.SocketOwners.h"

// A handle of the flow layer: connections established and deleted, with the
// process that owns them. Connection tracking announces each new connection; the
// owning socket is found by its tuple and its process by the socket's cookie
// (recorded at creation by an eBPF program) or, failing that, by its inode. The
// kernel's socket-destroy notifications end connections as soon as their socket
// goes, and attribute connections whose socket was gone before anyone looked.
// Connections already open when the handle opens are announced at once, from the
// sockets the kernel lists: tracking announces none of them, whether it holds them
// from an earlier handle's rules or never saw them begin.
//
// A connection whose owner the caller asks for (TFlowRequestInbox) is announced as soon
// as its socket is found, before tracking reports it (which it does only once its first
// packet has gone on, and never for a connection it already holds, such as one of an
// unconnected UDP socket older than the handle). One so announced that tracking never
// confirms (its packets were dropped) ends after UnconfirmedLimit.
class TFlowHandle final : public TDriverHandle {
public:
  TFlowHandle(const std::string& Filter, uint64_t Flags);
  ~TFlowHandle() override;

  void Receive(TReceiveBatch& Batch) override;

  // How long a connection announced on request lasts unless tracking confirms it, as
  // tracking keeps a connection that got no answer.
  static constexpr std::chrono::seconds UnconfirmedLimit{30};

private:
  using TClock = std::chrono::steady_clock;
  struct TFlow {
    uint64_t Cookie = 0;
    uint32_t Pid = 0;
    bool Outbound = false;
    bool Loopback = false;
    bool Confirmed = true;          // tracking reported it (or it was open at the start)
    TClock::time_point ConfirmBy{}; // announced on request: when it ends unless confirmed
  };
  struct TGone {
    uint32_t Pid = 0;
    uint64_t Cookie = 0;
    TClock::time_point Time;
  };
  struct TWaiting {
    TFlowTuple Tuple;
    bool Outbound = false;
    bool Loopback = false;
    bool Requested = false;
    uint64_t Cookie = 0; // of the socket that sent a requested one, when noted
    TClock::time_point Deadline;
  };
  struct TUnconfirmed {
    TFlowTuple Tuple;
    TClock::time_point Deadline;
  };

  void AnnounceOpenConnections();
  void ReadConntrack();
  void ReadDestroyed();
  // Announces a new connection once its process is known; false when it is not (yet).
  // Requested: asked for by the caller before tracking confirmed it, with the cookie of
  // the socket that sent its packet when that was noted (else 0).
  bool Established(const TFlowTuple& Tuple, bool Outbound, bool Loopback, bool MayWait, bool Requested = false,
                   uint64_t SocketCookie = 0);
  // Answers the requests that wait in the inbox.
  void AnswerRequests();
  // Ends the connections announced on request that tracking has not confirmed in time.
  void EndUnconfirmed(TClock::time_point Now);
  // How long Receive may sleep before a wait or a confirmation runs out (-1: no limit).
  int NextTimeout() const;
  void Deleted(const TFlowTuple& Tuple);
  // Retries the connections waiting for their process; gives up those still unknown
  // whose deadline had come by GiveUpBy.
  void RetryWaiting(TClock::time_point GiveUpBy);
  uint32_t OwnerOf(const TFlowTuple& Tuple, const TSocketInfo& Info);
  // The owner of a connection that the kernel has no socket of yet: one coming in to a
  // TCP listener belongs to the listener's process.
  std::optional<uint32_t> ListenerOwnerOf(const TFlowTuple& Tuple);
  uint32_t ProcessHolding(uint64_t Inode) const;
  void Emit(const TFlowTuple& Tuple, const TFlow& Flow, uint8_t Event);
  void RefreshLocalAddresses();
  bool IsLocal(uint8_t Family, const std::array<uint8_t, 16>& Address) const;

  std::unique_ptr<TRuleInstaller> FRules;
  TNetlinkSocket FConntrack;
  TNetlinkSocket FDestroyed;
  TSocketDiag FDiag;
  TSocketOwners FOwners;
  std::vector<char> FBuffer;
  std::map<TFlowTuple, TFlow> FFlows;
  std::unordered_multimap<uint64_t, TFlowTuple> FFlowsOfSocket;
  std::map<TFlowTuple, TGone> FGone;
  // The sockets of FGone in the order they went (their times never decrease), so that
  // forgetting the old ones costs nothing while none is old enough.
  std::deque<std::pair<TClock::time_point, TFlowTuple>> FGoneOrder;
  std::vector<TWaiting> FWaiting;
  TFlowRequestInbox FRequests;
  std::vector<TFlowRequest> FRequested;  // the requests being answered
  std::deque<TUnconfirmed> FUnconfirmed; // in the order of their deadlines
  std::deque<WINDIVERT_ADDRESS> FEvents;
  std::vector<std::array<uint8_t, 17>> FLocalAddresses; // family byte + address
  TClock::time_point FLocalAddressesTime;
  // While the connections open at the start are announced: the sockets that processes
  // hold, by inode.
  std::optional<std::unordered_map<uint64_t, uint32_t>> FHeldSockets;
};
