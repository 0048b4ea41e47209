/*
 * Looks up TCP and UDP sockets through NETLINK_SOCK_DIAG, and Parse turns each inet_diag_msg reply
 * into a TFlowTuple and a TSocketInfo. Ask sends one exact lookup, which Find tries in both
 * orientations. List sends a dump and gathers replies until NLMSG_DONE, and FindListener searches
 * a dump of listeners. Every request takes a new FSequence number, and the reading loops skip
 * replies that carry another, so leftovers of earlier requests are not taken for the current
 * answer.
 */
#include "Linux.SocketDiag.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// One recv reads up to 64 KiB of netlink messages; a dump may span several reads.
constexpr size_t AnswerBufferSize = 64 * 1024;

void PutAddress(uint32_t (&Target)[4], const std::array<uint8_t, 16>& Address) {
  std::memcpy(Target, Address.data(), 16);
}

} // namespace

TFlowTuple TFlowTuple::LocalOnly() const {
  TFlowTuple tuple = *this;
  tuple.Remote.fill(0);
  tuple.RemotePort = 0;
  return tuple;
}

TFlowTuple TFlowTuple::Aborted() const {
  TFlowTuple tuple = *this;
  tuple.Local.fill(0);
  tuple.RemotePort = 0;
  return tuple;
}

TSocketDiag::TSocketDiag() : FSocket(NETLINK_SOCK_DIAG, 0, 1 << 20) {}

bool TSocketDiag::Parse(const nlmsghdr* Message, TFlowTuple& Tuple, TSocketInfo& Info) {
  // Messages of another type, or too short to hold an inet_diag_msg, are rejected before the cast
  // reads them.
  if (Message->nlmsg_type != SOCK_DIAG_BY_FAMILY || Message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return false;
  const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(Message));
  Tuple = {};
  Tuple.Family = diag->idiag_family;
  std::memcpy(Tuple.Local.data(), diag->id.idiag_src, 16);
  std::memcpy(Tuple.Remote.data(), diag->id.idiag_dst, 16);
  // For IPv4 only the first four bytes are the address; the rest are cleared so that tuples
  // compare equal to ones built with zeros there.
  if (Tuple.Family == AF_INET) {
    std::fill(Tuple.Local.begin() + 4, Tuple.Local.end(), 0);
    std::fill(Tuple.Remote.begin() + 4, Tuple.Remote.end(), 0);
  }
  Tuple.LocalPort = ntohs(diag->id.idiag_sport);
  Tuple.RemotePort = ntohs(diag->id.idiag_dport);
  // The cookie comes as two 32-bit halves, low half first: halves 5 and 1 give 0x100000005.
  Info.Cookie = static_cast<uint64_t>(diag->id.idiag_cookie[0]) | static_cast<uint64_t>(diag->id.idiag_cookie[1]) << 32;
  Info.Inode = diag->idiag_inode;
  Info.State = diag->idiag_state;
  // Of the attributes after the message, only INET_DIAG_PROTOCOL is read; Protocol stays 0 without
  // it.
  const auto* attribute = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(Message, sizeof(inet_diag_msg)));
  const auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(Message));
  for (; mnl_attr_ok(attribute, static_cast<int>(end - reinterpret_cast<const char*>(attribute)));
       attribute = mnl_attr_next(attribute)) {
    if (mnl_attr_get_type(attribute) == INET_DIAG_PROTOCOL) Tuple.Protocol = mnl_attr_get_u8(attribute);
  }
  return true;
}

