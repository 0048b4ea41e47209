#pragma once

#include <cstdint>
#include <optional>

// The two ends of a TCP connection over IPv4, as the service's side sees them: addresses
// in network byte order, ports in host byte order.
struct TTcpEnds {
  uint32_t LocalAddress = 0;
  uint16_t LocalPort = 0;
  uint32_t RemoteAddress = 0;
  uint16_t RemotePort = 0;
};

// The local user who owns the socket at the other end of a connection from this computer,
// as the kernel's socket table (NETLINK_SOCK_DIAG) tells it; nothing when the kernel knows
// no such socket (the peer is on another computer, or has gone). The owner is the user
// the socket was created as, which no later change of the peer's process alters.
std::optional<uint32_t> FindPeerUser(const TTcpEnds& Ends);
