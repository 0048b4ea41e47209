#include "Linux.FlowHandle.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Linux.Error.h"
#include "Linux.HeaderCopies.h"
#include "Linux.Privileges.h"

namespace {

using namespace std::chrono_literals;

// How long a new connection whose socket cannot be found waits for the socket's
// destroy notification, and how long a destroyed socket is remembered for late
// connection events.
constexpr auto WaitForGoneSocket = 100ms;
constexpr auto RememberGoneSocket = 5s;
constexpr auto LocalAddressesMaxAge = 2s;
constexpr size_t ReceiveBufferSize = 256 * 1024;

constexpr uint32_t GroupBit(unsigned Group) { return 1u << (Group - 1); }

struct TConntrackDeleter {
  void operator()(nf_conntrack* Conntrack) const { nfct_destroy(Conntrack); }
};

bool IsLoopbackAddress(uint8_t Family, const std::array<uint8_t, 16>& Address) {
  if (Family == AF_INET) return Address[0] == 127;
  static const std::array<uint8_t, 16> Loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Address == Loopback6;
}

// IPv4 connections of dual-stack IPv6 sockets are reported with mapped addresses.
void UnmapIPv4(TFlowTuple& Tuple) {
  static const uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (Tuple.Family != AF_INET6 || std::memcmp(Tuple.Local.data(), Mapped, 12) != 0) return;
  Tuple.Family = AF_INET;
  std::memmove(Tuple.Local.data(), Tuple.Local.data() + 12, 4);
  std::fill(Tuple.Local.begin() + 4, Tuple.Local.end(), 0);
  if (std::memcmp(Tuple.Remote.data(), Mapped, 12) == 0) std::memmove(Tuple.Remote.data(), Tuple.Remote.data() + 12, 4);
  std::fill(Tuple.Remote.begin() + 4, Tuple.Remote.end(), 0);
}

void ReadAddress(const nf_conntrack* Conntrack, bool IPv6, int Attribute4, int Attribute6,
                 std::array<uint8_t, 16>& Out) {
  Out.fill(0);
  if (IPv6) {
    std::memcpy(Out.data(), nfct_get_attr(Conntrack, static_cast<nf_conntrack_attr>(Attribute6)), 16);
  } else {
    uint32_t address = nfct_get_attr_u32(Conntrack, static_cast<nf_conntrack_attr>(Attribute4));
    std::memcpy(Out.data(), &address, 4);
  }
}

QVDriver::TAddress128 ToAddress(uint8_t Family, const std::array<uint8_t, 16>& Address) {
  if (Family == AF_INET) {
    uint8_t bytes[4];
    std::memcpy(bytes, Address.data(), 4);
    return QVDriver::TAddress128::FromIPv4(bytes);
  }
  uint8_t bytes[16];
  std::memcpy(bytes, Address.data(), 16);
  return QVDriver::TAddress128::FromIPv6(bytes);
}

} // namespace

TFlowHandle::TFlowHandle(const std::string& Filter, uint64_t Flags)
    : TDriverHandle(Filter, Flags), FConntrack((RequireNetworkAdministration(), NETLINK_NETFILTER),
                                               GroupBit(NFNLGRP_CONNTRACK_NEW) | GroupBit(NFNLGRP_CONNTRACK_DESTROY)),
      FDestroyed(NETLINK_SOCK_DIAG, GroupBit(SKNLGRP_INET_TCP_DESTROY) | GroupBit(SKNLGRP_INET_UDP_DESTROY) |
                                        GroupBit(SKNLGRP_INET6_TCP_DESTROY) | GroupBit(SKNLGRP_INET6_UDP_DESTROY)),
      FBuffer(ReceiveBufferSize) {
  if (!FOwners.Unavailable().empty())
    syslog(LOG_WARNING, "QVDriver: short connections may lack their process: %s", FOwners.Unavailable().c_str());
  TRuleInstaller::RemoveStaleRules();
  // Connection tracking reports nothing in a namespace until a rule uses it.
  TDiversionRules rules;
  rules.Target = TDiversionRules::dtConntrack;
  // The chain is named after a number; another process of this namespace may own
  // a chain of the same name, so a few neighbours are tried.
  for (uint16_t attempt = 0; !FRules; ++attempt) {
    rules.Number = static_cast<uint16_t>(FConntrack.PortId() + attempt);
    try {
      FRules = std::make_unique<TRuleInstaller>(rules);
    } catch (const EDriverError& error) {
      if (error.Code() != EIO || attempt == 15) throw;
    }
  }
  RefreshLocalAddresses();
  AnnounceOpenConnections();
}

