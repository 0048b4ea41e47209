#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Linux.BpfHandles.h"
#include "Linux.SocketDiag.h"

// A connection whose owner the caller asked for (QVDriverAnnounceFlows): its tuple as
// its local side sees it, and whether its packet was leaving.
struct TFlowRequest {
  TFlowTuple Tuple;
  bool Outbound = false;
  uint64_t Cookie = 0; // of the socket that sent it, when noted (0: not known)
};

// The request for a packet going the Outbound way; none for one that is no TCP or UDP
// packet with its ports.
std::optional<TFlowRequest> FlowRequestOf(const uint8_t* Packet, uint32_t Length, bool Outbound);

// Where one flow handle receives the requests that any handle of the process posts
// (PostFlowRequests): every inbox gets every request, so that each flow handle can
// announce the connections its own filter selects. Its descriptor is readable while
// requests wait. An inbox holds at most Capacity; what comes beyond is dropped (its
// packets then wait as long as their caller lets them).
class TFlowRequestInbox {
public:
  static constexpr size_t Capacity = 4096;

  TFlowRequestInbox();
  ~TFlowRequestInbox();
  TFlowRequestInbox(const TFlowRequestInbox&) = delete;
  TFlowRequestInbox& operator=(const TFlowRequestInbox&) = delete;

  int Descriptor() const { return FEvent.Get(); }
  // Moves what waits into Requests (emptied first).
  void Take(std::vector<TFlowRequest>& Requests);

private:
  friend void PostFlowRequests(std::span<const TFlowRequest> Requests);
  void Post(std::span<const TFlowRequest> Requests);

  TDescriptor FEvent;
  std::mutex FLock;
  std::vector<TFlowRequest> FWaiting;
};

// Hands the requests to every open inbox of the process.
void PostFlowRequests(std::span<const TFlowRequest> Requests);
