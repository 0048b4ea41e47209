#include "Linux.PacketLog.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "Linux.Error.h"
#include "Linux.PacketTag.h"
#include "Linux.ShortCopy.h"

namespace {

constexpr uint16_t FirstGroup = 0x5156;
constexpr uint16_t GroupsTried = 512;
constexpr uint32_t SlotCount = 4;
// The kernel fills its batch up to the size of the block it allocated, which rounds
// the asked size (and its own bookkeeping) up to a power of two: asking for just
// under 128 KiB keeps that block at 128 KiB, and a slot of twice that takes any
// batch whole (a larger one would arrive cut off, its last copies lost).
constexpr uint32_t KernelBatchBytes = 127 * 1024;
constexpr uint32_t SlotSize = 256 * 1024 + 4096;
// Copies go out when the kernel's batch buffer is full (or after the flush time),
// not after a count: small copies (acknowledgements) would otherwise cost a
// message and a wake-up for every few of them.
constexpr uint32_t KernelBatchPackets = 4096;
constexpr uint32_t KernelFlushHundredths = 1; // a lone copy waits at most 10 ms

} // namespace

TPacketLog::TPacketLog(bool ShortCopies)
    : FSocket(NETLINK_NETFILTER, 0, 32 << 20), FShortCopies(ShortCopies), FSlots(SlotCount, SlotSize) {
  FGroup = BindFirstFree(FirstGroup, GroupsTried, "No free packet log group is left",
                         [this](uint16_t Group) { Configure(Group); });
}

void TPacketLog::Configure(uint16_t Group) {
  std::array<char, 512> buffer{};
  nlmsghdr* bind = PutNetfilterHeader(buffer.data(), NFNL_SUBSYS_ULOG, NFULNL_MSG_CONFIG, Group);
  nfulnl_msg_config_cmd command{NFULNL_CFG_CMD_BIND};
  mnl_attr_put(bind, NFULA_CFG_CMD, sizeof(command), &command);
  try {
    FSocket.Request(buffer.data(), bind->nlmsg_len, 1);
  } catch (const EDriverError& error) {
    if (error.Code() == EOPNOTSUPP || error.Code() == EPROTONOSUPPORT || error.Code() == ENOENT)
      throw EDriverError(EPROTONOSUPPORT, "The kernel lacks packet logging support (NFLOG)");
    throw;
  }
  nlmsghdr* params = PutNetfilterHeader(buffer.data(), NFNL_SUBSYS_ULOG, NFULNL_MSG_CONFIG, Group);
  nfulnl_msg_config_mode mode{htonl(CopyRange), NFULNL_COPY_PACKET, 0};
  mnl_attr_put(params, NFULA_CFG_MODE, sizeof(mode), &mode);
  mnl_attr_put_u32(params, NFULA_CFG_NLBUFSIZ, htonl(KernelBatchBytes));
  mnl_attr_put_u32(params, NFULA_CFG_QTHRESH, htonl(KernelBatchPackets));
  mnl_attr_put_u32(params, NFULA_CFG_TIMEOUT, htonl(KernelFlushHundredths));
  FSocket.Request(buffer.data(), params->nlmsg_len, 2);
}

TPacketLog::~TPacketLog() {
  try {
    std::array<char, 256> buffer{};
    nlmsghdr* unbind = PutNetfilterHeader(buffer.data(), NFNL_SUBSYS_ULOG, NFULNL_MSG_CONFIG, FGroup);
    nfulnl_msg_config_cmd command{NFULNL_CFG_CMD_UNBIND};
    mnl_attr_put(unbind, NFULA_CFG_CMD, sizeof(command), &command);
    FSocket.Send(buffer.data(), unbind->nlmsg_len);
  } catch (const EDriverError&) {
    // Closing the socket unbinds the group as well.
  }
}

