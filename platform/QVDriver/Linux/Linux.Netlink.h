#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A netlink socket of one protocol, closed with its owner. Receive buffers are
// enlarged (with the privileged variant when allowed) so bursts are not lost.
class TNetlinkSocket {
public:
  TNetlinkSocket(int Protocol, uint32_t Groups = 0, int ReceiveBuffer = 8 << 20);
  ~TNetlinkSocket();
  TNetlinkSocket(const TNetlinkSocket&) = delete;
  TNetlinkSocket& operator=(const TNetlinkSocket&) = delete;

  int Descriptor() const { return FDescriptor; }
  uint32_t PortId() const { return FPortId; }

  // Sends one buffer of messages to the kernel; raises EDriverError on failure.
  void Send(const void* Buffer, size_t Length) const;
  // Sends a request and waits for its acknowledgement; raises with the kernel's error.
  void Request(void* Buffer, size_t Length, uint32_t Sequence) const;
  // Joins a multicast group by number (beyond the 32 of the bind mask).
  void JoinGroup(unsigned Group) const;

private:
  int FDescriptor = -1;
  uint32_t FPortId = 0;
};

struct nlattr;
struct nlmsghdr;

// Starts a netfilter netlink message (subsystem and message type, the queue or
// group number as resource) in Buffer; attributes follow with libmnl.
nlmsghdr* PutNetfilterHeader(char* Buffer, uint16_t Subsystem, uint16_t Type, uint16_t Resource);
// Collects the attributes of a netfilter message by type (up to MaxType) into Table.
// False when the message is malformed.
bool ParseNetfilterAttributes(const nlmsghdr* Message, const nlattr** Table, uint16_t MaxType);

// Binds the first free number (queue or log group) from First on: Bind(number)
// raises EDriverError with EBUSY or EPERM while another process owns the number.
// Returns the number bound; raises EBUSY with What when none of Count is free.
template <typename TBind> uint16_t BindFirstFree(uint16_t First, uint16_t Count, const char* What, TBind&& Bind);

// A monotonic clock in milliseconds (wraps after 49 days; compare by difference).
uint32_t MonotonicMilliseconds();
// A monotonic clock in 100 ns units, as address records carry it.
int64_t MonotonicTimestamp();

#include "Linux.Error.h"

template <typename TBind> uint16_t BindFirstFree(uint16_t First, uint16_t Count, const char* What, TBind&& Bind) {
  for (uint16_t offset = 0; offset < Count; ++offset) {
    uint16_t number = static_cast<uint16_t>(First + offset);
    try {
      Bind(number);
      return number;
    } catch (const EDriverError& error) {
      if (error.Code() != EPERM && error.Code() != EBUSY) throw;
    }
  }
  throw EDriverError(EBUSY, What);
}