TFlowHandle::~TFlowHandle() = default;

void TFlowHandle::AnnounceOpenConnections() {
  // Their sockets were mostly made before the eBPF program watched: one pass over
  // /proc finds the processes of them all.
  FHeldSockets = TSocketOwners::HeldSockets();
  // Every TCP state of a connection that a process may still hold.
  constexpr uint32_t Open = ~((1u << TCP_LISTEN) | (1u << TCP_CLOSE) | (1u << TCP_TIME_WAIT));
  // A UDP socket in this state is connected to one peer.
  constexpr uint32_t Connected = 1u << TCP_ESTABLISHED;
  std::vector<TFlowTuple> listeners;
  for (uint8_t family : {AF_INET, AF_INET6}) {
    for (auto& [tuple, info] : FDiag.List(family, IPPROTO_TCP, 1u << TCP_LISTEN)) {
      UnmapIPv4(tuple);
      listeners.push_back(tuple);
    }
  }
  // A TCP connection on the port of a listener was accepted; the rest were opened here.
  const auto accepted = [&](const TFlowTuple& Tuple) {
    static const std::array<uint8_t, 16> Any{};
    return std::any_of(listeners.begin(), listeners.end(), [&](const TFlowTuple& Listener) {
      return Listener.LocalPort == Tuple.LocalPort && (Listener.Local == Tuple.Local || Listener.Local == Any);
    });
  };
  for (uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    for (uint8_t family : {AF_INET, AF_INET6}) {
      for (auto& [tuple, info] : FDiag.List(family, protocol, protocol == IPPROTO_TCP ? Open : Connected)) {
        UnmapIPv4(tuple);
        const bool outbound = protocol == IPPROTO_UDP || !accepted(tuple);
        Established(tuple, outbound, IsLocal(tuple.Family, tuple.Remote), false);
      }
    }
  }
  FHeldSockets.reset();
}

