#include "Core.Http.PeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

// NLMSG_OK, without its comparison of the signed length left with the unsigned one.
bool WholeMessage(const nlmsghdr* Message, int Left) {
  return Left >= static_cast<int>(sizeof(nlmsghdr)) && Message->nlmsg_len >= sizeof(nlmsghdr) &&
         Message->nlmsg_len <= static_cast<unsigned>(Left);
}

// Closes the netlink socket of one lookup.
class TDescriptor {
public:
  explicit TDescriptor(int Descriptor) : FDescriptor(Descriptor) {}
  ~TDescriptor() {
    if (FDescriptor >= 0) close(FDescriptor);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return FDescriptor; }

private:
  int FDescriptor;
};

// Whether Address (kernel's form: IPv4 in the first word, or an IPv6 socket's
// IPv4-mapped address) is the IPv4 address Expected.
bool IsAddress(uint8_t Family, const __be32 (&Address)[4], uint32_t Expected) {
  if (Family == AF_INET) return Address[0] == Expected;
  return Family == AF_INET6 && Address[0] == 0 && Address[1] == 0 && Address[2] == htonl(0xffff) &&
         Address[3] == Expected;
}

struct TRequest {
  nlmsghdr Header;
  inet_diag_req_v2 Diag;
};

} // namespace

std::optional<uint32_t> FindPeerUser(const TTcpEnds& Ends) {
  const TDescriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (socket.Get() < 0) return std::nullopt;
  // The peer's socket is asked for from its own side: its local end is the service's remote one.
  TRequest request{};
  request.Header.nlmsg_len = sizeof request;
  request.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.Header.nlmsg_flags = NLM_F_REQUEST;
  request.Header.nlmsg_seq = 1;
  request.Diag.sdiag_family = AF_INET;
  request.Diag.sdiag_protocol = IPPROTO_TCP;
  request.Diag.idiag_states = ~0u;
  request.Diag.id.idiag_src[0] = Ends.RemoteAddress;
  request.Diag.id.idiag_sport = htons(Ends.RemotePort);
  request.Diag.id.idiag_dst[0] = Ends.LocalAddress;
  request.Diag.id.idiag_dport = htons(Ends.LocalPort);
  request.Diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.Diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(socket.Get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  for (;;) {
    const ssize_t received = recv(socket.Get(), answer.data(), answer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return std::nullopt;
    int left = static_cast<int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); WholeMessage(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt; // an error, or the end
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // Only the very socket asked for: the kernel matches the whole tuple.
      if (!IsAddress(diag->idiag_family, diag->id.idiag_src, Ends.RemoteAddress) ||
          ntohs(diag->id.idiag_sport) != Ends.RemotePort ||
          !IsAddress(diag->idiag_family, diag->id.idiag_dst, Ends.LocalAddress) ||
          ntohs(diag->id.idiag_dport) != Ends.LocalPort)
        return std::nullopt;
      return diag->idiag_uid;
    }
  }
}
