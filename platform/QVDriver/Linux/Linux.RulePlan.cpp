/*
 * Derives kernel-side diversion rules from a parsed filter tree by splitting its root into
 * top-level And operands. An operand made only of Or-ed tcp and udp tests sets the protocol list.
 * An operand of the form "remoteAddr below one bound or above another" becomes an exempt remote
 * range. Other operands are ignored, so the rules divert a superset of what the filter selects,
 * which user space still checks.
 */
#include "Linux.RulePlan.h"

#include <netinet/in.h>

#include <set>

namespace {

using QVDriver::TFilterCompare;
using QVDriver::TFilterField;
using QVDriver::TFilterNode;

// Flattens nested And nodes into their leaves in left-to-right order; a negative index, meaning no
// root, yields nothing.
void Conjuncts(const std::vector<TFilterNode>& Nodes, int32_t Index, std::vector<int32_t>& Out) {
  if (Index < 0) return;
  if (Nodes[Index].Kind == TFilterNode::And) {
    Conjuncts(Nodes, Nodes[Index].Left, Out);
    Conjuncts(Nodes, Nodes[Index].Right, Out);
  } else {
    Out.push_back(Index);
  }
}

// The protocols a disjunction of "tcp" and "udp" tests admits (empty: anything else).
bool ProtocolsOf(const std::vector<TFilterNode>& Nodes, int32_t Index, std::set<uint8_t>& Protocols) {
  const TFilterNode& node = Nodes[Index];
  if (node.Kind == TFilterNode::Or)
    return ProtocolsOf(Nodes, node.Left, Protocols) && ProtocolsOf(Nodes, node.Right, Protocols);
  // Any node that is neither an Or nor a test, or a test of another field, makes the whole
  // disjunction unusable.
  if (node.Kind != TFilterNode::Test) return false;
  if (node.Field == TFilterField::Tcp)
    Protocols.insert(IPPROTO_TCP);
  else if (node.Field == TFilterField::Udp)
    Protocols.insert(IPPROTO_UDP);
  else
    return false;
  return true;
}

bool Bound(const TFilterNode& Node, TFilterCompare Operator, QVDriver::TAddress128& Value) {
  if (Node.Kind != TFilterNode::Compare || Node.Field != TFilterField::RemoteAddr || Node.Operator != Operator)
    return false;
  Value = Node.Value;
  return true;
}

void ToBytes(const QVDriver::TAddress128& Address, std::array<uint8_t, 16>& Bytes, bool IPv4) {
  Bytes.fill(0);
  if (IPv4) {
    // An IPv4 address lives in the low 32 bits of Low; for example, 0x0A000001 becomes bytes 10,
    // 0, 0, 1, with the rest zero.
    uint32_t value = static_cast<uint32_t>(Address.Low);
    for (int i = 0; i < 4; ++i)
      Bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    return;
  }
  for (int i = 0; i < 8; ++i) {
    Bytes[i] = static_cast<uint8_t>(Address.High >> (56 - 8 * i));
    Bytes[8 + i] = static_cast<uint8_t>(Address.Low >> (56 - 8 * i));
  }
}

// "(remoteAddr < First || remoteAddr > Last)": the range between is never wanted.
bool ExemptRange(const std::vector<TFilterNode>& Nodes, int32_t Index, TAddressRange& Range) {
  const TFilterNode& node = Nodes[Index];
  if (node.Kind != TFilterNode::Or) return false;
  QVDriver::TAddress128 first, last;
  if (!Bound(Nodes[node.Left], TFilterCompare::Less, first) || !Bound(Nodes[node.Right], TFilterCompare::Greater, last))
    return false;
  // Mixed families or an inverted pair do not describe one range, so the operand is left to user
  // space.
  if (first.IsIPv4() != last.IsIPv4() || last < first) return false;
  Range.IPv6 = !first.IsIPv4();
  ToBytes(first, Range.First, first.IsIPv4());
  ToBytes(last, Range.Last, last.IsIPv4());
  return true;
}

} // namespace

void PlanRules(const QVDriver::TDivertFilter& Filter, TDiversionRules& Rules) {
  const auto& nodes = Filter.Nodes();
  std::vector<int32_t> conjuncts;
  Conjuncts(nodes, Filter.Root(), conjuncts);
  for (int32_t index : conjuncts) {
    std::set<uint8_t> protocols;
    TAddressRange range;
    if (ProtocolsOf(nodes, index, protocols)) {
      // The set sorts and de-duplicates, so udp then tcp yields {6, 17}.
      Rules.Protocols.assign(protocols.begin(), protocols.end());
    } else if (ExemptRange(nodes, index, range)) {
      Rules.ExemptRemote.push_back(range);
    }
  }
}