void TFlowHandle::RefreshLocalAddresses() {
  FLocalAddresses.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    std::array<uint8_t, 17> key{};
    if (entry->ifa_addr->sa_family == AF_INET) {
      key[0] = AF_INET;
      std::memcpy(key.data() + 1, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      key[0] = AF_INET6;
      std::memcpy(key.data() + 1, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    FLocalAddresses.push_back(key);
  }
  freeifaddrs(list);
  FLocalAddressesTime = TClock::now();
}

bool TFlowHandle::IsLocal(uint8_t Family, const std::array<uint8_t, 16>& Address) const {
  if (IsLoopbackAddress(Family, Address)) return true;
  std::array<uint8_t, 17> key{};
  key[0] = Family;
  std::memcpy(key.data() + 1, Address.data(), 16);
  return std::find(FLocalAddresses.begin(), FLocalAddresses.end(), key) != FLocalAddresses.end();
}

void TFlowHandle::Receive(TReceiveBatch& Batch) {
  for (;;) {
    while (!FEvents.empty() && Batch.Count < Batch.MaxCount) {
      Batch.Addr[Batch.Count++] = FEvents.front();
      FEvents.pop_front();
    }
    if (Batch.Count > 0) return;
    if (ReceiveShut()) RaiseShutdown();
    WaitReadable({FConntrack.Descriptor(), FDestroyed.Descriptor(), FRequests.Descriptor()}, NextTimeout());
    // A waiting connection is given up only when the socket ends read after its
    // deadline hold none for it: this thread may stall past the deadline (looking up
    // owners in /proc, on a busy machine) while the end it waits for comes in.
    const TClock::time_point readFrom = TClock::now();
    // Socket ends first: a connection that came and went is then complete at once.
    ReadDestroyed();
    ReadConntrack();
    RetryWaiting(readFrom);
    AnswerRequests();
    EndUnconfirmed(readFrom);
  }
}

int TFlowHandle::NextTimeout() const {
  std::optional<TClock::time_point> next;
  for (const TWaiting& entry : FWaiting)
    if (!next || entry.Deadline < *next) next = entry.Deadline;
  if (!FUnconfirmed.empty() && (!next || FUnconfirmed.front().Deadline < *next)) next = FUnconfirmed.front().Deadline;
  if (!next) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - TClock::now()).count();
  return static_cast<int>(std::max<int64_t>(1, left));
}

void TFlowHandle::AnswerRequests() {
  FRequests.Take(FRequested);
  for (const TFlowRequest& request : FRequested) {
    // Known already: the caller missed it (it asks only for connections it does not know).
    if (auto found = FFlows.find(request.Tuple); found != FFlows.end()) {
      Emit(request.Tuple, found->second, WINDIVERT_EVENT_FLOW_ESTABLISHED);
      continue;
    }
    if (TClock::now() - FLocalAddressesTime > LocalAddressesMaxAge) RefreshLocalAddresses();
    const bool loopback = request.Outbound && IsLocal(request.Tuple.Family, request.Tuple.Remote);
    Established(request.Tuple, request.Outbound, loopback, true, true, request.Cookie);
  }
}

void TFlowHandle::EndUnconfirmed(TClock::time_point Now) {
  while (!FUnconfirmed.empty() && FUnconfirmed.front().Deadline <= Now) {
    const TFlowTuple tuple = FUnconfirmed.front().Tuple;
    FUnconfirmed.pop_front();
    auto found = FFlows.find(tuple);
    if (found != FFlows.end() && !found->second.Confirmed && found->second.ConfirmBy <= Now) Deleted(tuple);
  }
}

void TFlowHandle::ReadConntrack() {
  std::unique_ptr<nf_conntrack, TConntrackDeleter> conntrack(nfct_new());
  for (;;) {
    ssize_t n = recv(FConntrack.Descriptor(), FBuffer.data(), FBuffer.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(FBuffer.data()); mnl_nlmsg_ok(message, left);
         message = mnl_nlmsg_next(message, &left)) {
      if ((message->nlmsg_type >> 8) != NFNL_SUBSYS_CTNETLINK) continue;
      uint8_t type = static_cast<uint8_t>(message->nlmsg_type & 0xff);
      if (type != IPCTNL_MSG_CT_NEW && type != IPCTNL_MSG_CT_DELETE) continue;
      if (nfct_nlmsg_parse(message, conntrack.get()) < 0) continue;
      TFlowTuple tuple;
      tuple.Family = nfct_get_attr_u8(conntrack.get(), ATTR_ORIG_L3PROTO);
      tuple.Protocol = nfct_get_attr_u8(conntrack.get(), ATTR_ORIG_L4PROTO);
      if ((tuple.Family != AF_INET && tuple.Family != AF_INET6) ||
          (tuple.Protocol != IPPROTO_TCP && tuple.Protocol != IPPROTO_UDP))
        continue;
      bool ipv6 = tuple.Family == AF_INET6;
      std::array<uint8_t, 16> source, destination, replySource;
      ReadAddress(conntrack.get(), ipv6, ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV6_SRC, source);
      ReadAddress(conntrack.get(), ipv6, ATTR_ORIG_IPV4_DST, ATTR_ORIG_IPV6_DST, destination);
      ReadAddress(conntrack.get(), ipv6, ATTR_REPL_IPV4_SRC, ATTR_REPL_IPV6_SRC, replySource);
      uint16_t sourcePort = ntohs(nfct_get_attr_u16(conntrack.get(), ATTR_ORIG_PORT_SRC));
      uint16_t destinationPort = ntohs(nfct_get_attr_u16(conntrack.get(), ATTR_ORIG_PORT_DST));
      uint16_t replySourcePort = ntohs(nfct_get_attr_u16(conntrack.get(), ATTR_REPL_PORT_SRC));
      if (TClock::now() - FLocalAddressesTime > LocalAddressesMaxAge) RefreshLocalAddresses();
      bool outbound = IsLocal(tuple.Family, source);
      if (outbound) { // opened here: the socket sees the original addresses
        tuple.Local = source;
        tuple.LocalPort = sourcePort;
        tuple.Remote = destination;
        tuple.RemotePort = destinationPort;
      } else { // opened by the peer: the local side is where it was translated to
        tuple.Local = replySource;
        tuple.LocalPort = replySourcePort;
        tuple.Remote = source;
        tuple.RemotePort = sourcePort;
      }
      bool loopback = outbound && IsLocal(tuple.Family, destination);
      if (type == IPCTNL_MSG_CT_NEW)
        Established(tuple, outbound, loopback, true);
      else
        Deleted(tuple);
    }
  }
}

void TFlowHandle::ReadDestroyed() {
  auto now = TClock::now();
  bool any = false;
  for (;;) {
    ssize_t n = recv(FDestroyed.Descriptor(), FBuffer.data(), FBuffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(FBuffer.data()); mnl_nlmsg_ok(message, left);
         message = mnl_nlmsg_next(message, &left)) {
      TFlowTuple tuple;
      TSocketInfo info;
      if (!TSocketDiag::Parse(message, tuple, info)) continue;
      UnmapIPv4(tuple);
      any = true;
      // An aborted TCP socket is reported without its remote port: it is remembered as
      // its connection will look for it.
      const bool aborted = tuple.Protocol == IPPROTO_TCP && tuple.RemotePort == 0;
      const TFlowTuple gone = aborted ? tuple.Aborted() : tuple;
      FGone[gone] = {FOwners.ByCookie(info.Cookie).value_or(0), info.Cookie, now};
      FGoneOrder.emplace_back(now, gone);
      FOwners.Forget(info.Cookie);
      // Every connection of the socket ends with it: one for a connected socket,
      // one per peer for an unconnected UDP socket.
      std::vector<TFlowTuple> ended;
      auto [first, last] = FFlowsOfSocket.equal_range(info.Cookie);
      for (auto it = first; it != last; ++it)
        ended.push_back(it->second);
      if (FFlows.count(tuple)) ended.push_back(tuple);
      for (const TFlowTuple& flow : ended)
        Deleted(flow);
    }
  }
  if (any) RetryWaiting(TClock::time_point::min());
  while (!FGoneOrder.empty() && now - FGoneOrder.front().first >= RememberGoneSocket) {
    // A tuple that went again later is remembered by its later going.
    const auto found = FGone.find(FGoneOrder.front().second);
    if (found != FGone.end() && found->second.Time == FGoneOrder.front().first) FGone.erase(found);
    FGoneOrder.pop_front();
  }
}

uint32_t TFlowHandle::OwnerOf(const TFlowTuple& Tuple, const TSocketInfo& Info) {
  if (auto pid = FOwners.ByCookie(Info.Cookie)) return *pid;
  // A connection not yet accepted belongs to the process that listens for it.
  if (Tuple.Protocol == IPPROTO_TCP && Info.Inode == 0)
    if (const std::optional<uint32_t> listener = ListenerOwnerOf(Tuple)) return *listener;
  return ProcessHolding(Info.Inode);
}

std::optional<uint32_t> TFlowHandle::ListenerOwnerOf(const TFlowTuple& Tuple) {
  const std::optional<TSocketInfo> listener = FDiag.FindListener(Tuple);
  if (!listener) return std::nullopt;
  if (auto pid = FOwners.ByCookie(listener->Cookie)) return *pid;
  return ProcessHolding(listener->Inode);
}

uint32_t TFlowHandle::ProcessHolding(uint64_t Inode) const {
  if (!FHeldSockets) return TSocketOwners::ByInode(Inode);
  auto found = FHeldSockets->find(Inode);
  return found == FHeldSockets->end() ? 0 : found->second;
}

bool TFlowHandle::Established(const TFlowTuple& Tuple, bool Outbound, bool Loopback, bool MayWait, bool Requested,
                              uint64_t SocketCookie) {
  if (auto known = FFlows.find(Tuple); known != FFlows.end()) {
    if (!Requested) known->second.Confirmed = true;
    return true;
  }
  TFlow flow{0, 0, Outbound, Loopback};
  if (auto info = FDiag.Find(Tuple)) {
    flow.Cookie = info->Cookie;
    flow.Pid = OwnerOf(Tuple, *info);
  }
  if (flow.Pid == 0 && Requested && SocketCookie != 0) {
    // Closed after it sent: its packet, held, keeps it alive, out of reach of lookups.
    flow.Cookie = SocketCookie;
    flow.Pid = FOwners.ByCookie(SocketCookie).value_or(0);
  } else if (flow.Pid == 0 && Requested && Tuple.Protocol == IPPROTO_TCP && !Outbound) {
    // Its first packet has not reached the stack: the listener's process will accept it.
    flow.Pid = ListenerOwnerOf(Tuple).value_or(0);
  }
  bool gone = false;
  if (flow.Pid == 0) {
    auto found = FGone.find(Tuple);
    if (found == FGone.end()) found = FGone.find(Tuple.Protocol == IPPROTO_UDP ? Tuple.LocalOnly() : Tuple.Aborted());
    if (found != FGone.end() && found->second.Pid != 0) {
      flow.Pid = found->second.Pid;
      flow.Cookie = found->second.Cookie;
      gone = true;
    }
  }
  if (flow.Pid == 0) {
    // The socket may be gone already with its notification still on the way.
    if (MayWait)
      FWaiting.push_back({Tuple, Outbound, Loopback, Requested, SocketCookie, TClock::now() + WaitForGoneSocket});
    return false;
  }
  if (Requested) {
    flow.Confirmed = false;
    flow.ConfirmBy = TClock::now() + UnconfirmedLimit;
    FUnconfirmed.push_back({Tuple, flow.ConfirmBy});
  }
  FFlows[Tuple] = flow;
  if (flow.Cookie != 0) FFlowsOfSocket.emplace(flow.Cookie, Tuple);
  Emit(Tuple, flow, WINDIVERT_EVENT_FLOW_ESTABLISHED);
  if (gone) Deleted(Tuple);
  return true;
}

void TFlowHandle::Deleted(const TFlowTuple& Tuple) {
  auto found = FFlows.find(Tuple);
  if (found == FFlows.end()) return;
  TFlow flow = found->second;
  FFlows.erase(found);
  auto [first, last] = FFlowsOfSocket.equal_range(flow.Cookie);
  for (auto it = first; it != last; ++it) {
    if (it->second == Tuple) {
      FFlowsOfSocket.erase(it);
      break;
    }
  }
  Emit(Tuple, flow, WINDIVERT_EVENT_FLOW_DELETED);
  THeaderCopies::RevokeEverywhere(Tuple);
}

void TFlowHandle::RetryWaiting(TClock::time_point GiveUpBy) {
  if (FWaiting.empty()) return;
  std::vector<TWaiting> waiting;
  waiting.swap(FWaiting);
  for (const TWaiting& entry : waiting) {
    bool last = entry.Deadline <= GiveUpBy;
    if (!Established(entry.Tuple, entry.Outbound, entry.Loopback, false, entry.Requested, entry.Cookie) && !last)
      FWaiting.push_back(entry);
  }
}

void TFlowHandle::Emit(const TFlowTuple& Tuple, const TFlow& Flow, uint8_t Event) {
  WINDIVERT_ADDRESS addr{};
  addr.Timestamp = MonotonicTimestamp();
  addr.SetLayer(WINDIVERT_LAYER_FLOW);
  addr.SetEvent(Event);
  addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, Flow.Outbound);
  addr.SetFlag(WINDIVERT_ADDRESS_LOOPBACK, Flow.Loopback);
  addr.SetFlag(WINDIVERT_ADDRESS_IPV6, Tuple.Family == AF_INET6);
  addr.Flow.EndpointId = Flow.Cookie;
  addr.Flow.ProcessId = Flow.Pid;
  ToAddress(Tuple.Family, Tuple.Local).ToWords(addr.Flow.Tuple.LocalAddr);
  ToAddress(Tuple.Family, Tuple.Remote).ToWords(addr.Flow.Tuple.RemoteAddr);
  addr.Flow.Tuple.LocalPort = Tuple.LocalPort;
  addr.Flow.Tuple.RemotePort = Tuple.RemotePort;
  addr.Flow.Tuple.Protocol = Tuple.Protocol;
  if (FFilter.Evaluate(QVDriver::FactsOfFlow(addr))) FEvents.push_back(addr);
}
