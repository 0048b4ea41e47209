/*
 * Loads an embedded eBPF object, pins its programs in a bpf file system mounted only as a
 * descriptor, and keeps the descriptor of its "headers_only" map, whose keys HeaderCopyKeyOf
 * builds from packet headers. Allow and Revoke add or remove both directions of a packet's
 * connection, and RevokeAll empties the map. RevokeEverywhere removes a finished connection from
 * every live instance through a mutex-guarded registry. A failure in the constructor sets
 * FUnavailable and returns before FMap is set, so that instance's map calls return false or do
 * nothing.
 */
#include "Linux.HeaderCopies.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "Linux.Error.h"

// The object's bytes, handed to libbpf as they are.
extern const uint8_t HeadersOnlyProgram[];
extern const size_t HeadersOnlyProgram_SIZE;

namespace {

// The instances that hand out short copies, for RevokeEverywhere.
std::mutex InstancesLock;
// Holds only fully set-up instances: the constructor adds itself after its last failing step, and
// the destructor's erase does nothing for an instance never added.
std::vector<THeaderCopies*> Instances;

constexpr const char* ProgramName = "copy_headers_only";
constexpr const char* SocketNotesName = "note_packet_socket";

// memcpy avoids an unaligned read; the port stays in network byte order, as the key stores it.
uint16_t PortAt(const uint8_t* Packet, uint32_t Offset) {
  uint16_t port;
  std::memcpy(&port, Packet + Offset, sizeof(port));
  return port;
}

} // namespace

std::optional<THeaderCopyKey> HeaderCopyKeyOf(const uint8_t* Packet, uint32_t Length, bool Reversed) {
  THeaderCopyKey key;
  uint32_t transport;
  if (Length >= 20 && (Packet[0] >> 4) == 4) {
    // Byte 6's low bits hold the more-fragments flag and the top of the fragment offset, and byte
    // 7 the rest, so the first fragment and every later one both give none.
    const bool fragment = (Packet[6] & 0x3f) != 0 || Packet[7] != 0;
    if (fragment) return std::nullopt;
    key.IPVersion = 4;
    key.Protocol = Packet[9];
    std::memcpy(key.Source.data(), Packet + 12, 4);
    std::memcpy(key.Destination.data(), Packet + 16, 4);
    // The header length is in 32-bit words: 5 gives 20 bytes.
    transport = static_cast<uint32_t>(Packet[0] & 0x0f) * 4;
  } else if (Length >= 40 && (Packet[0] >> 4) == 6) {
    key.IPVersion = 6;
    key.Protocol = Packet[6];
    std::memcpy(key.Source.data(), Packet + 8, 16);
    std::memcpy(key.Destination.data(), Packet + 24, 16);
    // Only the fixed header is skipped; with an extension header, byte 6 names it rather than TCP
    // or UDP, so the check below rejects the packet.
    transport = 40;
  } else {
    return std::nullopt;
  }
  // transport < 20 rejects a header length below 5 words; the +4 makes sure both ports lie within
  // Length, so IPv4 with a 20-byte header and Length 23 gives none.
  if ((key.Protocol != IPPROTO_TCP && key.Protocol != IPPROTO_UDP) || transport < 20 || transport + 4 > Length)
    return std::nullopt;
  key.SourcePort = PortAt(Packet, transport);
  key.DestinationPort = PortAt(Packet, transport + 2);
  // The reversed key is the one a packet of the other direction produces.
  if (Reversed) {
    std::swap(key.Source, key.Destination);
    std::swap(key.SourcePort, key.DestinationPort);
  }
  return key;
}

