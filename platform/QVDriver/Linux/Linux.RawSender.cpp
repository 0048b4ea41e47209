/*
 * Opens one marked raw socket per IP family and sends IP packets through them to each packet's own
 * destination address. Send picks the socket from the version nibble and takes FSending. It then
 * looks up the outgoing MTU, which is cached per interface, and passes each segment the segmenter
 * cuts to sendto. Both sockets must open at construction; if the second fails, the first is
 * closed.
 */
#include "Linux.RawSender.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Linux.Error.h"
#include "Linux.Rules.h"

namespace {

int OpenRawSocket(int Family) {
  int fd = socket(Family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) {
    if (errno == EPERM || errno == EACCES)
      throw EDriverError(EPERM, "Re-sending packets needs root or the CAP_NET_RAW capability");
    RaiseSystemError("Cannot open a raw socket");
  }
  // The mark lets the rules skip re-sent packets; setting it needs CAP_NET_ADMIN, so the socket is
  // closed before the error is raised.
  uint32_t mark = ImpostorMark;
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    int code = errno;
    close(fd);
    RaiseSystemError(code, "Marking re-sent packets needs root or the CAP_NET_ADMIN capability");
  }
  return fd;
}

} // namespace

TRawSender::TRawSender() {
  FSocket4 = OpenRawSocket(AF_INET);
  try {
    FSocket6 = OpenRawSocket(AF_INET6);
  } catch (...) {
    close(FSocket4);
    throw;
  }
}

TRawSender::~TRawSender() {
  close(FSocket4);
  close(FSocket6);
}

uint32_t TRawSender::MtuOf(uint32_t IfIndex) { // under FSending
  constexpr uint32_t DefaultMtu = 1500;
  auto found = FMtus.find(IfIndex);
  if (found != FMtus.end()) return found->second;
  uint32_t mtu = DefaultMtu;
  ifreq request{};
  // The MTU is read through the IPv4 socket for either family; a failed lookup or a value under
  // 576 falls back to 1500, and either result is cached.
  if (if_indextoname(IfIndex, request.ifr_name) && ioctl(FSocket4, SIOCGIFMTU, &request) == 0 && request.ifr_mtu >= 576)
    mtu = static_cast<uint32_t>(request.ifr_mtu);
  FMtus.emplace(IfIndex, mtu);
  return mtu;
}

bool TRawSender::Send(const uint8_t* Packet, uint32_t Length, bool Outbound, uint32_t IfIndex) {
  if (Length < 20) return false;
  bool ipv6 = (Packet[0] >> 4) == 6;
  sockaddr_storage target{};
  socklen_t targetLength;
  if (ipv6) {
    if (Length < 40) return false;
    auto* address = reinterpret_cast<sockaddr_in6*>(&target);
    address->sin6_family = AF_INET6;
    // The destination sits at bytes 24 to 39 of an IPv6 header and at bytes 16 to 19 of an IPv4
    // one.
    std::memcpy(&address->sin6_addr, Packet + 24, 16);
    targetLength = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&target);
    address->sin_family = AF_INET;
    std::memcpy(&address->sin_addr, Packet + 16, 4);
    targetLength = sizeof(sockaddr_in);
  }
  const std::lock_guard sending(FSending);
  // Inbound packets travel the loopback path, which takes any size an IP packet has.
  uint32_t mtu = Outbound ? MtuOf(IfIndex) : 65535;
  int fd = ipv6 ? FSocket6 : FSocket4;
  bool sent = true;
  bool prepared = FSegmenter.ForEachSegment(Packet, Length, mtu, [&](const uint8_t* Segment, uint32_t Size) {
    while (sendto(fd, Segment, Size, 0, reinterpret_cast<sockaddr*>(&target), targetLength) < 0) {
      if (errno == EINTR) continue;
      // Erasing the cached entry makes the next Send query the interface again.
      if (errno == EMSGSIZE) FMtus.erase(IfIndex); // the MTU changed: look it up again
      sent = false;
      break;
    }
  });
  // False when the segmenter rejected the packet or any segment failed to send.
  return prepared && sent;
}
