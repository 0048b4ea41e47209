#pragma once

// The filter language of the library, in the subset that the service writes:
//
//   expression := or
//   or         := and { "||" and }
//   and        := unary { "&&" unary }
//   unary      := "!" unary | "(" expression ")" | test
//   test       := "loopback" | "impostor" | "tcp" | "udp"
//               | "remoteAddr" ( "<" | "<=" | ">" | ">=" | "==" | "!=" ) address
//   address    := dotted-decimal IPv4 or IPv6 text
//
// for example "!impostor && !loopback && (tcp || udp) && (remoteAddr < 10.0.0.0 ||
// remoteAddr > 10.255.255.255)". Field names are case-sensitive. Anything else is
// rejected with EFilterError, which names what was wrong and where. Addresses
// compare as 128-bit numbers (see QVDriver.Address.h).
//
// A parsed filter is a tree of nodes in one vector (the root last); a build of the
// library that turns filters into rules of its own can walk it. Evaluation
// allocates nothing.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "QVDriver.Address.h"
#include "QVDriver.h"

namespace QVDriver {

class EFilterError : public std::runtime_error {
public:
  EFilterError(const std::string& Message, size_t Position);
  // The offset in the filter text where the error was found.
  size_t Position() const { return FPosition; }

private:
  size_t FPosition;
};

enum class TFilterField : uint8_t { Loopback, Impostor, Tcp, Udp, RemoteAddr };
enum class TFilterCompare : uint8_t { Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual };

struct TFilterNode {
  enum TKind : uint8_t { Test, Compare, Not, And, Or };
  TKind Kind = Test;
  TFilterField Field = TFilterField::Loopback;     // Test and Compare
  TFilterCompare Operator = TFilterCompare::Equal; // Compare
  TAddress128 Value;                               // Compare
  int32_t Left = -1;                               // Not (its operand), And, Or
  int32_t Right = -1;                              // And, Or
};

// What a filter can ask about one packet or one flow event.
struct TFilterFacts {
  bool Loopback = false;
  bool Impostor = false;
  uint8_t Protocol = 0; // the transport protocol: 6 TCP, 17 UDP
  TAddress128 RemoteAddr;
};

// Facts of a network-layer packet: the remote address is the destination of an
// outbound packet and the source of an inbound one. False when the packet has no
// IP header.
bool FactsOfPacket(const uint8_t* Packet, uint32_t Length, const WINDIVERT_ADDRESS& Addr, TFilterFacts& Facts);
// Facts of a flow-layer event.
TFilterFacts FactsOfFlow(const WINDIVERT_ADDRESS& Addr);

class TDivertFilter {
public:
  // The longest filter text and the deepest nesting accepted.
  static constexpr size_t MaxLength = 64 * 1024;
  static constexpr int MaxDepth = 64;

  // Parses Text; raises EFilterError for anything outside the language above.
  static TDivertFilter Parse(std::string_view Text);

  bool Evaluate(const TFilterFacts& Facts) const { return Evaluate(FRoot, Facts); }

  const std::vector<TFilterNode>& Nodes() const { return FNodes; }
  int32_t Root() const { return FRoot; }

private:
  friend class TFilterParser;
  bool Evaluate(int32_t Index, const TFilterFacts& Facts) const;

  std::vector<TFilterNode> FNodes;
  int32_t FRoot = -1;
};

} // namespace QVDriver
