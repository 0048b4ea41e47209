#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A range of remote addresses (inclusive) that is never diverted, of one family.
struct TAddressRange {
  bool IPv6 = false;
  std::array<uint8_t, 16> First{}; // network byte order; IPv4 uses the first 4 bytes
  std::array<uint8_t, 16> Last{};
};

// What one handle diverts, in terms the kernel's rules can express. Whatever the
// filter says beyond this is checked on each packet in user space.
struct TDiversionRules {
  enum TTarget { dtQueue, dtLog, dtConntrack };
  TTarget Target = dtQueue;
  uint16_t Number = 0; // queue number or log group
  // Queues (dtQueue) from Number on that connections are spread over, each keeping
  // both ways of a connection: the kernel picks one by a hash of the two addresses.
  uint16_t QueueCount = 1;
  bool Outbound = true;
  bool Inbound = true;
  bool IPv4 = true;
  bool IPv6 = true;
  std::vector<uint8_t> Protocols; // empty: every protocol
  std::vector<TAddressRange> ExemptRemote;
  // Copies (dtLog) of inbound packets: how many bytes of each the kernel copies, when
  // fewer than its log group copies (0: as many).
  uint32_t InboundCopySize = 0;
  // Held packets (dtQueue): those that the pinned eBPF program at HeadersOnlyProgram
  // picks go to the QueueCount queues from HeadersOnlyQueue on (which copy their headers
  // only) instead of those from Number ("": none do).
  std::string HeadersOnlyProgram;
  uint16_t HeadersOnlyQueue = 0;
  // Held outbound packets (dtQueue): the pinned eBPF program at SocketNotesProgram sees
  // each first, to note its socket; it matches none ("": none sees them).
  std::string SocketNotesProgram;
};

// The mark that the library's own re-sent packets carry; rules never divert them.
constexpr uint32_t ImpostorMark = 0x51560000;
constexpr uint32_t ImpostorMask = 0xffff0000;

// The rules of one handle in chains of its own (iptables over nftables), installed
// at construction and removed at destruction. Loopback traffic is never diverted.
// Rules left behind by a process that died are removed before new ones go in.
class TRuleInstaller {
public:
  explicit TRuleInstaller(const TDiversionRules& Rules);
  ~TRuleInstaller();
  TRuleInstaller(const TRuleInstaller&) = delete;
  TRuleInstaller& operator=(const TRuleInstaller&) = delete;

  // The restore scripts (one per family) that install and remove the rules; public
  // so that their form can be checked without root.
  static std::string InstallScript(const TDiversionRules& Rules, bool IPv6, const std::string& Owner);
  static std::string RemoveScript(const TDiversionRules& Rules, bool IPv6, const std::string& Owner);
  // The owner tag of this process ("qvdriver:<pid>:<start time>").
  static std::string OwnTag();
  // Removes every rule whose owning process no longer runs. Returns how many chains went.
  static int RemoveStaleRules();

private:
  TDiversionRules FRules;
  std::string FOwner;
  bool FInstalled4 = false;
  bool FInstalled6 = false;
};