THeaderCopies::THeaderCopies() {
  // Null turns libbpf's log output off.
  libbpf_set_print(nullptr);
  FObject.reset(bpf_object__open_mem(HeadersOnlyProgram, HeadersOnlyProgram_SIZE, nullptr));
  // errno from the failed open or load gives the reason.
  if (!FObject || bpf_object__load(FObject.get()) != 0) {
    FUnavailable = std::string("the kernel refused the eBPF program that picks short copies: ") + std::strerror(errno);
    return;
  }
  const int program = bpf_program__fd(bpf_object__find_program_by_name(FObject.get(), ProgramName));
  // fsopen, fsconfig CREATE and fsmount make a mount attached to no path; only the descriptor
  // reaches it.
  const TDescriptor context(fsopen("bpf", FSOPEN_CLOEXEC));
  if (context.Get() >= 0 && fsconfig(context.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
    FMount = TDescriptor(fsmount(context.Get(), FSMOUNT_CLOEXEC, 0));
  // Read once for whichever step failed; used only when no mount resulted.
  const int mountError = errno;
  if (FMount.Get() < 0) {
    FUnavailable = std::string("cannot make a private eBPF file system: ") + std::strerror(mountError);
    return;
  }
  // The rule-changing programs run as children: they reach the mount through this process.
  const std::string folder = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(FMount.Get()) + "/";
  const std::string path = folder + ProgramName;
  if (bpf_obj_pin(program, path.c_str()) != 0) {
    FUnavailable = "cannot pin the eBPF program that picks short copies: " + std::string(std::strerror(errno));
    return;
  }
  FProgramPath = path;
  // Set only after pinning worked; every map operation checks it for -1.
  FMap = bpf_map__fd(bpf_object__find_map_by_name(FObject.get(), "headers_only"));
  // Without the notes, sockets closed right after sending are only not found.
  const int notes = bpf_program__fd(bpf_object__find_program_by_name(FObject.get(), SocketNotesName));
  // The notes are optional: on failure FSocketNotes stays -1 and the rest of the instance still
  // works.
  if (notes >= 0 && bpf_obj_pin(notes, (folder + SocketNotesName).c_str()) == 0) {
    FSocketNotesPath = folder + SocketNotesName;
    FSocketNotes = bpf_map__fd(bpf_object__find_map_by_name(FObject.get(), "packet_sockets"));
  }
  std::lock_guard guard(InstancesLock);
  Instances.push_back(this);
}

THeaderCopies::~THeaderCopies() {
  std::lock_guard guard(InstancesLock);
  std::erase(Instances, this);
}

// The connection's ports are in host order and go through htons; the addresses are copied as
// given.
void THeaderCopies::RevokeEverywhere(const TFlowTuple& Connection) {
  // Both orientations, as a packet of either way carries them.
  THeaderCopyKey outbound;
  outbound.IPVersion = Connection.Family == AF_INET6 ? 6 : 4;
  outbound.Protocol = Connection.Protocol;
  outbound.Source = Connection.Local;
  outbound.Destination = Connection.Remote;
  outbound.SourcePort = htons(Connection.LocalPort);
  outbound.DestinationPort = htons(Connection.RemotePort);
  THeaderCopyKey inbound = outbound;
  std::swap(inbound.Source, inbound.Destination);
  std::swap(inbound.SourcePort, inbound.DestinationPort);
  std::lock_guard guard(InstancesLock);
  for (const THeaderCopies* instance : Instances) {
    if (instance->FMap < 0) continue;
    // Deleting a key that is absent fails, and the result is ignored.
    bpf_map_delete_elem(instance->FMap, &outbound);
    bpf_map_delete_elem(instance->FMap, &inbound);
  }
}

std::optional<uint64_t> THeaderCopies::SocketOf(const uint8_t* Packet, uint32_t Length) const {
  const std::optional<THeaderCopyKey> key = HeaderCopyKeyOf(Packet, Length, false);
  uint64_t cookie = 0;
  // A noted cookie of 0 counts as no note.
  if (!key || FSocketNotes < 0 || bpf_map_lookup_elem(FSocketNotes, &*key, &cookie) != 0 || cookie == 0)
    return std::nullopt;
  return cookie;
}

bool THeaderCopies::Allow(const uint8_t* Packet, uint32_t Length) {
  const std::optional<THeaderCopyKey> forward = HeaderCopyKeyOf(Packet, Length, false);
  const std::optional<THeaderCopyKey> back = HeaderCopyKeyOf(Packet, Length, true);
  if (!forward || !back || FMap < 0) return false;
  const uint8_t present = 1;
  if (bpf_map_update_elem(FMap, &*forward, &present, BPF_ANY) != 0 ||
      bpf_map_update_elem(FMap, &*back, &present, BPF_ANY) != 0) {
    const int error = errno;
    // errno is saved first because the delete may change it; removing the forward key means a
    // failed second insert leaves no single direction behind.
    bpf_map_delete_elem(FMap, &*forward);
    throw EDriverError(error, "Cannot let more connections come as short copies");
  }
  return true;
}

bool THeaderCopies::Revoke(const uint8_t* Packet, uint32_t Length) {
  // Both keys come from the same headers, so either both can be formed or neither, and a false
  // return comes before any delete.
  for (bool reversed : {false, true}) {
    std::optional<THeaderCopyKey> key = HeaderCopyKeyOf(Packet, Length, reversed);
    if (!key || FMap < 0) return false;
    bpf_map_delete_elem(FMap, &*key);
  }
  return true;
}

void THeaderCopies::RevokeAll() {
  if (FMap < 0) return;
  // Keys are read first: deleting while walking could skip some.
  std::vector<THeaderCopyKey> keys;
  THeaderCopyKey key;
  const THeaderCopyKey* previous = nullptr;
  // A null previous key asks for the first one; previous is re-pointed after each push_back
  // because growth can move the vector's elements.
  while (bpf_map_get_next_key(FMap, previous, &key) == 0) {
    keys.push_back(key);
    previous = &keys.back();
  }
  for (const THeaderCopyKey& each : keys)
    bpf_map_delete_elem(FMap, &each);
}
