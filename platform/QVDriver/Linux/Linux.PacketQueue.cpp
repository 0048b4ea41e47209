/*
 * Binds kernel packet queues (NFQUEUE) over netlink, reads the queued packets into receive batches
 * and sends verdicts back in batches. Each packet handed out is tagged with the queue's random
 * token and the kernel's packet id, and the id is held in a ring. Fill, Age, Settle and Close turn
 * the ring's held, released and expired ids into accept or drop verdicts. They work under the
 * queue's lock, and Settle expects its caller to hold that lock. A process-wide registry maps
 * tokens to queues and keeps a few retired ones, so that packets sent after a close still find
 * their queue.
 */
#include "Linux.PacketQueue.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "Linux.Error.h"
#include "Linux.PacketTag.h"
#include "Linux.ShortCopy.h"

namespace {

// BindFirstFree and OpenPacketQueues both search the numbers FirstQueueNumber to FirstQueueNumber
// + QueueNumbersTried - 1.
constexpr uint16_t FirstQueueNumber = 0x5156;
constexpr uint16_t QueueNumbersTried = 512;
// When the ring holds this many ids, Hold makes room by dropping the oldest one.
constexpr uint32_t RingCapacity = 32768;
constexpr uint32_t SlotCount = 64;
// A slot's size is then derived from the copy range. For example, a copy range of 2048 gives 2048
// + 1 + 1024 = 3073, aligned up to 3076.
constexpr uint32_t MessageHeadersSize = 1024; // room for a packet's message headers in a slot

// A slot holds one message of up to CopyRange packet bytes; each starts aligned as the
// message headers read from it must be, whatever the copy range.
uint32_t SlotSizeFor(uint32_t CopyRange) { return NLMSG_ALIGN(CopyRange + 1 + MessageHeadersSize); }
// VerdictMessageMax is the room kept for one verdict message: AddVerdict flushes first when less
// than that is left in the buffer.
constexpr size_t VerdictBufferSize = 64 * 1024;
constexpr size_t VerdictMessageMax = 64;
// Only this many retired queues stay findable. An older token resolves to nullptr, so Send neither
// releases nor re-sends that queue's packets.
constexpr size_t RetiredQueuesKept = 8;

// A token of 0 means an untagged packet in Send, so the loop runs until it gets a nonzero value.
// It falls back to the clock when getrandom fails or returns short.
uint32_t NewToken() {
  uint32_t token = 0;
  while (token == 0)
    if (getrandom(&token, sizeof(token), 0) != sizeof(token)) token = static_cast<uint32_t>(MonotonicTimestamp());
  return token;
}

// The shared pointers keep a queue alive while Send still uses it, even after it has been retired.
std::mutex RegistryLock;
std::map<uint32_t, std::shared_ptr<TPacketQueue>> LiveQueues;
std::deque<std::shared_ptr<TPacketQueue>> RetiredQueues;

} // namespace

// Sets up the socket, ring, verdict buffer and slots without binding. The binding constructors
// clear FClosed only once the binding has succeeded.
TPacketQueue::TPacketQueue(TUnbound Unbound)
    : FSocket(NETLINK_NETFILTER, 0, 32 << 20), FToken(NewToken()), FCopyRange(Unbound.CopyRange), FRing(RingCapacity),
      FVerdicts(VerdictBufferSize), FSlots(SlotCount, SlotSizeFor(Unbound.CopyRange)) {
  FScratchIds.reserve(1024);
}

// Takes the first free number in the range; BindFirstFree tries Configure on each candidate.
TPacketQueue::TPacketQueue(uint32_t CopyRange) : TPacketQueue(TUnbound{CopyRange}) {
  FNumber = BindFirstFree(FirstQueueNumber, QueueNumbersTried, "No free packet queue number is left",
                          [this](uint16_t Number) { Configure(Number); });
  FClosed = false;
}