std::optional<TSocketInfo> TSocketDiag::Ask(const TFlowTuple& Tuple, bool LocalFirst) {
  std::array<char, 256> buffer{};
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header->nlmsg_flags = NLM_F_REQUEST;
  header->nlmsg_seq = ++FSequence;
  auto* request = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(header, sizeof(inet_diag_req_v2)));
  request->sdiag_family = Tuple.Family;
  request->sdiag_protocol = Tuple.Protocol;
  // Every state bit is set, so a socket in any state matches.
  request->idiag_states = ~0u;
  // When LocalFirst is false, both addresses and ports are swapped, putting the remote side in the
  // kernel's source fields.
  const auto& source = LocalFirst ? Tuple.Local : Tuple.Remote;
  const auto& destination = LocalFirst ? Tuple.Remote : Tuple.Local;
  request->id.idiag_sport = htons(LocalFirst ? Tuple.LocalPort : Tuple.RemotePort);
  request->id.idiag_dport = htons(LocalFirst ? Tuple.RemotePort : Tuple.LocalPort);
  PutAddress(request->id.idiag_src, source);
  PutAddress(request->id.idiag_dst, destination);
  // No cookie is given, so the kernel matches by addresses and ports.
  request->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  FSocket.Send(buffer.data(), header->nlmsg_len);
  std::vector<char> answer(AnswerBufferSize);
  for (;;) {
    ssize_t n = recv(FSocket.Descriptor(), answer.data(), answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes, or any error other than EINTR, ends the lookup empty.
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(message, left);
         message = mnl_nlmsg_next(message, &left)) {
      if (message->nlmsg_seq != FSequence) continue;
      if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) return std::nullopt;
      TFlowTuple found;
      TSocketInfo info;
      // The first reply that parses is the answer; its tuple is discarded.
      if (Parse(message, found, info)) return info;
    }
  }
}

std::optional<TSocketInfo> TSocketDiag::Find(const TFlowTuple& Tuple) {
  // A TCP socket is asked for from its own side; the UDP lookup takes the side a
  // packet comes from first, which also finds sockets bound to the local side only.
  bool localFirst = Tuple.Protocol == IPPROTO_TCP;
  if (auto info = Ask(Tuple, localFirst)) return info;
  return Ask(Tuple, !localFirst);
}

std::optional<TSocketInfo> TSocketDiag::FindListener(const TFlowTuple& Tuple) {
  std::optional<TSocketInfo> match;
  static const std::array<uint8_t, 16> Any{};
  // Dumps only TCP listeners, selected by bit TCP_LISTEN of the state mask.
  for (const auto& [listener, info] : List(Tuple.Family, IPPROTO_TCP, 1u << TCP_LISTEN)) {
    if (listener.LocalPort != Tuple.LocalPort) continue;
    // A listener on the exact address wins over one on every address.
    if (listener.Local == Tuple.Local) return info;
    // The first listener on the unspecified address is kept as a fallback while the loop keeps
    // looking for an exact match.
    if (!match && listener.Local == Any) match = info;
  }
  return match;
}

std::vector<std::pair<TFlowTuple, TSocketInfo>> TSocketDiag::List(uint8_t Family, uint8_t Protocol, uint32_t States) {
  std::array<char, 256> buffer{};
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for every matching socket, possibly over several reads, ended by NLMSG_DONE.
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = ++FSequence;
  auto* request = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(header, sizeof(inet_diag_req_v2)));
  request->sdiag_family = Family;
  request->sdiag_protocol = Protocol;
  request->idiag_states = States;
  FSocket.Send(buffer.data(), header->nlmsg_len);
  std::vector<char> answer(AnswerBufferSize);
  std::vector<std::pair<TFlowTuple, TSocketInfo>> sockets;
  for (;;) {
    ssize_t n = recv(FSocket.Descriptor(), answer.data(), answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sockets;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(message, left);
         message = mnl_nlmsg_next(message, &left)) {
      if (message->nlmsg_seq != FSequence) continue;
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return sockets;
      TFlowTuple tuple;
      TSocketInfo info;
      // A message that fails Parse is skipped without ending the dump.
      if (!Parse(message, tuple, info)) continue;
      // The requested protocol replaces the one Parse read, which is 0 when the attribute is
      // absent.
      tuple.Protocol = Protocol;
      sockets.emplace_back(tuple, info);
    }
  }
}
