#include "GUI.PeerAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

TIPAddr IPAddrOf(const in6_addr& Address) {
  if (IN6_IS_ADDR_V4MAPPED(&Address)) {
    uint32_t ipv4 = 0;
    // The last four bytes of a mapped address are the IPv4 address in network order. They are
    // copied unchanged, so they match the form of sin_addr.s_addr.
    std::memcpy(&ipv4, Address.s6_addr + 12, sizeof ipv4);
    return TIPAddr::Create(ipv4);
  }
  TIPv6Bytes bytes{};
  std::copy_n(Address.s6_addr, bytes.size(), bytes.begin());
  return TIPAddr::Create(bytes);
}

std::optional<TIPAddr> IPAddrOf(const sockaddr* Address) {
  if (Address == nullptr) return std::nullopt;
  if (Address->sa_family == AF_INET) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, Address, sizeof ipv4);
    return TIPAddr::Create(ipv4.sin_addr.s_addr);
  }
  // Any other family, such as a link-layer interface entry, yields nothing and is never matched.
  if (Address->sa_family != AF_INET6) return std::nullopt;
  sockaddr_in6 ipv6{};
  std::memcpy(&ipv6, Address, sizeof ipv6);
  return IPAddrOf(ipv6.sin6_addr);
}

struct TInterfaceListDeleter {
  void operator()(ifaddrs* List) const { freeifaddrs(List); }
};

} // namespace

std::optional<TPeerAddress> TPeerAddress::OfSocket(int Descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (Descriptor < 0 || getpeername(Descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::nullopt;
  const auto ip = IPAddrOf(reinterpret_cast<const sockaddr*>(&address));
  if (!ip) return std::nullopt;
  return TPeerAddress(*ip);
}

std::optional<TPeerAddress> TPeerAddress::FromString(const std::string& Text) {
  in_addr ipv4{};
  if (inet_pton(AF_INET, Text.c_str(), &ipv4) == 1) return TPeerAddress(TIPAddr::Create(ipv4.s_addr));
  in6_addr ipv6{};
  if (inet_pton(AF_INET6, Text.c_str(), &ipv6) == 1) return TPeerAddress(IPAddrOf(ipv6));
  return std::nullopt;
}

bool TPeerAddress::IsLoopback() const {
  if (FAddress.Ver == atIPv4) return (FAddress.V4Addr & 0xFF) == 127; // first octet in the lowest byte
  return FAddress.IsLoopback();
}

bool TPeerAddress::IsThisComputer() const {
  if (IsLoopback()) return true;
  ifaddrs* list = nullptr;
  // If the interface list can't be read, only a loopback address counts as this computer.
  if (getifaddrs(&list) != 0) return false;
  // The list is freed on every return from here, including the early return on a match.
  const std::unique_ptr<ifaddrs, TInterfaceListDeleter> owned(list);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface with no address has a null ifa_addr, which IPAddrOf turns into nothing.
    const auto address = IPAddrOf(entry->ifa_addr);
    if (address && *address == FAddress) return true;
  }
  return false;
}