// Binds exactly Number. Configure throws when the number is taken.
TPacketQueue::TPacketQueue(uint16_t Number, uint32_t CopyRange) : TPacketQueue(TUnbound{CopyRange}) {
  Configure(Number);
  FNumber = Number;
  FClosed = false;
}

// Several queues must have consecutive numbers, because the rules address a run that starts at the
// first queue's number. A Count of 0 or 1 takes any single free number.
std::vector<std::shared_ptr<TPacketQueue>> OpenPacketQueues(uint32_t Count, uint32_t CopyRange) {
  if (Count <= 1) return {std::make_shared<TPacketQueue>(CopyRange)};
  std::vector<std::shared_ptr<TPacketQueue>> queues;
  uint32_t first = FirstQueueNumber;
  // The whole run must fit inside the numbers tried.
  while (first + Count <= uint32_t{FirstQueueNumber} + QueueNumbersTried) {
    try {
      while (queues.size() < Count)
        queues.push_back(std::make_shared<TPacketQueue>(static_cast<uint16_t>(first + queues.size()), CopyRange));
      return queues;
    } catch (const EDriverError& error) {
      // Only EPERM and EBUSY mean another owner; any other error ends the search. For example,
      // with Count 4 and the third number busy, the two queues already bound are dropped and the
      // next run starts three numbers later.
      if (error.Code() != EPERM && error.Code() != EBUSY) throw;
      // Another process owns that number: the next run starts after it.
      first += static_cast<uint32_t>(queues.size()) + 1;
      queues.clear();
    }
  }
  throw EDriverError(EBUSY, "No free run of packet queue numbers is left");
}

