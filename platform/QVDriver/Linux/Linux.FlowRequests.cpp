/*
 * Turns packets into flow requests and hands each request to every open inbox of the process. Each
 * inbox enters a global list under InboxesLock when made and leaves it when destroyed;
 * PostFlowRequests holds that lock while it posts into each inbox under the inbox's own lock. Post
 * queues up to Capacity and raises the eventfd counter so the descriptor turns readable; Take
 * resets the counter and swaps the queue out.
 */
#include "Linux.FlowRequests.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Linux.Error.h"

namespace {

// The open inboxes; taken before an inbox's own lock.
std::mutex InboxesLock;
std::vector<TFlowRequestInbox*> Inboxes;

// memcpy because Offset need not be aligned; the field is big-endian.
uint16_t PortAt(const uint8_t* Packet, uint32_t Offset) {
  uint16_t port;
  std::memcpy(&port, Packet + Offset, sizeof(port));
  return ntohs(port);
}

} // namespace

std::optional<TFlowRequest> FlowRequestOf(const uint8_t* Packet, uint32_t Length, bool Outbound) {
  TFlowRequest request;
  request.Outbound = Outbound;
  TFlowTuple& tuple = request.Tuple;
  std::array<uint8_t, 16> source{};
  std::array<uint8_t, 16> destination{};
  uint32_t transport = 0;
  // The high nibble of byte 0 is the IP version.
  if (Length >= 20 && (Packet[0] >> 4) == 4) {
    // A fragment past the first lacks the ports.
    if ((Packet[6] & 0x1f) != 0 || Packet[7] != 0) return std::nullopt;
    tuple.Family = AF_INET;
    tuple.Protocol = Packet[9];
    std::memcpy(source.data(), Packet + 12, 4);
    std::memcpy(destination.data(), Packet + 16, 4);
    // The header length counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
    transport = static_cast<uint32_t>(Packet[0] & 0x0f) * 4;
  } else if (Length >= 40 && (Packet[0] >> 4) == 6) {
    tuple.Family = AF_INET6;
    tuple.Protocol = Packet[6];
    std::memcpy(source.data(), Packet + 8, 16);
    std::memcpy(destination.data(), Packet + 24, 16);
    // Extension headers are not followed: their Next Header value fails the TCP or UDP check
    // below.
    transport = 40;
  } else {
    return std::nullopt;
  }
  // Rejects a header length below 5 and packets too short for both ports: with header length 5 and
  // Length 23, 24 > 23 fails.
  if ((tuple.Protocol != IPPROTO_TCP && tuple.Protocol != IPPROTO_UDP) || transport < 20 || transport + 4 > Length)
    return std::nullopt;
  const uint16_t sourcePort = PortAt(Packet, transport);
  const uint16_t destinationPort = PortAt(Packet, transport + 2);
  tuple.Local = Outbound ? source : destination;
  tuple.Remote = Outbound ? destination : source;
  tuple.LocalPort = Outbound ? sourcePort : destinationPort;
  tuple.RemotePort = Outbound ? destinationPort : sourcePort;
  return request;
}

TFlowRequestInbox::TFlowRequestInbox() : FEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FEvent.Get() < 0) RaiseSystemError("Cannot make the inbox of flow requests");
  FWaiting.reserve(Capacity);
  std::lock_guard guard(InboxesLock);
  Inboxes.push_back(this);
}

TFlowRequestInbox::~TFlowRequestInbox() {
  std::lock_guard guard(InboxesLock);
  std::erase(Inboxes, this);
}

void TFlowRequestInbox::Post(std::span<const TFlowRequest> Requests) {
  std::lock_guard guard(FLock);
  // With 4000 waiting and 200 posted, room is 96; 96 are queued and the rest dropped.
  const size_t room = Capacity - std::min(Capacity, FWaiting.size());
  const size_t taken = std::min(room, Requests.size());
  if (taken == 0) return;
  FWaiting.insert(FWaiting.end(), Requests.begin(), Requests.begin() + static_cast<std::ptrdiff_t>(taken));
  const uint64_t one = 1;
  // Adds 1 to the counter, making the descriptor readable; the result is not checked.
  [[maybe_unused]] const ssize_t written = write(FEvent.Get(), &one, sizeof(one));
}

void TFlowRequestInbox::Take(std::vector<TFlowRequest>& Requests) {
  Requests.clear();
  std::lock_guard guard(FLock);
  uint64_t count = 0;
  // Reading resets the counter to zero; doing it under FLock keeps a Post from landing between
  // this read and the swap without a signal left.
  [[maybe_unused]] const ssize_t read = ::read(FEvent.Get(), &count, sizeof(count));
  Requests.swap(FWaiting);
  FWaiting.reserve(Capacity);
}

void PostFlowRequests(std::span<const TFlowRequest> Requests) {
  if (Requests.empty()) return;
  std::lock_guard guard(InboxesLock);
  for (TFlowRequestInbox* inbox : Inboxes)
    inbox->Post(Requests);
}
