/*
 * Turns filter text into a tree of nodes kept in one array and evaluates that tree against facts
 * drawn from a packet or a flow record. TTokenizer splits the text into tokens, and TFilterParser
 * reads them by precedence: '!' and parentheses bind tightest, then &&, then ||. Each node is
 * appended after its children, so a child's index is always below its parent's, and Evaluate
 * starts from the root index. FactsOfPacket and FactsOfFlow reduce their input to the loopback,
 * impostor, protocol and remote-address facts that the tree tests.
 */
#include "QVDriver.Filter.h"

#include <arpa/inet.h>

#include "QVDriver.Packet.h"

namespace QVDriver {

EFilterError::EFilterError(const std::string& Message, size_t Position)
    : std::runtime_error(Message + " at position " + std::to_string(Position)), FPosition(Position) {}

namespace {

struct TFieldName {
  std::string_view Name;
  TFilterField Field;
};
// Names match by exact, case-sensitive text; only remoteAddr takes a comparison, and the others
// are tested alone.
constexpr TFieldName FieldNames[] = {
    {"loopback", TFilterField::Loopback}, {"impostor", TFilterField::Impostor},     {"tcp", TFilterField::Tcp},
    {"udp", TFilterField::Udp},           {"remoteAddr", TFilterField::RemoteAddr},
};

struct TToken {
  enum TKind { End, LeftParen, RightParen, Not, And, Or, Compare, Word };
  TKind Kind = End;
  std::string_view Text;
  size_t Position = 0;
  TFilterCompare Operator = TFilterCompare::Equal;
};

bool IsWordChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' || C == '.' || C == ':';
}

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

class TTokenizer {
public:
  explicit TTokenizer(std::string_view Text) : FText(Text) {}

  TToken Next() {
    while (FPosition < FText.size() && IsBlank(FText[FPosition]))
      ++FPosition;
    TToken Token;
    Token.Position = FPosition;
    // At the end of the text the token stays End, and every later call returns End again at the
    // same position.
    if (FPosition >= FText.size()) return Token;
    const char C = FText[FPosition];
    // '\0' stands for no following character, so a lone '=' or '&' at the very end falls through
    // to the error.
    const char Following = FPosition + 1 < FText.size() ? FText[FPosition + 1] : '\0';
    auto Take = [&](TToken::TKind Kind, size_t Length) {
      Token.Kind = Kind;
      Token.Text = FText.substr(FPosition, Length);
      FPosition += Length;
      return Token;
    };
    auto TakeCompare = [&](TFilterCompare Operator, size_t Length) {
      Token.Operator = Operator;
      return Take(TToken::Compare, Length);
    };
    switch (C) {
    case '(':
      return Take(TToken::LeftParen, 1);
    case ')':
      return Take(TToken::RightParen, 1);
    case '!':
      // "!=" is matched before '!', so it is never read as a negation followed by '='.
      return Following == '=' ? TakeCompare(TFilterCompare::NotEqual, 2) : Take(TToken::Not, 1);
    case '<':
      return Following == '=' ? TakeCompare(TFilterCompare::LessEqual, 2) : TakeCompare(TFilterCompare::Less, 1);
    case '>':
      return Following == '=' ? TakeCompare(TFilterCompare::GreaterEqual, 2) : TakeCompare(TFilterCompare::Greater, 1);
    // A single '=', '&' or '|' is no operator here; the break leads to the unexpected-character
    // error.
    case '=':
      if (Following == '=') return TakeCompare(TFilterCompare::Equal, 2);
      break;
    case '&':
      if (Following == '&') return Take(TToken::And, 2);
      break;
    case '|':
      if (Following == '|') return Take(TToken::Or, 2);
      break;
    default:
      if (IsWordChar(C)) {
        size_t Length = 0;
        while (FPosition + Length < FText.size() && IsWordChar(FText[FPosition + Length]))
          ++Length;
        return Take(TToken::Word, Length);
      }
    }
    throw EFilterError("Unexpected character '" + std::string(1, C) + "'", FPosition);
  }

private:
  std::string_view FText;
  size_t FPosition = 0;
};

} // namespace

class TFilterParser {
public:
  // Reading the first token at once keeps FToken holding the current, not yet consumed token in
  // every parse method.
  explicit TFilterParser(std::string_view Text) : FTokens(Text) { Advance(); }