// Sends two requests in order, the bind and then the parameters. A kernel without queueing support
// is reported as EPROTONOSUPPORT, whichever of the three codes it gave.
void TPacketQueue::Configure(uint16_t Number) {
  std::array<char, 512> buffer{};
  nlmsghdr* bind = PutNetfilterHeader(buffer.data(), NFNL_SUBSYS_QUEUE, NFQNL_MSG_CONFIG, Number);
  nfqnl_msg_config_cmd command{NFQNL_CFG_CMD_BIND, 0, htons(AF_INET)};
  mnl_attr_put(bind, NFQA_CFG_CMD, sizeof(command), &command);
  try {
    FSocket.Request(buffer.data(), bind->nlmsg_len, 1);
  } catch (const EDriverError& error) {
    if (error.Code() == EOPNOTSUPP || error.Code() == EPROTONOSUPPORT || error.Code() == ENOENT)
      throw EDriverError(EPROTONOSUPPORT, "The kernel lacks packet queueing support (NFQUEUE)");
    throw;
  }
  nlmsghdr* params = PutNetfilterHeader(buffer.data(), NFNL_SUBSYS_QUEUE, NFQNL_MSG_CONFIG, Number);
  nfqnl_msg_config_params copy{htonl(FCopyRange), NFQNL_COPY_PACKET};
  mnl_attr_put(params, NFQA_CFG_PARAMS, sizeof(copy), &copy);
  mnl_attr_put_u32(params, NFQA_CFG_QUEUE_MAXLEN, htonl(TPacketQueue::MaxLength));
  // Packets arrive as the stack made them: large segmentation-offload packets stay whole.
  mnl_attr_put_u32(params, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
  // The mask limits the change to the GSO flag alone.
  mnl_attr_put_u32(params, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
  FSocket.Request(buffer.data(), params->nlmsg_len, 2);
}

// A queue that is still bound lets everything it holds go on when it is destroyed.
TPacketQueue::~TPacketQueue() {
  if (!FClosed) Close();
}

// Appends one verdict message to FVerdicts. Nothing reaches the kernel until FlushVerdicts runs.
void TPacketQueue::AddVerdict(uint16_t Type, uint32_t Id, uint32_t Verdict) {
  if (FVerdictsUsed + VerdictMessageMax > FVerdicts.size()) FlushVerdicts();
  nlmsghdr* header = PutNetfilterHeader(FVerdicts.data() + FVerdictsUsed, NFNL_SUBSYS_QUEUE, Type, FNumber);
  nfqnl_msg_verdict_hdr verdict{htonl(Verdict), htonl(Id)};
  mnl_attr_put(header, NFQA_VERDICT_HDR, sizeof(verdict), &verdict);
  FVerdictsUsed += NLMSG_ALIGN(header->nlmsg_len);
}

void TPacketQueue::FlushVerdicts() {
  if (FVerdictsUsed == 0) return;
  // The buffer is emptied before sending, so that a Send that throws leaves no stale verdicts to
  // be sent again.
  size_t used = FVerdictsUsed;
  FVerdictsUsed = 0;
  FSocket.Send(FVerdicts.data(), used);
}

// If the ring has nothing to steal, the loop ends without holding Id.
void TPacketQueue::Hold(uint32_t Id, uint32_t Now, bool Urgent) {
  while (!FRing.Add(Id, Now, Urgent)) {
    std::optional<uint32_t> oldest = FRing.StealOldest();
    if (!oldest) break;
    AddVerdict(NFQNL_MSG_VERDICT, *oldest, NF_DROP);
  }
}

// Returns dvFull without consuming the message: Fill leaves FPendingIndex on it, and the next Fill
// delivers it again.
TPacketQueue::TDelivery TPacketQueue::Deliver(uint8_t* Message, uint32_t Length, TReceiveBatch& Batch,
                                              const QVDriver::TDivertFilter& Filter, uint32_t Now) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(Message);
  if (!mnl_nlmsg_ok(header, static_cast<int>(Length)) ||
      header->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET))
    return dvSkipped; // verdict errors and anything else the kernel tells us
  std::array<const nlattr*, NFQA_MAX + 1> attributes{};
  if (!ParseNetfilterAttributes(header, attributes.data(), static_cast<uint16_t>(attributes.size() - 1)) ||
      !attributes[NFQA_PACKET_HDR])
    return dvSkipped;
  const auto* packetHeader =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
  uint32_t id = ntohl(packetHeader->packet_id);
  bool outbound = packetHeader->hook == NF_INET_LOCAL_OUT;
  uint8_t* packet = nullptr;
  uint32_t size = 0;
  if (attributes[NFQA_PAYLOAD]) {
    packet = static_cast<uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD]));
    size = mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]);
  }
  // The capture length attribute gives the packet's original length. Without it the copy is taken
  // as whole.
  const uint32_t whole = attributes[NFQA_CAP_LEN] ? ntohl(mnl_attr_get_u32(attributes[NFQA_CAP_LEN])) : size;
  // A short copy's packet stays in the kernel until its verdict: it is never taken out
  // to be re-sent, as nothing could re-send it. A packet of the segment offloads larger
  // than the whole copy range comes short from either queue (its header's length field,
  // too small for it, reads 0), so that it is still counted at its length.
  const bool shortCopy = whole > size;
  // A packet that cannot be handed out is held and released at once, so it gets its accept verdict
  // with this Fill's settle.
  if (size == 0 || (shortCopy && !HeaderGivesLength(packet, size, whole))) {
    Hold(id, Now, false);
    FRing.Release(id);
    return dvSkipped;
  }
  // A batch in place uses no buffer space, since it points into the slots instead.
  if (!Batch.InPlace && size > Batch.Capacity - Batch.Used) return dvFull;

  WINDIVERT_ADDRESS& addr = Batch.Addr[Batch.Count];
  std::memset(&addr, 0, sizeof(addr));
  addr.Timestamp = MonotonicTimestamp();
  addr.SetLayer(WINDIVERT_LAYER_NETWORK);
  addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, outbound);
  addr.SetFlag(WINDIVERT_ADDRESS_IPV6, (packet[0] >> 4) == 6);
  const nlattr* device = attributes[outbound ? NFQA_IFINDEX_OUTDEV : NFQA_IFINDEX_INDEV];
  addr.Network.IfIdx = device ? ntohl(mnl_attr_get_u32(device)) : 0;
  // The tag lets Send find this queue and release this id.
  WritePacketTag(addr, {FToken, id});
  if (shortCopy) MarkShortCopy(packet, size, whole, addr);

  QVDriver::TFilterFacts facts;
  bool urgent = false;
  if (QVDriver::FactsOfPacket(packet, size, addr, facts))
    urgent = outbound && facts.Protocol == IPPROTO_TCP && !shortCopy;
  Hold(id, Now, urgent);
  // If Send marked this flow as delayed, the packet is taken out of the kernel with a drop
  // verdict, and the copy handed out is all that is left of it.
  if (urgent && FDelayedFlows.IsDelayed(OutboundTcpFlowHash(packet, size), Now) && FRing.StealNow(id))
    AddVerdict(NFQNL_MSG_VERDICT, id, NF_DROP);
  // A packet the filter rejects is still held first and then released, so it is accepted at the
  // settle.
  if (!Filter.Evaluate(facts)) {
    FRing.Release(id);
    return dvSkipped;
  }
  if (Batch.InPlace) {
    Batch.InPlace[Batch.Count] = {packet, size};
  } else {
    std::memcpy(Batch.Buffer + Batch.Used, packet, size);
    Batch.Used += size;
  }
  ++Batch.Count;
  return dvTaken;
}