TPacketLog::TDelivery TPacketLog::Deliver(const nlmsghdr* Message, TReceiveBatch& Batch,
                                          const QVDriver::TDivertFilter& Filter) {
  if (Message->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) return dvSkipped;
  std::array<const nlattr*, NFULA_MAX + 1> attributes{};
  if (!ParseNetfilterAttributes(Message, attributes.data(), static_cast<uint16_t>(attributes.size() - 1)) ||
      !attributes[NFULA_PACKET_HDR] || !attributes[NFULA_PAYLOAD])
    return dvSkipped;
  const auto* header = static_cast<const nfulnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFULA_PACKET_HDR]));
  const auto* copy = static_cast<const uint8_t*>(mnl_attr_get_payload(attributes[NFULA_PAYLOAD]));
  uint32_t copied = mnl_attr_get_payload_len(attributes[NFULA_PAYLOAD]);
  uint32_t size = IPSize(copy, copied);
  if (size == 0) return dvSkipped;
  bool outbound = header->hook == NF_INET_LOCAL_OUT;
  uint32_t kept = std::min(copied, size);
  // Outbound copies keep their length: a host name is looked for in what they copied.
  bool shortCopy = kept < size && FShortCopies && !outbound;
  uint32_t handedOut = shortCopy ? kept : size;
  if (handedOut > Batch.Capacity - Batch.Used) return dvFull;

  WINDIVERT_ADDRESS& addr = Batch.Addr[Batch.Count];
  std::memset(&addr, 0, sizeof(addr));
  addr.Timestamp = MonotonicTimestamp();
  addr.SetLayer(WINDIVERT_LAYER_NETWORK);
  addr.SetFlag(WINDIVERT_ADDRESS_SNIFFED, true);
  addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, outbound);
  addr.SetFlag(WINDIVERT_ADDRESS_IPV6, (copy[0] >> 4) == 6);
  const nlattr* device = attributes[outbound ? NFULA_IFINDEX_OUTDEV : NFULA_IFINDEX_INDEV];
  addr.Network.IfIdx = device ? ntohl(mnl_attr_get_u32(device)) : 0;

  uint8_t* target = Batch.Buffer + Batch.Used;
  std::memcpy(target, copy, kept);
  if (shortCopy) {
    MarkShortCopy(target, kept, size, addr);
  } else if (kept < size) {
    std::memset(target + kept, 0, size - kept);
  }
  QVDriver::TFilterFacts facts;
  if (!QVDriver::FactsOfPacket(target, handedOut, addr, facts) || !Filter.Evaluate(facts)) return dvSkipped;
  Batch.Used += handedOut;
  ++Batch.Count;
  return dvTaken;
}

bool TPacketLog::Fill(TReceiveBatch& Batch, const QVDriver::TDivertFilter& Filter) {
  bool drained = false;
  while (Batch.Count < Batch.MaxCount) {
    if (FPendingIndex == FPendingCount) {
      // A read that found fewer datagrams than slots emptied the socket: another would find nothing.
      if (drained) return false;
      FPendingIndex = 0;
      FPendingOffset = 0;
      FPendingCount = FSlots.Receive(FSocket.Descriptor());
      if (FPendingCount == 0) return false;
      drained = FPendingCount < SlotCount;
    }
    const uint8_t* datagram = FSlots.Message(FPendingIndex);
    uint32_t length = FSlots.Length(FPendingIndex);
    bool full = false;
    while (FPendingOffset < length) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(datagram + FPendingOffset);
      int left = static_cast<int>(length - FPendingOffset);
      if (!mnl_nlmsg_ok(message, left)) {
        FPendingOffset = length;
        break;
      }
      if (Batch.Count == Batch.MaxCount || Deliver(message, Batch, Filter) == dvFull) {
        full = true;
        break;
      }
      FPendingOffset += NLMSG_ALIGN(message->nlmsg_len);
    }
    if (full) return true;
    ++FPendingIndex;
    FPendingOffset = 0;
  }
  return FPendingIndex < FPendingCount;
}
