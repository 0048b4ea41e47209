#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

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
class TFlowHandle final : public TDriverHandle {
public:
  TFlowHandle(const std::string& Filter, uint64_t Flags);
  ~TFlowHandle() override;

  void Receive(TReceiveBatch& Batch) override;

private:
  using TClock = std::chrono::steady_clock;
  struct TFlow {
    uint64_t Cookie = 0;
    uint32_t Pid = 0;
    bool Outbound = false;
    bool Loopback = false;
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
    TClock::time_point Deadline;
  };

  void AnnounceOpenConnections();
  void ReadConntrack();
  void ReadDestroyed();
  // Announces a new connection once its process is known; false when it is not (yet).
  bool Established(const TFlowTuple& Tuple, bool Outbound, bool Loopback, bool MayWait);
  void Deleted(const TFlowTuple& Tuple);
  // Retries the connections waiting for their process; gives up those still unknown
  // whose deadline had come by GiveUpBy.
  void RetryWaiting(TClock::time_point GiveUpBy);
  uint32_t OwnerOf(const TFlowTuple& Tuple, const TSocketInfo& Info);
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
  std::vector<TWaiting> FWaiting;
  std::deque<WINDIVERT_ADDRESS> FEvents;
  std::vector<std::array<uint8_t, 17>> FLocalAddresses; // family byte + address
  TClock::time_point FLocalAddressesTime;
  // While the connections open at the start are announced: the sockets that processes
  // hold, by inode.
  std::optional<std::unordered_map<uint64_t, uint32_t>> FHeldSockets;
};