// Returns true when a packet is left waiting for a later batch. Every call ends with one settle
// and one flush, even when nothing was read.
bool TPacketQueue::Fill(TReceiveBatch& Batch, const QVDriver::TDivertFilter& Filter) {
  std::lock_guard guard(FLock);
  uint32_t now = MonotonicMilliseconds();
  bool waiting = false;
  bool drained = false;
  const uint32_t before = Batch.Count;
  while (Batch.Count < Batch.MaxCount) {
    if (FPendingIndex == FPendingCount) {
      // A read that found fewer packets than slots emptied the socket: another would find
      // nothing and cost a system call per batch. A batch in place points into the slots.
      if (drained || (Batch.InPlace && Batch.Count > before)) break;
      FPendingIndex = 0;
      FPendingCount = FSlots.Receive(FSocket.Descriptor());
      if (FPendingCount == 0) break;
      drained = FPendingCount < SlotCount;
    }
    if (Deliver(FSlots.Message(FPendingIndex), FSlots.Length(FPendingIndex), Batch, Filter, now) == dvFull) {
      waiting = true;
      break;
    }
    ++FPendingIndex;
  }
  if (FPendingIndex < FPendingCount) waiting = true;
  std::optional<uint32_t> batchUpTo;
  FScratchIds.clear();
  FRing.Settle(batchUpTo, FScratchIds);
  if (batchUpTo) AddVerdict(NFQNL_MSG_VERDICT_BATCH, *batchUpTo, NF_ACCEPT);
  for (uint32_t id : FScratchIds)
    AddVerdict(NFQNL_MSG_VERDICT, id, NF_ACCEPT);
  FlushVerdicts();
  return waiting;
}

// Drops the ids that the ring gives back for the age limits. Its result, whether anything is still
// held, makes ReceiveQueued wake up now and then instead of sleeping without a limit.
bool TPacketQueue::Age() {
  std::lock_guard guard(FLock);
  if (FClosed) return false;
  FScratchIds.clear();
  FRing.Age(MonotonicMilliseconds(), UrgentAge, HoldLimit, FScratchIds);
  for (uint32_t id : FScratchIds)
    AddVerdict(NFQNL_MSG_VERDICT, id, NF_DROP);
  FlushVerdicts();
  return FRing.HeldCount() > 0;
}

void TPacketQueue::Settle() {
  // The caller holds FLock.
  std::optional<uint32_t> batchUpTo;
  FScratchIds.clear();
  // After Close the ring is empty and the kernel has already been told to let everything go.
  if (FClosed) return;
  FRing.Settle(batchUpTo, FScratchIds);
  if (batchUpTo) AddVerdict(NFQNL_MSG_VERDICT_BATCH, *batchUpTo, NF_ACCEPT);
  for (uint32_t id : FScratchIds)
    AddVerdict(NFQNL_MSG_VERDICT, id, NF_ACCEPT);
  FlushVerdicts();
}

