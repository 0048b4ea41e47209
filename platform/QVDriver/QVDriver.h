#pragma once

// The packet-diversion library's interface: the operations the service binds by
// name, their values, the 80-byte address record and the packet headers that the
// packet parser points into. Every build of the library (the Linux one and the
// in-memory simulator) exports exactly these operations with these results.
//
// Failures: an operation that fails returns false (or the invalid handle) and
// leaves its error code, a Windows-compatible number from the list below, in the
// calling thread's last error, read with QVDriverGetLastError.

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define QVDRIVER_API __attribute__((visibility("default")))
#else
#define QVDRIVER_API
#endif

// ---- handles ----------------------------------------------------------------

typedef void* WINDIVERT_HANDLE;
// The value WinDivertOpen returns on failure: all bits set.
inline const WINDIVERT_HANDLE WINDIVERT_INVALID_HANDLE = reinterpret_cast<WINDIVERT_HANDLE>(~std::uintptr_t{0});

// ---- values -----------------------------------------------------------------

enum WINDIVERT_LAYER : uint32_t {
  WINDIVERT_LAYER_NETWORK = 0, // packets to and from this computer
  WINDIVERT_LAYER_FLOW = 2,    // connections established and deleted (no packets)
};

// Open flags (a bit set).
enum : uint64_t {
  WINDIVERT_FLAG_SNIFF = 1,       // copies: the packets go on without the handle
  WINDIVERT_FLAG_RECV_ONLY = 4,   // the handle only receives
  WINDIVERT_FLAG_SEND_ONLY = 8,   // the handle only sends; it takes no packets in
  WINDIVERT_FLAG_NO_INSTALL = 16, // never install the driver; fail when it is missing
  // With sniff: an inbound copy shorter than its packet is handed out as copied, not
  // padded to the packet's length (see WINDIVERT_ADDRESS_SHORT_COPY). A build without
  // short copies may ignore it and hand out whole lengths, which a caller reads alike.
  QVDRIVER_FLAG_SHORT_COPIES = 32,
  WINDIVERT_FLAGS_ALL = WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_SEND_ONLY |
                        WINDIVERT_FLAG_NO_INSTALL | QVDRIVER_FLAG_SHORT_COPIES,
};

// Open priorities: higher values see a packet first.
enum : int16_t {
  WINDIVERT_PRIORITY_LOWEST = -30000,
  WINDIVERT_PRIORITY_HIGHEST = 30000,
};

enum WINDIVERT_SHUTDOWN : uint32_t {
  WINDIVERT_SHUTDOWN_RECV = 1, // blocked and later receives return WINDIVERT_ERROR_NO_DATA once drained
  WINDIVERT_SHUTDOWN_SEND = 2,
  WINDIVERT_SHUTDOWN_BOTH = 3,
};

// Event values of the address record.
enum : uint8_t {
  WINDIVERT_EVENT_NETWORK_PACKET = 0,
  WINDIVERT_EVENT_FLOW_ESTABLISHED = 1,
  WINDIVERT_EVENT_FLOW_DELETED = 2,
};

// Limits of one batch, one packet and one handle.
enum : uint32_t {
  WINDIVERT_BATCH_MAX = 255,       // address records per receive or send
  QVDRIVER_QUEUES_MAX = 16,        // kernel queues of one handle (QVDriverOpenQueues)
  WINDIVERT_MTU_MAX = 40 + 0xFFFF, // the largest packet (an IPv6 header and its largest payload)
};

// Error codes (Windows-compatible numbers) that the operations leave behind.
enum : uint32_t {
  WINDIVERT_ERROR_SUCCESS = 0,
  WINDIVERT_ERROR_FILE_NOT_FOUND = 2, // the driver is not available
  WINDIVERT_ERROR_ACCESS_DENIED = 5,  // insufficient rights
  WINDIVERT_ERROR_INVALID_HANDLE = 6, // not an open handle
  WINDIVERT_ERROR_NOT_ENOUGH_MEMORY = 8,
  WINDIVERT_ERROR_NOT_SUPPORTED = 50,            // a layer or mode this build does not offer
  WINDIVERT_ERROR_INVALID_PARAMETER = 87,        // bad filter text, flags, layer, priority or buffer
  WINDIVERT_ERROR_INSUFFICIENT_BUFFER = 122,     // a packet larger than the whole receive buffer
  WINDIVERT_ERROR_NO_DATA = 232,                 // the side was shut down and nothing is left
  WINDIVERT_ERROR_OPERATION_ABORTED = 995,       // the handle was closed while a receive waited
  WINDIVERT_ERROR_IO_PENDING = 997,              // an overlapped operation goes on in the background
  WINDIVERT_ERROR_SERVICE_DOES_NOT_EXIST = 1060, // no-install given and the driver is not installed
};

