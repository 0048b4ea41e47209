#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Linux.BpfHandles.h"
#include "Linux.SocketDiag.h"

// A connection as the eBPF program of THeaderCopies looks it up: one direction's
// addresses and ports as a packet carries them (network byte order).
struct THeaderCopyKey {
  std::array<uint8_t, 16> Source{}; // IPv4: the first 4 bytes, the rest 0
  std::array<uint8_t, 16> Destination{};
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  uint8_t Protocol = 0;
  uint8_t IPVersion = 0;
  uint8_t Padding[2] = {};
};
static_assert(sizeof(THeaderCopyKey) == 40);

// The key of the connection of a TCP or UDP packet, for its own direction or (Reversed)
// for the other one; none for anything else, fragments and IPv6 packets with extension
// headers, which the program never lets come short either.
std::optional<THeaderCopyKey> HeaderCopyKeyOf(const uint8_t* Packet, uint32_t Length, bool Reversed);

// Which connections' packets the kernel queues as their headers only (a short copy)
// instead of whole. An eBPF program, which the packet filter's rules run on each
// diverted packet, looks the packet's addresses and ports up in a map that Allow and
// Revoke change. The program is pinned in a private eBPF file system that no path of
// the host reaches, only this process's descriptor of it, so that the rules can name
// it while they are installed; the installed rules hold the program themselves.
class THeaderCopies {
public:
  THeaderCopies();
  ~THeaderCopies();
  THeaderCopies(const THeaderCopies&) = delete;
  THeaderCopies& operator=(const THeaderCopies&) = delete;

  // Why packets cannot come short ("" when they can).
  const std::string& Unavailable() const { return FUnavailable; }
  // The path by which the rules' bpf match names the program.
  const std::string& ProgramPath() const { return FProgramPath; }
  // The path of the program that notes the socket of each outbound packet it sees (a
  // match that never matches), for SocketOf.
  const std::string& SocketNotesPath() const { return FSocketNotesPath; }
  // The cookie of the socket that sent the outbound packet Packet, as noted; none when
  // no packet of its connection was seen with its socket.
  std::optional<uint64_t> SocketOf(const uint8_t* Packet, uint32_t Length) const;

  // The packets of Packet's connection, both ways, come short from now on (Allow) or
  // whole again (Revoke). False when Packet is nothing the program can tell; raises
  // EDriverError when the map holds as many connections as it can (65536).
  bool Allow(const uint8_t* Packet, uint32_t Length);
  bool Revoke(const uint8_t* Packet, uint32_t Length);
  // Every connection's packets come whole again.
  void RevokeAll();
  // The connection ended: its packets come whole again on every handle of the process,
  // so that a new connection on its addresses and ports comes whole from its first
  // packet (which then waits for its owner, as a short copy cannot).
  static void RevokeEverywhere(const TFlowTuple& Connection);

private:
  TBpfObject FObject;
  TDescriptor FMount;
  int FMap = -1;         // owned by FObject
  int FSocketNotes = -1; // owned by FObject
  std::string FProgramPath;
  std::string FSocketNotesPath;
  std::string FUnavailable;
};
