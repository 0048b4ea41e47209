/*
 * Wraps a netlink socket and adds helpers that build and parse netfilter messages with libmnl, and
 * two monotonic clocks. Request marks a message for acknowledgement with a sequence number, sends
 * it, then reads until the NLMSG_ERROR with that sequence arrives, whose error field is 0 on
 * success or a negated errno. BindFirstFree in the header retries the next number while binding
 * raises EBUSY or EPERM.
 */
#include "Linux.Netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "Linux.Error.h"

TNetlinkSocket::TNetlinkSocket(int Protocol, uint32_t Groups, int ReceiveBuffer) {
  FDescriptor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, Protocol);
  if (FDescriptor < 0) RaiseSystemError("Cannot open a netlink socket");
  // The forcing variant needs privilege and ignores the system maximum; when it fails the ordinary
  // option is tried, and its failure is ignored.
  if (ReceiveBuffer > 0 &&
      setsockopt(FDescriptor, SOL_SOCKET, SO_RCVBUFFORCE, &ReceiveBuffer, sizeof(ReceiveBuffer)) != 0)
    setsockopt(FDescriptor, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof(ReceiveBuffer));
  // A full receive buffer loses messages; it must not also fail every later receive.
  int on = 1;
  setsockopt(FDescriptor, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = Groups;
  // Closes here because the destructor does not run when the constructor throws.
  if (bind(FDescriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    int code = errno;
    close(FDescriptor);
    RaiseSystemError(code, "Cannot bind a netlink socket");
  }
  socklen_t length = sizeof(local);
  // The kernel picks the port id at bind time, as nl_pid was left 0.
  getsockname(FDescriptor, reinterpret_cast<sockaddr*>(&local), &length);
  FPortId = local.nl_pid;
}

TNetlinkSocket::~TNetlinkSocket() {
  if (FDescriptor >= 0) close(FDescriptor);
}

void TNetlinkSocket::Send(const void* Buffer, size_t Length) const {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Only EINTR retries; nl_pid 0 addresses the kernel.
  while (sendto(FDescriptor, Buffer, Length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    if (errno != EINTR) RaiseSystemError("Cannot send to the kernel");
  }
}

void TNetlinkSocket::Request(void* Buffer, size_t Length, uint32_t Sequence) const {
  auto* header = static_cast<nlmsghdr*>(Buffer);
  header->nlmsg_flags |= NLM_F_ACK;
  header->nlmsg_seq = Sequence;
  Send(Buffer, Length);
  std::array<char, 8192> reply;
  for (;;) {
    ssize_t n = recv(FDescriptor, reply.data(), reply.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError("No answer from the kernel");
    }
    // Notifications and replies with other sequences are skipped; NLMSG_NEXT also lowers n by what
    // it passed.
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(message, static_cast<unsigned>(n));
         message = NLMSG_NEXT(message, n)) {
      if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_seq != Sequence) continue;
      // The error field holds a negated errno, and 0 is the acknowledgement.
      int code = -static_cast<nlmsgerr*>(NLMSG_DATA(message))->error;
      if (code != 0) RaiseSystemError(code, "The kernel refused the request");
      return;
    }
  }
}

void TNetlinkSocket::JoinGroup(unsigned Group) const {
  if (setsockopt(FDescriptor, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &Group, sizeof(Group)) != 0)
    RaiseSystemError("Cannot listen to kernel notifications");
}

nlmsghdr* PutNetfilterHeader(char* Buffer, uint16_t Subsystem, uint16_t Type, uint16_t Resource) {
  nlmsghdr* header = mnl_nlmsg_put_header(Buffer);
  // Subsystem 3 with type 1 gives 0x0301.
  header->nlmsg_type = static_cast<uint16_t>((Subsystem << 8) | Type);
  header->nlmsg_flags = NLM_F_REQUEST;
  auto* generic = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
  generic->nfgen_family = AF_UNSPEC;
  generic->version = NFNETLINK_V0;
  // The resource goes in network byte order.
  generic->res_id = htons(Resource);
  return header;
}

namespace {

struct TAttributeTable {
  const nlattr** Table;
  uint16_t MaxType;
};

int CollectAttribute(const nlattr* Attribute, void* Data) {
  auto* table = static_cast<TAttributeTable*>(Data);
  uint16_t type = mnl_attr_get_type(Attribute);
  // Types above MaxType are dropped; entries for absent types keep whatever the caller put there.
  if (type <= table->MaxType) table->Table[type] = Attribute;
  return MNL_CB_OK;
}

} // namespace

bool ParseNetfilterAttributes(const nlmsghdr* Message, const nlattr** Table, uint16_t MaxType) {
  TAttributeTable table{Table, MaxType};
  // The attributes start after the nfgenmsg header.
  return mnl_attr_parse(Message, sizeof(nfgenmsg), CollectAttribute, &table) >= 0;
}

uint32_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 5 s and 250 ms give 5250; the cast to 32 bits makes it wrap.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

int64_t MonotonicTimestamp() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // One second gives 10,000,000 units.
  return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}