// The status an overlapped record reads while its operation is in progress.
enum : uint32_t { WINDIVERT_STATUS_PENDING = 259 };

// ---- the address record -----------------------------------------------------

#pragma pack(push, 1)

struct WINDIVERT_DATA_NETWORK {
  uint32_t IfIdx;    // interface index
  uint32_t SubIfIdx; // sub-interface index
};
static_assert(sizeof(WINDIVERT_DATA_NETWORK) == 8);

// A connection's endpoints. Addresses are four 32-bit words in host byte order,
// least significant word first: an IPv6 address fills all four; an IPv4 address
// is held as ::ffff:a.b.c.d, that is the address in word 0 and 0xFFFF in word 1.
// Ports are in host byte order.
struct WINDIVERT_DATA_TUPLE {
  uint32_t LocalAddr[4];
  uint32_t RemoteAddr[4];
  uint16_t LocalPort;
  uint16_t RemotePort;
  uint8_t Protocol; // IP protocol number (6 TCP, 17 UDP)
};
static_assert(sizeof(WINDIVERT_DATA_TUPLE) == 37);

struct WINDIVERT_DATA_FLOW {
  uint64_t EndpointId;
  uint64_t ParentEndpointId;
  uint32_t ProcessId; // the process that owns the connection
  WINDIVERT_DATA_TUPLE Tuple;
};
static_assert(sizeof(WINDIVERT_DATA_FLOW) == 57);

// Bits of WINDIVERT_ADDRESS::Flags.
enum : uint32_t {
  WINDIVERT_ADDRESS_LAYER_MASK = 0x000000FFu, // bits 0-7: the layer
  WINDIVERT_ADDRESS_EVENT_SHIFT = 8,          // bits 8-15: the event
  WINDIVERT_ADDRESS_EVENT_MASK = 0x0000FF00u,
  WINDIVERT_ADDRESS_SNIFFED = 1u << 16,     // a copy received by a sniffing handle
  WINDIVERT_ADDRESS_OUTBOUND = 1u << 17,    // leaving this computer (flow: the local side opened it)
  WINDIVERT_ADDRESS_LOOPBACK = 1u << 18,    // never left this computer
  WINDIVERT_ADDRESS_IMPOSTOR = 1u << 19,    // sent by a diversion handle, not by the stack
  WINDIVERT_ADDRESS_IPV6 = 1u << 20,        // an IPv6 packet or flow
  WINDIVERT_ADDRESS_IP_CHECKSUM = 1u << 21, // the IPv4 checksum is valid
  WINDIVERT_ADDRESS_TCP_CHECKSUM = 1u << 22,
  WINDIVERT_ADDRESS_UDP_CHECKSUM = 1u << 23,
  // A short copy: only the packet's start, whose IP header gives that start's length as
  // the packet's; the record's PacketLength holds the packet's own.
  WINDIVERT_ADDRESS_SHORT_COPY = 1u << 24,
};

// One packet's or one flow event's address: 80 bytes. Records of the network
// layer are sent back unchanged with their packets.
struct WINDIVERT_ADDRESS {
  int64_t Timestamp;     // when the packet or event arrived (monotonic, 100 ns units)
  uint32_t Flags;        // WINDIVERT_ADDRESS_* bits
  uint32_t PacketLength; // of a short copy, the whole packet's length; 0 otherwise
  union {
    WINDIVERT_DATA_NETWORK Network; // layer NETWORK
    WINDIVERT_DATA_FLOW Flow;       // layer FLOW
    uint8_t Reserved3[64];
  };