  TDivertFilter Run() {
    if (FToken.Kind == TToken::End) throw EFilterError("Filter is empty", 0);
    FFilter.FRoot = ParseOr(0);
    // Leftover tokens are an error; for example, "tcp udp" fails at "udp".
    if (FToken.Kind != TToken::End) Unexpected();
    return std::move(FFilter);
  }

private:
  void Advance() { FToken = FTokens.Next(); }

  [[noreturn]] void Unexpected() const {
    if (FToken.Kind == TToken::End) throw EFilterError("Unexpected end of filter", FToken.Position);
    throw EFilterError("Unexpected \"" + std::string(FToken.Text) + "\"", FToken.Position);
  }

  int32_t Add(const TFilterNode& Node) {
    FFilter.FNodes.push_back(Node);
    return static_cast<int32_t>(FFilter.FNodes.size() - 1);
  }

  int32_t Join(TFilterNode::TKind Kind, int32_t Left, int32_t Right) {
    TFilterNode Node;
    Node.Kind = Kind;
    Node.Left = Left;
    Node.Right = Right;
    return Add(Node);
  }

  // Left-associative: a || b || c becomes Or(Or(a, b), c), and each operand is a whole && chain,
  // so && binds tighter.
  int32_t ParseOr(int Depth) {
    int32_t Left = ParseAnd(Depth);
    while (FToken.Kind == TToken::Or) {
      Advance();
      Left = Join(TFilterNode::Or, Left, ParseAnd(Depth));
    }
    return Left;
  }

  int32_t ParseAnd(int Depth) {
    int32_t Left = ParseUnary(Depth);
    while (FToken.Kind == TToken::And) {
      Advance();
      Left = Join(TFilterNode::And, Left, ParseUnary(Depth));
    }
    return Left;
  }

  int32_t ParseUnary(int Depth) {
    // Depth grows by one for each '!' or '(', so nesting beyond MaxDepth is rejected before the
    // recursion goes deeper; && and || chains loop without raising it.
    if (Depth >= TDivertFilter::MaxDepth) throw EFilterError("Filter is nested too deeply", FToken.Position);
    switch (FToken.Kind) {
    case TToken::Not:
      Advance();
      // A Not node keeps its operand in Left and -1 in Right, which Evaluate never reads for Not.
      return Join(TFilterNode::Not, ParseUnary(Depth + 1), -1);
    case TToken::LeftParen: {
      Advance();
      const int32_t Inner = ParseOr(Depth + 1);
      if (FToken.Kind != TToken::RightParen) {
        if (FToken.Kind == TToken::End) throw EFilterError("Missing \")\"", FToken.Position);
        Unexpected();
      }
      Advance();
      return Inner;
    }
    case TToken::Word:
      return ParseTest();
    default:
      // Unexpected always throws, so no value needs to be returned here.
      Unexpected();
    }
  }

  int32_t ParseTest() {
    const TToken Name = FToken;
    const TFieldName* Known = nullptr;
    for (const TFieldName& Candidate : FieldNames)
      if (Candidate.Name == Name.Text) Known = &Candidate;
    if (Known == nullptr) throw EFilterError("Unknown field \"" + std::string(Name.Text) + "\"", Name.Position);
    Advance();

    TFilterNode Node;
    Node.Field = Known->Field;
    // Boolean fields reject a following comparison; for example, "tcp == 1" fails at "==".
    if (Known->Field != TFilterField::RemoteAddr) {
      if (FToken.Kind == TToken::Compare)
        throw EFilterError("Field \"" + std::string(Name.Text) + "\" cannot be compared", FToken.Position);
      Node.Kind = TFilterNode::Test;
      return Add(Node);
    }

    if (FToken.Kind != TToken::Compare)
      throw EFilterError("Field \"remoteAddr\" needs a comparison with an address", FToken.Position);
    Node.Kind = TFilterNode::Compare;
    Node.Operator = FToken.Operator;
    Advance();
    if (FToken.Kind != TToken::Word) throw EFilterError("Expected an address", FToken.Position);
    // A word may hold letters, so text such as "abc" reaches FromText and is rejected there as an
    // invalid address.
    const auto Address = TAddress128::FromText(FToken.Text);
    if (!Address) throw EFilterError("Invalid address \"" + std::string(FToken.Text) + "\"", FToken.Position);
    Node.Value = *Address;
    Advance();
    return Add(Node);
  }

