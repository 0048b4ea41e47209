#include "Linux.Rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "Linux.Command.h"
#include "Linux.Error.h"

namespace {

constexpr std::string_view OwnerPrefix = "qvdriver:";
constexpr std::string_view ChainPrefix = "QVD";

// Rules change through one restore program run at a time within this process.
std::mutex RulesLock;

std::string ChainName(const TDiversionRules& Rules, bool Outbound) {
  static constexpr char Kinds[] = {'Q', 'L', 'C'};
  return std::string(ChainPrefix) + Kinds[Rules.Target] + std::to_string(Rules.Number) + (Outbound ? "O" : "I");
}

// Outbound traffic is taken before connection tracking sees it, so that a packet
// the library re-sends is tracked (and translated) once; inbound traffic after the
// host's own filter, so that only accepted packets are diverted.
const char* TableOf(bool Outbound) { return Outbound ? "raw" : "security"; }
const char* HookOf(bool Outbound) { return Outbound ? "OUTPUT" : "INPUT"; }

std::string AddressText(bool IPv6, const std::array<uint8_t, 16>& Address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(IPv6 ? AF_INET6 : AF_INET, Address.data(), text, sizeof(text));
  return text;
}

std::string Hex(uint32_t Value) {
  std::ostringstream stream;
  stream << "0x" << std::hex << Value;
  return stream.str();
}

// Without a reader bound to the queue, packets go on rather than being dropped. Over
// several queues the kernel spreads connections by their address pair, alike both ways,
// so each connection stays on one queue and keeps its order.
std::string QueueTarget(uint16_t First, uint16_t Count) {
  const std::string first = std::to_string(First);
  if (Count > 1)
    return "NFQUEUE --queue-balance " + first + ":" + std::to_string(First + Count - 1) + " --queue-bypass";
  return "NFQUEUE --queue-num " + first + " --queue-bypass";
}

std::string TargetText(const TDiversionRules& Rules, bool Outbound) {
  std::string number = std::to_string(Rules.Number);
  switch (Rules.Target) {
  case TDiversionRules::dtQueue:
    return QueueTarget(Rules.Number, Rules.QueueCount);
  case TDiversionRules::dtLog:
    if (!Outbound && Rules.InboundCopySize > 0)
      return "NFLOG --nflog-group " + number + " --nflog-size " + std::to_string(Rules.InboundCopySize);
    return "NFLOG --nflog-group " + number;
  case TDiversionRules::dtConntrack:
    break;
  }
  return "RETURN";
}

std::string JumpRule(const std::string& Chain, bool Outbound, const std::string& Owner) {
  return std::string(HookOf(Outbound)) + " -m comment --comment " + Owner + " -j " + Chain;
}

bool Diverts(const TDiversionRules& Rules, bool Outbound) {
  if (Rules.Target == TDiversionRules::dtConntrack) return !Outbound;
  return Outbound ? Rules.Outbound : Rules.Inbound;
}

std::string ChainBody(const TDiversionRules& Rules, bool IPv6, bool Outbound, const std::string& Chain) {
  std::string body;
  std::string add = "-A " + Chain + " ";
  if (Rules.Target == TDiversionRules::dtConntrack) {
    // A rule that reads connection states switches tracking (and its events) on.
    return add + "-m conntrack --ctstate INVALID -j RETURN\n";
  }
  body += add + (Outbound ? "-o lo" : "-i lo") + " -j RETURN\n";
  body += add + "-m mark --mark " + Hex(ImpostorMark) + "/" + Hex(ImpostorMask) + " -j RETURN\n";
  for (const TAddressRange& range : Rules.ExemptRemote) {
    if (range.IPv6 != IPv6) continue;
    body += add + "-m iprange " + (Outbound ? "--dst-range " : "--src-range ") + AddressText(IPv6, range.First) + "-" +
            AddressText(IPv6, range.Last) + " -j RETURN\n";
  }
  if (Rules.Target == TDiversionRules::dtQueue && Outbound && !Rules.SocketNotesProgram.empty())
    body += add + "-m bpf --object-pinned " + Rules.SocketNotesProgram + " -j RETURN\n";
  // The program picks only TCP and UDP packets of connections that the handle's owner
  // allowed, which the rules below divert as well.
  if (Rules.Target == TDiversionRules::dtQueue && !Rules.HeadersOnlyProgram.empty())
    body += add + "-m bpf --object-pinned " + Rules.HeadersOnlyProgram + " -j " +
            QueueTarget(Rules.HeadersOnlyQueue, Rules.QueueCount) + "\n";
  if (Rules.Protocols.empty()) {
    body += add + "-j " + TargetText(Rules, Outbound) + "\n";
  } else {
    for (uint8_t protocol : Rules.Protocols)
      body += add + "-p " + std::to_string(protocol) + " -j " + TargetText(Rules, Outbound) + "\n";
  }
  return body;
}

std::string RestoreProgram(bool IPv6) {
  std::string name = IPv6 ? "ip6tables" : "iptables";
  std::string program = FindProgram(name + "-nft-restore");
  if (program.empty()) program = FindProgram(name + "-restore");
  if (program.empty()) throw EDriverError(ENOENT, "iptables is not installed (" + name + "-nft-restore was not found)");
  return program;
}

std::string SaveProgram(bool IPv6) {
  std::string name = IPv6 ? "ip6tables" : "iptables";
  std::string program = FindProgram(name + "-nft-save");
  return program.empty() ? FindProgram(name + "-save") : program;
}

// Runs a restore script that adds to the existing rules. Failures become clear errors.
void Restore(bool IPv6, const std::string& Script) {
  TCommandResult result = RunCommand({RestoreProgram(IPv6), "--noflush", "--wait"}, Script);
  if (result.ExitCode == 0) return;
  const std::string& errors = result.Errors;
  std::string family = IPv6 ? "ip6tables" : "iptables";
  if (geteuid() != 0 || errors.find("ermission denied") != std::string::npos ||
      errors.find("not permitted") != std::string::npos)
    throw EDriverError(EPERM,
                       "Diverting packets needs root or the CAP_NET_ADMIN capability (" + family + ": " + errors + ")");
  if (errors.find("NFQUEUE") != std::string::npos || errors.find("NFLOG") != std::string::npos ||
      errors.find("No chain/target/match") != std::string::npos || errors.find("not supported") != std::string::npos)
    throw EDriverError(EPROTONOSUPPORT, "The kernel lacks packet queueing or logging support (NFQUEUE, NFLOG, "
                                        "conntrack): " +
                                            family + ": " + errors);
  throw EDriverError(EIO, family + " could not change the rules: " + errors);
}

// The start time of a process in clock ticks since boot ("" when it does not run).
std::string StartTimeOf(pid_t Pid) {
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields after the name start with the state (field 3); the start time is field 22.
  for (int index = 3; index <= 22 && fields >> field; ++index)
    if (index == 22) return field;
  return {};
}

bool OwnerAlive(const std::string& Owner) {
  // Owner: qvdriver:<pid>:<start time>
  size_t second = Owner.find(':', OwnerPrefix.size());
  if (second == std::string::npos) return false;
  pid_t pid = static_cast<pid_t>(std::atol(Owner.substr(OwnerPrefix.size(), second).c_str()));
  if (pid <= 0) return false;
  return StartTimeOf(pid) == Owner.substr(second + 1);
}

int RemoveStaleOf(bool IPv6) {
  std::string save = SaveProgram(IPv6);
  if (save.empty()) return 0;
  TCommandResult result = RunCommand({save});
  if (result.ExitCode != 0) return 0;
  std::istringstream lines(result.Output);
  std::string line, table, script, current;
  int removed = 0;
  auto flushTable = [&] {
    if (!current.empty()) script += "*" + table + "\n" + current + "COMMIT\n";
    current.clear();
  };
  while (std::getline(lines, line)) {
    if (line.starts_with("*")) {
      flushTable();
      table = line.substr(1);
      continue;
    }
    if (!line.starts_with("-A ")) continue;
    size_t tag = line.find(OwnerPrefix);
    size_t jump = line.rfind(" -j " + std::string(ChainPrefix));
    if (tag == std::string::npos || jump == std::string::npos) continue;
    size_t tagEnd = line.find_first_of(" \"", tag);
    std::string owner = line.substr(tag, tagEnd - tag);
    if (OwnerAlive(owner)) continue;
    std::string chain = line.substr(jump + 4);
    current += "-D " + line.substr(3) + "\n-F " + chain + "\n-X " + chain + "\n";
    ++removed;
  }
  flushTable();
  if (!script.empty()) {
    try {
      Restore(IPv6, script);
    } catch (const EDriverError&) {
      return 0; // another process cleaned up at the same moment
    }
  }
  return removed;
}

} // namespace