// Hashes the addresses and ports of a TCP packet. IPv4 finds the ports after the header length
// field, so a header length of 5 puts them at byte 20 and needs at least 24 bytes. IPv6 assumes
// TCP directly after the 40-byte header. Any other packet gives 0.
uint32_t OutboundTcpFlowHash(const uint8_t* Packet, uint32_t Length) {
  uint32_t addresses, transport, length;
  if (Length >= 20 && (Packet[0] >> 4) == 4 && Packet[9] == IPPROTO_TCP) {
    addresses = 12;
    length = 8;
    transport = static_cast<uint32_t>(Packet[0] & 0x0f) * 4;
  } else if (Length >= 40 && (Packet[0] >> 4) == 6 && Packet[6] == IPPROTO_TCP) {
    addresses = 8;
    length = 32;
    transport = 40;
  } else {
    return 0;
  }
  if (transport + 4 > Length) return 0;
  uint32_t hash = 2166136261u; // FNV-1a over the addresses and the ports
  auto mix = [&](const uint8_t* Bytes, uint32_t Count) {
    for (uint32_t i = 0; i < Count; ++i)
      hash = (hash ^ Bytes[i]) * 16777619u;
  };
  mix(Packet + addresses, length);
  mix(Packet + transport, 4);
  // 0 stands for "no TCP flow", so a real hash of 0 becomes 1.
  return hash == 0 ? 1 : hash;
}

void TPacketQueue::Close() {
  std::lock_guard guard(FLock);
  if (FClosed) return;
  FClosed = true;
  // ReleaseAll returns the newest id held. The batch verdict reaches 2^30 ids beyond it, so it
  // also covers packets the kernel has queued but that were not yet read.
  uint32_t newest = FRing.ReleaseAll();
  try {
    // Everything the kernel still holds for us goes on, also packets not yet read.
    AddVerdict(NFQNL_MSG_VERDICT_BATCH, newest + (1u << 30), NF_ACCEPT);
    FlushVerdicts();
    std::array<char, 256> buffer{};
    nlmsghdr* unbind = PutNetfilterHeader(buffer.data(), NFNL_SUBSYS_QUEUE, NFQNL_MSG_CONFIG, FNumber);
    nfqnl_msg_config_cmd command{NFQNL_CFG_CMD_UNBIND, 0, htons(AF_INET)};
    mnl_attr_put(unbind, NFQA_CFG_CMD, sizeof(command), &command);
    FSocket.Send(buffer.data(), unbind->nlmsg_len);
  } catch (const EDriverError&) {
    // Closing the socket unbinds the queue as well.
  }
  // Releasing the slots ends any batch in place that still points into them.
  FSlots.Release();
}

// Live queues are searched first, then the retired ones from oldest to newest.
std::shared_ptr<TPacketQueue> FindPacketQueue(uint32_t Token) {
  std::lock_guard guard(RegistryLock);
  auto found = LiveQueues.find(Token);
  if (found != LiveQueues.end()) return found->second;
  for (const auto& queue : RetiredQueues)
    if (queue->Token() == Token) return queue;
  return nullptr;
}

void RegisterPacketQueue(const std::shared_ptr<TPacketQueue>& Queue) {
  std::lock_guard guard(RegistryLock);
  // A queue with the same token replaces the one registered before it.
  LiveQueues[Queue->Token()] = Queue;
}

// An unknown token is ignored. A retired queue stays findable until eight newer queues have been
// retired after it.
void RetirePacketQueue(uint32_t Token) {
  std::lock_guard guard(RegistryLock);
  auto found = LiveQueues.find(Token);
  if (found == LiveQueues.end()) return;
  RetiredQueues.push_back(found->second);
  LiveQueues.erase(found);
  if (RetiredQueues.size() > RetiredQueuesKept) RetiredQueues.pop_front();
}