  uint8_t Layer() const { return static_cast<uint8_t>(Flags & WINDIVERT_ADDRESS_LAYER_MASK); }
  uint8_t Event() const {
    return static_cast<uint8_t>((Flags & WINDIVERT_ADDRESS_EVENT_MASK) >> WINDIVERT_ADDRESS_EVENT_SHIFT);
  }
  bool Sniffed() const { return (Flags & WINDIVERT_ADDRESS_SNIFFED) != 0; }
  bool Outbound() const { return (Flags & WINDIVERT_ADDRESS_OUTBOUND) != 0; }
  bool Loopback() const { return (Flags & WINDIVERT_ADDRESS_LOOPBACK) != 0; }
  bool Impostor() const { return (Flags & WINDIVERT_ADDRESS_IMPOSTOR) != 0; }
  bool IPv6() const { return (Flags & WINDIVERT_ADDRESS_IPV6) != 0; }
  bool ShortCopy() const { return (Flags & WINDIVERT_ADDRESS_SHORT_COPY) != 0; }
  // The length of the packet whose copy (or the packet itself) is CopyLength bytes.
  uint32_t WholeLength(uint32_t CopyLength) const { return ShortCopy() ? PacketLength : CopyLength; }

  void SetLayer(uint8_t Value) { Flags = (Flags & ~WINDIVERT_ADDRESS_LAYER_MASK) | Value; }
  void SetEvent(uint8_t Value) {
    Flags = (Flags & ~WINDIVERT_ADDRESS_EVENT_MASK) | (uint32_t{Value} << WINDIVERT_ADDRESS_EVENT_SHIFT);
  }
  void SetFlag(uint32_t Bit, bool Value) { Flags = Value ? (Flags | Bit) : (Flags & ~Bit); }
};
static_assert(sizeof(WINDIVERT_ADDRESS) == 80);

// ---- packet headers (all multi-byte fields in network byte order) -----------

struct WINDIVERT_IPHDR {
  uint8_t VersionAndLength; // version in the high nibble, header length in 32-bit words in the low one
  uint8_t TOS;
  uint16_t Length; // the whole packet
  uint16_t Id;
  uint16_t FragOff0; // flags in the top 3 bits, fragment offset in 8-byte units below
  uint8_t TTL;
  uint8_t Protocol;
  uint16_t Checksum;
  uint32_t SrcAddr;
  uint32_t DstAddr;

  uint8_t Version() const { return VersionAndLength >> 4; }
  uint8_t HdrLength() const { return VersionAndLength & 0x0F; }
};
static_assert(sizeof(WINDIVERT_IPHDR) == 20);

struct WINDIVERT_IPV6HDR {
  uint8_t VersionClassFlow[4]; // version (4 bits), traffic class (8), flow label (20)
  uint16_t Length;             // the payload after this fixed header
  uint8_t NextHdr;
  uint8_t HopLimit;
  uint8_t SrcAddr[16];
  uint8_t DstAddr[16];

  uint8_t Version() const { return VersionClassFlow[0] >> 4; }
};
static_assert(sizeof(WINDIVERT_IPV6HDR) == 40);

struct WINDIVERT_ICMPHDR {
  uint8_t Type;
  uint8_t Code;
  uint16_t Checksum;
  uint32_t Body;
};
static_assert(sizeof(WINDIVERT_ICMPHDR) == 8);

struct WINDIVERT_ICMPV6HDR {
  uint8_t Type;
  uint8_t Code;
  uint16_t Checksum;
  uint32_t Body;
};
static_assert(sizeof(WINDIVERT_ICMPV6HDR) == 8);

struct WINDIVERT_TCPHDR {
  uint16_t SrcPort;
  uint16_t DstPort;
  uint32_t SeqNum;
  uint32_t AckNum;
  uint8_t DataOffset; // header length in 32-bit words in the high nibble
  uint8_t Flags;      // FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10, URG 0x20
  uint16_t Window;
  uint16_t Checksum;
  uint16_t UrgPtr;

  uint8_t HdrLength() const { return DataOffset >> 4; }
};
static_assert(sizeof(WINDIVERT_TCPHDR) == 20);

struct WINDIVERT_UDPHDR {
  uint16_t SrcPort;
  uint16_t DstPort;
  uint16_t Length;
  uint16_t Checksum;
};
static_assert(sizeof(WINDIVERT_UDPHDR) == 8);

// ---- overlapped operations ----------------------------------------------------

// The record of an operation that may complete in the background. The caller
// sets Event to a descriptor the library can signal by writing an 8-byte count to
// it (an eventfd used as a manual-reset event: it stays readable until the caller
// clears it). The library clears it, sets Status to WINDIVERT_STATUS_PENDING and,
// when the operation has finished, stores Transferred, then Status (0 or an error
// code), then signals Event. Read Status with LoadStatus from another thread; the
// record keeps its natural alignment, so that Status is read and written atomically.
struct alignas(8) WINDIVERT_OVERLAPPED {
  uint32_t Status;
  uint32_t Reserved;
  uint64_t Transferred; // bytes transferred, valid once Status is no longer pending
  int32_t Event;        // eventfd descriptor, or -1 for none
  uint32_t Reserved2;