  TTokenizer FTokens;
  TToken FToken;
  TDivertFilter FFilter;
};

TDivertFilter TDivertFilter::Parse(std::string_view Text) {
  // The length is checked before any token is read, and the reported position is MaxLength itself.
  if (Text.size() > MaxLength)
    throw EFilterError("Filter is longer than " + std::to_string(MaxLength) + " characters", MaxLength);
  return TFilterParser(Text).Run();
}

// Recursion follows the node indexes from Index downward; && and || short-circuit, so the right
// subtree is skipped once the left one decides the result.
bool TDivertFilter::Evaluate(int32_t Index, const TFilterFacts& Facts) const {
  const TFilterNode& Node = FNodes[static_cast<size_t>(Index)];
  switch (Node.Kind) {
  case TFilterNode::Test:
    switch (Node.Field) {
    case TFilterField::Loopback:
      return Facts.Loopback;
    case TFilterField::Impostor:
      return Facts.Impostor;
    case TFilterField::Tcp:
      return Facts.Protocol == IPPROTO_TCP;
    case TFilterField::Udp:
      return Facts.Protocol == IPPROTO_UDP;
    case TFilterField::RemoteAddr:
      return false; // only compared, never tested alone
    }
    return false;
  case TFilterNode::Compare:
    switch (Node.Operator) {
    case TFilterCompare::Less:
      return Facts.RemoteAddr < Node.Value;
    case TFilterCompare::LessEqual:
      return Facts.RemoteAddr <= Node.Value;
    case TFilterCompare::Greater:
      return Facts.RemoteAddr > Node.Value;
    case TFilterCompare::GreaterEqual:
      return Facts.RemoteAddr >= Node.Value;
    case TFilterCompare::Equal:
      return Facts.RemoteAddr == Node.Value;
    case TFilterCompare::NotEqual:
      return Facts.RemoteAddr != Node.Value;
    }
    return false;
  case TFilterNode::Not:
    return !Evaluate(Node.Left, Facts);
  case TFilterNode::And:
    return Evaluate(Node.Left, Facts) && Evaluate(Node.Right, Facts);
  case TFilterNode::Or:
    return Evaluate(Node.Left, Facts) || Evaluate(Node.Right, Facts);
  }
  return false;
}

bool FactsOfPacket(const uint8_t* Packet, uint32_t Length, const WINDIVERT_ADDRESS& Addr, TFilterFacts& Facts) {
  // Facts are reset first, so on a failed parse the caller sees default facts and false.
  Facts = TFilterFacts{};
  TParsedPacket Parsed;
  if (!ParsePacket(Packet, Length, Parsed)) return false;
  Facts.Loopback = Addr.Loopback();
  Facts.Impostor = Addr.Impostor();
  Facts.Protocol = Parsed.Protocol;
  // The remote side is the destination of an outbound packet and the source of an inbound one.
  const bool Outbound = Addr.Outbound();
  if (Parsed.IPv4 != nullptr) {
    // The header address is in network order; ntohl gives the host-order form that FromIPv4
    // expects.
    const uint32_t Remote = Outbound ? Parsed.IPv4->DstAddr : Parsed.IPv4->SrcAddr;
    Facts.RemoteAddr = TAddress128::FromIPv4(ntohl(Remote));
  } else {
    Facts.RemoteAddr = TAddress128::FromIPv6(Outbound ? Parsed.IPv6->DstAddr : Parsed.IPv6->SrcAddr);
  }
  return true;
}

TFilterFacts FactsOfFlow(const WINDIVERT_ADDRESS& Addr) {
  TFilterFacts Facts;
  Facts.Loopback = Addr.Loopback();
  Facts.Impostor = Addr.Impostor();
  const WINDIVERT_DATA_TUPLE Tuple = Addr.Flow.Tuple;
  Facts.Protocol = Tuple.Protocol;
  // A flow tuple already names its remote side, so no direction test is needed here, unlike in
  // FactsOfPacket.
  Facts.RemoteAddr = TAddress128::FromWords(Tuple.RemoteAddr);
  return Facts;
}

} // namespace QVDriver