std::string TRuleInstaller::OwnTag() {
  return std::string(OwnerPrefix) + std::to_string(getpid()) + ":" + StartTimeOf(getpid());
}

std::string TRuleInstaller::InstallScript(const TDiversionRules& Rules, bool IPv6, const std::string& Owner) {
  std::string script;
  for (bool outbound : {true, false}) {
    if (!Diverts(Rules, outbound)) continue;
    std::string chain = ChainName(Rules, outbound);
    script += std::string("*") + TableOf(outbound) + "\n:" + chain + " - [0:0]\n";
    script += ChainBody(Rules, IPv6, outbound, chain);
    // A diverting handle's rules go in front, a copying one's behind: a packet held and
    // sent back goes on past the rest of its table, so that while a copying and a
    // diverting handle stand side by side (a caller that replaces one by the other) each
    // packet is either held or copied, never both nor neither.
    script += (Rules.Target == TDiversionRules::dtQueue ? "-I " : "-A ") + JumpRule(chain, outbound, Owner) + "\n";
    script += "COMMIT\n";
  }
  return script;
}

std::string TRuleInstaller::RemoveScript(const TDiversionRules& Rules, bool /*IPv6*/, const std::string& Owner) {
  std::string script;
  for (bool outbound : {true, false}) {
    if (!Diverts(Rules, outbound)) continue;
    std::string chain = ChainName(Rules, outbound);
    script += std::string("*") + TableOf(outbound) + "\n";
    script += "-D " + JumpRule(chain, outbound, Owner) + "\n-F " + chain + "\n-X " + chain + "\nCOMMIT\n";
  }
  return script;
}

int TRuleInstaller::RemoveStaleRules() {
  std::lock_guard guard(RulesLock);
  return RemoveStaleOf(false) + RemoveStaleOf(true);
}

TRuleInstaller::TRuleInstaller(const TDiversionRules& Rules) : FRules(Rules), FOwner(OwnTag()) {
  std::lock_guard guard(RulesLock);
  if (FRules.IPv4) {
    Restore(false, InstallScript(FRules, false, FOwner));
    FInstalled4 = true;
  }
  if (FRules.IPv6) {
    try {
      Restore(true, InstallScript(FRules, true, FOwner));
      FInstalled6 = true;
    } catch (...) {
      Restore(false, RemoveScript(FRules, false, FOwner));
      throw;
    }
  }
}

TRuleInstaller::~TRuleInstaller() {
  std::lock_guard guard(RulesLock);
  for (bool ipv6 : {false, true}) {
    if (!(ipv6 ? FInstalled6 : FInstalled4)) continue;
    try {
      Restore(ipv6, RemoveScript(FRules, ipv6, FOwner));
    } catch (const EDriverError&) {
      // Left for the stale-rule clean-up of the next open.
    }
  }
}