  uint32_t LoadStatus() const { return __atomic_load_n(&Status, __ATOMIC_ACQUIRE); }
  void StoreStatus(uint32_t Value) { __atomic_store_n(&Status, Value, __ATOMIC_RELEASE); }
};
static_assert(sizeof(WINDIVERT_OVERLAPPED) == 24);

#pragma pack(pop)

// One packet of a batch that is not laid out back to back: where its bytes are and how many.
struct QVDRIVER_PACKET {
  const uint8_t* Data;
  uint32_t Length;
};

// ---- operations -------------------------------------------------------------

extern "C" {

// Opens a handle on Layer for the packets or events that Filter selects.
// Returns WINDIVERT_INVALID_HANDLE on failure (bad filter text, layer, priority or
// flags: WINDIVERT_ERROR_INVALID_PARAMETER).
QVDRIVER_API WINDIVERT_HANDLE WinDivertOpen(const char* Filter, WINDIVERT_LAYER Layer, int16_t Priority,
                                            uint64_t Flags);

// Receives one packet (network layer) or one event (flow layer, Packet may be
// null and PacketLen 0). Blocks until something arrives or the receive side is
// shut down (then WINDIVERT_ERROR_NO_DATA).
QVDRIVER_API bool WinDivertRecv(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen,
                                WINDIVERT_ADDRESS* Addr);

// Receives a batch: packets back to back in Packet (at most PacketLen bytes), one
// address record per packet in Addr. *AddrLen holds the array's size in bytes on
// entry and the bytes filled on return. Flags must be 0; Overlapped must be null
// in this version.
QVDRIVER_API bool WinDivertRecvEx(WINDIVERT_HANDLE Handle, void* Packet, uint32_t PacketLen, uint32_t* RecvLen,
                                  uint64_t Flags, WINDIVERT_ADDRESS* Addr, uint32_t* AddrLen,
                                  WINDIVERT_OVERLAPPED* Overlapped);

// Sends a batch: packets back to back (PacketLen bytes in all), one address record
// per packet (AddrLen bytes in all). Flags must be 0. With Overlapped the call may
// return false with WINDIVERT_ERROR_IO_PENDING and finish in the background.
//
// Any handle may send what another handle received: the address record finds the
// packet. Every received packet reaches its destination at most once, also when the
// handle that received it has been closed before it is sent: closing a handle lets
// the packets it still holds go on, and sending such a packet's record later sends
// nothing more (only a packet that the library had already taken out of the network
// stack, and that nothing else will deliver, is sent from the caller's copy). So the
// caller may keep held packets across a change of handles and send them through the
// new ones.
QVDRIVER_API bool WinDivertSendEx(WINDIVERT_HANDLE Handle, const void* Packet, uint32_t PacketLen, uint32_t* SendLen,
                                  uint64_t Flags, const WINDIVERT_ADDRESS* Addr, uint32_t AddrLen,
                                  WINDIVERT_OVERLAPPED* Overlapped);

// Receives a batch in place: up to *Count packets (network layer, diverting handles
// only), each left where the library read it; Packets[i] tells where, Addr[i] is its
// record. *Count holds the arrays' size on entry and the packets received on return.
// The packets' bytes stay valid until the next receive on the handle or its close: a
// caller that keeps a packet longer copies it.
QVDRIVER_API bool QVDriverRecvInPlace(WINDIVERT_HANDLE Handle, QVDRIVER_PACKET* Packets, WINDIVERT_ADDRESS* Addr,
                                      uint32_t* Count);

// Sends a batch as WinDivertSendEx does, its Count packets gathered from wherever they
// are (for example in place, as received), one address record each.
QVDRIVER_API bool QVDriverSendGathered(WINDIVERT_HANDLE Handle, const QVDRIVER_PACKET* Packets,
                                       const WINDIVERT_ADDRESS* Addr, uint32_t Count);

// Opens a diverting handle of the network layer, as WinDivertOpen does, whose packets
// come through Queues kernel queues (1 to QVDRIVER_QUEUES_MAX) instead of one, so that
// as many threads can receive side by side, each from a queue of its own
// (QVDriverRecvInPlaceFrom). Every packet of one connection, both ways, comes through
// the same queue, so a connection's packets keep their order when each queue's packets
// are sent back in theirs. The other receives take packets from any queue. Sniffing
// and send-only handles have one queue at most (else WINDIVERT_ERROR_INVALID_PARAMETER).
QVDRIVER_API WINDIVERT_HANDLE QVDriverOpenQueues(const char* Filter, int16_t Priority, uint64_t Flags, uint32_t Queues);

// Receives a batch in place, as QVDriverRecvInPlace does, from queue Queue (0 to the
// handle's queue count - 1) of the handle only. The packets' bytes stay valid until the
// next receive that reads the same queue, or the handle's close.
QVDRIVER_API bool QVDriverRecvInPlaceFrom(WINDIVERT_HANDLE Handle, uint32_t Queue, QVDRIVER_PACKET* Packets,
                                          WINDIVERT_ADDRESS* Addr, uint32_t* Count);

// Lets the packets of Packet's connection (both ways; TCP or UDP) come to a diverting
// handle as short copies (HeadersOnly), or whole again. A short copy holds the packet's
// IP and transport headers only, its record is marked WINDIVERT_ADDRESS_SHORT_COPY and
// gives the whole packet's length; sending the record back (with the copy as received)
// lets the packet the kernel kept go on unchanged. Such a packet cannot be cut or sent
// from the copy, and one held longer than the handle keeps packets is dropped. Packets
// already queued keep the form they were queued in. Fails with
// WINDIVERT_ERROR_NOT_SUPPORTED where the kernel cannot pick packets for short copies
// (every packet then comes whole), and WINDIVERT_ERROR_INVALID_PARAMETER for a packet
// whose connection cannot be told.
QVDRIVER_API bool QVDriverCopyHeadersOnly(WINDIVERT_HANDLE Handle, const void* Packet, uint32_t PacketLen,
                                          bool HeadersOnly);

// Every connection's packets come whole again to this diverting handle.
QVDRIVER_API bool QVDriverCopyAllWhole(WINDIVERT_HANDLE Handle);

// Asks for the owners of the connections of Count packets received on Handle (any
// open handle), one address record each, whose connections no flow event has named yet:
// a connection's first packet, which connection tracking reports only once it has gone
// on, or one of a connection that tracking will never report (it held it before the
// flow handle opened, as an unconnected UDP socket's). Every flow-layer handle of the
// process looks each one's socket up as the kernel finds it for the packet (an
// unconnected UDP socket by its local address and port, a connection not yet accepted
// by its listener) and announces the connection with its process, without waiting for
// tracking; one it already announced is announced again. Returns at once; one whose
// socket is not found is not announced.
QVDRIVER_API bool QVDriverAnnounceFlows(WINDIVERT_HANDLE Handle, const QVDRIVER_PACKET* Packets,
                                        const WINDIVERT_ADDRESS* Addr, uint32_t Count);

// Shuts the receive side, the send side or both down. Receives blocked on the
// handle return; once the queued packets are drained they fail with
// WINDIVERT_ERROR_NO_DATA.
QVDRIVER_API bool WinDivertShutdown(WINDIVERT_HANDLE Handle, WINDIVERT_SHUTDOWN How);

// Releases the handle. Receives still blocked on it return with an error.
QVDRIVER_API bool WinDivertClose(WINDIVERT_HANDLE Handle);

// Parses the packet at Packet (PacketLen bytes left in the buffer). Every output
// may be null. Gives the IPv4 or IPv6 header, the transport protocol (after any
// IPv6 extension headers), the ICMP, TCP or UDP header when one is complete, the
// transport payload and its length, and the position and length of the next
// packet of a batch (null and 0 after the last one). Returns false, with every
// output cleared, when no IP header can be parsed: a header that is cut short or
// whose length fields point outside the buffer. Never reads outside
// [Packet, Packet + PacketLen).
QVDRIVER_API bool WinDivertHelperParsePacket(const void* Packet, uint32_t PacketLen, WINDIVERT_IPHDR** IpHdr,
                                             WINDIVERT_IPV6HDR** Ipv6Hdr, uint8_t* Protocol,
                                             WINDIVERT_ICMPHDR** IcmpHdr, WINDIVERT_ICMPV6HDR** Icmpv6Hdr,
                                             WINDIVERT_TCPHDR** TcpHdr, WINDIVERT_UDPHDR** UdpHdr, void** Data,
                                             uint32_t* DataLen, void** Next, uint32_t* NextLen);

// The error code of the calling thread's last failed operation.
QVDRIVER_API uint32_t QVDriverGetLastError(void);

} // extern "C"
