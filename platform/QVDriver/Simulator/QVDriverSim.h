#pragma once

// The control interface of the simulator build of the packet-diversion library
// (libQVDriverSim.so). Beside the operations of QVDriver.h, which behave as in the
// real build, it lets a test play the network stack: inject flow events and
// packets, collect what the handles sent back, in order, and watch handles being
// opened, shut down and closed. Everything lives in memory; nothing needs root.
//
// How packets travel: an injected packet visits the open network-layer handles
// from the highest priority down (equal priorities: the earlier opened first),
// skipping send-only handles and handles whose receive side is shut down. A
// handle whose filter selects the packet gets it: a sniffing handle a copy (the
// packet goes on), any other handle the packet itself (the walk ends). A packet
// no handle takes counts as passed. What a handle sends goes to the sent list.
//
// A test binds these with dlsym from the same library handle as the operations.

#include <cstdint>

#include "QVDriver.h"

#pragma pack(push, 1)

// One packet to inject. Flags: WINDIVERT_ADDRESS_OUTBOUND, _LOOPBACK and
// _IMPOSTOR bits, as the address record will carry them.
struct QVSimPacket {
  const void* Data;
  uint32_t Length;
  uint32_t Flags;
};

// One flow event to inject. Addresses are in network byte order (an IPv4 address
// in the first four bytes), ports in host byte order.
struct QVSimFlowEvent {
  uint8_t Event; // WINDIVERT_EVENT_FLOW_ESTABLISHED or _DELETED
  uint8_t IPv6;
  uint8_t Outbound; // the local side opened the connection
  uint8_t Loopback;
  uint32_t ProcessId;
  uint8_t LocalAddr[16];
  uint8_t RemoteAddr[16];
  uint16_t LocalPort;
  uint16_t RemotePort;
  uint8_t Protocol;
};

struct QVSimHandleInfo {
  uint32_t Layer;
  int16_t Priority;
  uint64_t Flags;
  uint8_t RecvShutdown;
  uint8_t SendShutdown;
  uint32_t Queued;   // packets or events waiting to be received
  char Filter[4096]; // the filter text, cut to fit, zero-terminated
};

struct QVSimStats {
  uint64_t Opens;         // handles opened
  uint64_t Closes;        // handles closed
  uint64_t RecvShutdowns; // shutdowns of a receive side
  uint64_t SendShutdowns; // shutdowns of a send side
  uint64_t Passed;        // injected packets that no handle took
  uint64_t Dropped;       // packets lost: queued on a handle when it closed, or too large to receive
  uint64_t Sent;          // packets sent by handles (also those still in the sent list)
};

#pragma pack(pop)

// How WinDivertSendEx completes (QVSimSetSendMode).
enum : uint32_t {
  QVSIM_SEND_COMPLETE = 0, // at once; the call returns true
  QVSIM_SEND_PENDING = 1,  // with an overlapped record: the call returns false with WINDIVERT_ERROR_IO_PENDING
                           // and the send completes Argument milliseconds later
  QVSIM_SEND_FAIL = 2,     // the call fails with the error code Argument; the batch is lost
};

extern "C" {

// Forgets sent packets, counters, the send mode and a planned open failure.
// Open handles stay open.
QVDRIVER_API void QVSimReset(void);

// Delivers packets as one arrival: a receiver waiting on a handle sees all that
// its filter selects in one batch (as far as its buffers allow). Returns the
// number of packets that some handle received (copy or original), or -1 when a
// packet has no IP header or is larger than WINDIVERT_MTU_MAX (nothing is
// delivered then).
QVDRIVER_API int32_t QVSimInjectPackets(const QVSimPacket* Packets, uint32_t Count);

// Delivers a flow event to every flow-layer handle whose filter selects it.
// Returns the number of handles that received it.
QVDRIVER_API int32_t QVSimInjectFlowEvent(const QVSimFlowEvent* Event);

// The packets sent by handles, oldest first.
QVDRIVER_API uint32_t QVSimSentCount(void);
// Waits until at least Count packets are in the sent list; false on time-out.
QVDRIVER_API bool QVSimWaitSent(uint32_t Count, uint32_t TimeoutMs);
// Takes the oldest sent packet: its bytes into Buffer (false, and nothing taken,
// when it does not fit or there is none), its length and its address record.
QVDRIVER_API bool QVSimTakeSent(void* Buffer, uint32_t BufferLength, uint32_t* Length, WINDIVERT_ADDRESS* Addr);

// Waits until no open handle has anything queued; false on time-out.
QVDRIVER_API bool QVSimWaitDrained(uint32_t TimeoutMs);

QVDRIVER_API void QVSimSetSendMode(uint32_t Mode, uint32_t Argument);
// Makes the next WinDivertOpen fail with Code (for example WINDIVERT_ERROR_ACCESS_DENIED).
QVDRIVER_API void QVSimFailNextOpen(uint32_t Code);

// The open handles, in the order they were opened.
QVDRIVER_API uint32_t QVSimHandleCount(void);
QVDRIVER_API bool QVSimGetHandleInfo(uint32_t Index, QVSimHandleInfo* Info);
QVDRIVER_API void QVSimGetStats(QVSimStats* Stats);

} // extern "C"
