#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Linux.Netlink.h"

// One end-to-end connection from this computer's side: addresses in network byte
// order (IPv4 in the first four bytes), ports in host byte order.
struct TFlowTuple {
  uint8_t Family = 0;   // AF_INET or AF_INET6
  uint8_t Protocol = 0; // IPPROTO_TCP or IPPROTO_UDP
  std::array<uint8_t, 16> Local{};
  std::array<uint8_t, 16> Remote{};
  uint16_t LocalPort = 0;
  uint16_t RemotePort = 0;

  auto operator<=>(const TFlowTuple&) const = default;
  // The same tuple without its remote side (what an unconnected UDP socket has).
  TFlowTuple LocalOnly() const;
  // The same tuple as the kernel reports the end of an aborted TCP socket (reset on
  // close, or disconnected): without its remote port nor, unless bound to it, its local
  // address. Both are left out here.
  TFlowTuple Aborted() const;
};

// What the kernel says about one socket.
struct TSocketInfo {
  uint64_t Cookie = 0;
  uint64_t Inode = 0; // 0 while no process holds it (not yet accepted, or gone)
  uint8_t State = 0;  // TCP state numbers; UDP sockets read 7 (closed) unless connected
};

// Socket lookups by tuple through NETLINK_SOCK_DIAG, and the parsing of the
// kernel's socket-destroy notifications.
class TSocketDiag {
public:
  TSocketDiag();

  // The socket that owns a connection: TCP by its full tuple, UDP also when it is
  // unconnected (bound to the local side only).
  std::optional<TSocketInfo> Find(const TFlowTuple& Tuple);
  // The TCP socket listening on the tuple's local side.
  std::optional<TSocketInfo> FindListener(const TFlowTuple& Tuple);
  // Every socket of one family and protocol in one of States (a mask of bits numbered
  // by the TCP states), as the kernel lists them.
  std::vector<std::pair<TFlowTuple, TSocketInfo>> List(uint8_t Family, uint8_t Protocol, uint32_t States);

  // Reads a socket notification (or answer) into its tuple and facts.
  static bool Parse(const nlmsghdr* Message, TFlowTuple& Tuple, TSocketInfo& Info);

private:
  std::optional<TSocketInfo> Ask(const TFlowTuple& Tuple, bool LocalFirst);

  TNetlinkSocket FSocket;
  uint32_t FSequence = 0;
};
