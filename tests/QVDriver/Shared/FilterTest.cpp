/*
 * Checks the divert-filter language end to end. TDivertFilter::Parse must accept the filters the
 * service writes and reject anything else with an EFilterError that carries a message and a
 * character position. Evaluate then decides, from a TFilterFacts, whether a connection is
 * diverted. ServiceFilter builds the service's full filter from the eight exempt ranges, and Facts
 * builds the facts for one remote address and protocol. The last two tests feed a real packet and
 * a flow record through FactsOfPacket and FactsOfFlow, so the remote address each picks, by
 * direction or from the tuple words, is judged by the same parsed filter.
 */
#include "QVDriver.Filter.h"

#include <gtest/gtest.h>

#include "QVDriver/Support/PacketBuilder.h"

using namespace qvtest;
using QVDriver::EFilterError;
using QVDriver::TAddress128;
using QVDriver::TDivertFilter;
using QVDriver::TFilterFacts;

namespace {

// The filter the service writes with the eight default exempt ranges.
const std::string DefaultRanges[][2] = {
    {"224.0.0.0", "224.0.0.255"},
    {"10.0.0.0", "10.255.255.255"},
    {"172.16.0.0", "172.31.255.255"},
    {"192.168.0.0", "192.168.255.255"},
    {"169.254.0.0", "169.254.255.255"},
    {"ff02::", "ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
};

// Each range becomes a clause that is true only outside the inclusive range, so an address equal
// to either bound stays exempt. The clauses are joined with && after the base test.
std::string ServiceFilter() {
  std::string Text = "!impostor && !loopback && (tcp || udp)";
  for (const auto& Range : DefaultRanges)
    Text += " && (remoteAddr < " + Range[0] + " || remoteAddr > " + Range[1] + ")";
  return Text;
}

// Throws instead of returning an empty address, so a mistyped test address fails the test rather
// than comparing against a default value.
TAddress128 Address(const std::string& Text) {
  const auto Parsed = TAddress128::FromText(Text);
  if (!Parsed) throw std::invalid_argument("bad test address " + Text);
  return *Parsed;
}

// Only Protocol and RemoteAddr are set here. Tests that need the loopback or impostor facts set
// them on the result.
TFilterFacts Facts(const std::string& Remote, uint8_t Protocol = ProtoTcp) {
  TFilterFacts Result;
  Result.Protocol = Protocol;
  Result.RemoteAddr = Address(Remote);
  return Result;
}

} // namespace

TEST(DivertFilter, AcceptsTheFiltersTheServiceWrites) {
  // Covers the forms the parser must take: the service's own filter, compressed IPv6 on both sides
  // of a comparison, operators and parentheses with no spaces, tabs and newlines, and negation of
  // a parenthesised group.
  const std::string Texts[] = {
      "!loopback && (tcp || udp)",
      "!impostor && !loopback && (tcp || udp)",
      ServiceFilter(),
      "!loopback && (tcp || udp) && (remoteAddr < 1:2:3:4:5:6:7:: || remoteAddr > ::1:2:3:4:5:6:7)",
      "!loopback&&(tcp||udp)&&(remoteAddr<1.2.3.4||remoteAddr>=5.6.7.8)",
      "\t!loopback &&\n(tcp || udp) ",
      "!(remoteAddr == ::1 || remoteAddr != 0.0.0.0) || remoteAddr <= ::",
  };
  for (const std::string& Text : Texts) {
    SCOPED_TRACE(Text);
    EXPECT_NO_THROW(TDivertFilter::Parse(Text));
  }
}

TEST(DivertFilter, RejectsEverythingElseWithAClearErrorAndItsPosition) {
  struct TCase {
    std::string Text;
    std::string Message;
    size_t Position;
  };
  // Position is the zero-based character index the parser reports, and what() must read the
  // message followed by " at position N". For example, "loopback &&" is 11 characters long, so the
  // unexpected end is at 11, and in "remoteAddr < " the missing address would begin at 13. Both
  // deep-nesting cases report 64, the index of the 65th opening parenthesis or exclamation mark.
  const TCase Cases[] = {
      {"", "Filter is empty", 0},
      {"   ", "Filter is empty", 0},
      {"loopback &&", "Unexpected end of filter", 11},
      {"tcp ||| udp", "Unexpected character '|'", 6},
      {"(tcp || udp", "Missing \")\"", 11},
      {"tcp || udp)", "Unexpected \")\"", 10},
      {"outbound", "Unknown field \"outbound\"", 0},
      {"!loopback && TCP", "Unknown field \"TCP\"", 13},
      {"ip.DstAddr == 1.2.3.4", "Unknown field \"ip.DstAddr\"", 0},
      {"remoteAddr", "Field \"remoteAddr\" needs a comparison with an address", 10},
      {"remoteAddr && tcp", "Field \"remoteAddr\" needs a comparison with an address", 11},
      {"remoteAddr < ", "Expected an address", 13},
      {"remoteAddr < (1.2.3.4)", "Expected an address", 13},
      {"remoteAddr < 10.0.0", "Invalid address \"10.0.0\"", 13},
      {"remoteAddr < 300.1.1.1", "Invalid address \"300.1.1.1\"", 13},
      {"remoteAddr < fe80:::1", "Invalid address \"fe80:::1\"", 13},
      {"remoteAddr < 1:2:3:4:5:6:7:8:9", "Invalid address \"1:2:3:4:5:6:7:8:9\"", 13},
      {"remoteAddr = 1.2.3.4", "Unexpected character '='", 11},
      {"tcp < 10.0.0.1", "Field \"tcp\" cannot be compared", 4},
      {"tcp & udp", "Unexpected character '&'", 4},
      {"tcp udp", "Unexpected \"udp\"", 4},
      {"remoteAddr < 10.0.0.0 10.0.0.1", "Unexpected \"10.0.0.1\"", 22},
      {"tcp;", "Unexpected character ';'", 3},
      {std::string(100, '(') + "tcp" + std::string(100, ')'), "Filter is nested too deeply", 64},
      {std::string(70, '!') + "tcp", "Filter is nested too deeply", 64},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    // A case that parses counts as a failure on its own, and ADD_FAILURE keeps the loop going over
    // the remaining cases.
    try {
      TDivertFilter::Parse(Case.Text);
      ADD_FAILURE() << "accepted";
    } catch (const EFilterError& Error) {
      EXPECT_EQ(Error.what(), Case.Message + " at position " + std::to_string(Case.Position));
      EXPECT_EQ(Error.Position(), Case.Position);
    }
  }
}

TEST(DivertFilter, RejectsATextLongerThanTheLimit) {
  std::string Text = "tcp";
  // Appending " || tcp" keeps the text a valid filter, so its length is the only reason left for
  // refusing it. The loop stops at the first size above MaxLength.
  while (Text.size() <= TDivertFilter::MaxLength)
    Text += " || tcp";
  EXPECT_THROW(TDivertFilter::Parse(Text), EFilterError);
}

TEST(DivertFilter, DivertsOnlyAddressesOutsideEveryExemptRange) {
  const TDivertFilter Filter = TDivertFilter::Parse(ServiceFilter());
  struct TCase {
    const char* Remote;
    bool Diverted;
  };
  // Each range is probed one below its lower bound, at both bounds and one above its upper bound.
  // An off-by-one in the < or > comparisons therefore shows as a wrong result at an edge.
  const TCase Cases[] = {
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"224.0.0.255", false},
      {"224.0.1.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"ff01:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"ff02::", false},
      {"ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"ff03::", true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe80::", false},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fec0::", true},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fc00::", false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe00::", true},
      {"8.8.8.8", true},
      {"2001:db8::1", true},
      {"::", true},
      {"0.0.0.0", true},
      {"::ffff:10.0.0.1", false}, // the IPv4-mapped form is the IPv4 address
  };
  // Both TCP and UDP are tried, because the service filter accepts either and the exempt ranges
  // must apply to both alike.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Remote);
    EXPECT_EQ(Filter.Evaluate(Facts(Case.Remote, ProtoTcp)), Case.Diverted);
    EXPECT_EQ(Filter.Evaluate(Facts(Case.Remote, ProtoUdp)), Case.Diverted);
  }
}

TEST(DivertFilter, LeavesOutLoopbackImpostorsAndOtherProtocols) {
  const TDivertFilter Filter = TDivertFilter::Parse(ServiceFilter());
  TFilterFacts Loopback = Facts("8.8.8.8");
  Loopback.Loopback = true;
  TFilterFacts Impostor = Facts("8.8.8.8");
  Impostor.Impostor = true;
  EXPECT_FALSE(Filter.Evaluate(Loopback));
  EXPECT_FALSE(Filter.Evaluate(Impostor));
  EXPECT_FALSE(Filter.Evaluate(Facts("8.8.8.8", 1)));
  EXPECT_FALSE(Filter.Evaluate(Facts("2001:db8::1", 58)));
  EXPECT_TRUE(Filter.Evaluate(Facts("8.8.8.8", ProtoUdp)));
}

TEST(DivertFilter, ComparesWithEachOperatorAtAndAroundTheValue) {
  struct TCase {
    const char* Operator;
    bool Below, Equal, Above;
  };
  // Each row gives the expected result for an address one below 2001:db8::10, equal to it and one
  // above it. The two neighbours differ only in the last hexadecimal digit.
  const TCase Cases[] = {
      {"<", true, false, false}, {"<=", true, true, false},  {">", false, false, true},
      {">=", false, true, true}, {"==", false, true, false}, {"!=", true, false, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Operator);
    const TDivertFilter Filter = TDivertFilter::Parse(std::string("remoteAddr ") + Case.Operator + " 2001:db8::10");
    EXPECT_EQ(Filter.Evaluate(Facts("2001:db8::f")), Case.Below);
    EXPECT_EQ(Filter.Evaluate(Facts("2001:db8::10")), Case.Equal);
    EXPECT_EQ(Filter.Evaluate(Facts("2001:db8::11")), Case.Above);
  }
}

TEST(DivertFilter, AndBindsTighterThanOr) {
  // With && binding tighter, this reads loopback || (tcp && impostor). A loopback UDP flow is true
  // through the left side, and a plain TCP flow is false because impostor is not set. Read as
  // (loopback || tcp) && impostor, both would be false.
  const TDivertFilter Filter = TDivertFilter::Parse("loopback || tcp && impostor");
  TFilterFacts OnlyLoopback = Facts("1.1.1.1", ProtoUdp);
  OnlyLoopback.Loopback = true;
  EXPECT_TRUE(Filter.Evaluate(OnlyLoopback));
  EXPECT_FALSE(Filter.Evaluate(Facts("1.1.1.1", ProtoTcp)));
}

TEST(DivertFilter, TakesThePacketsRemoteAddressFromItsDirection) {
  const TDivertFilter Filter = TDivertFilter::Parse(ServiceFilter());
  const TBytes Packet = IPv4("10.0.0.5", "8.8.8.8", ProtoUdp, Udp(5000, 53));
  WINDIVERT_ADDRESS Addr{};
  TFilterFacts PacketFacts;

  Addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, true);
  ASSERT_TRUE(QVDriver::FactsOfPacket(Packet.data(), static_cast<uint32_t>(Packet.size()), Addr, PacketFacts));
  EXPECT_EQ(PacketFacts.RemoteAddr, Address("8.8.8.8"));
  EXPECT_TRUE(Filter.Evaluate(PacketFacts));

  // Inbound makes the source the remote end, which gives the exempt 10.0.0.5.
  Addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, false);
  ASSERT_TRUE(QVDriver::FactsOfPacket(Packet.data(), static_cast<uint32_t>(Packet.size()), Addr, PacketFacts));
  EXPECT_EQ(PacketFacts.RemoteAddr, Address("10.0.0.5"));
  EXPECT_FALSE(Filter.Evaluate(PacketFacts));

  // The destination fe80::1 lies in the fe80:: to febf:... range, so this outbound packet is not
  // diverted.
  const TBytes Packet6 = IPv6("2001:db8::1", "fe80::1", ProtoTcp, Tcp(1, 2));
  Addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, true);
  ASSERT_TRUE(QVDriver::FactsOfPacket(Packet6.data(), static_cast<uint32_t>(Packet6.size()), Addr, PacketFacts));
  EXPECT_EQ(PacketFacts.RemoteAddr, Address("fe80::1"));
  EXPECT_FALSE(Filter.Evaluate(PacketFacts));
}

TEST(DivertFilter, ReadsAFlowEventsRemoteAddressFromItsTupleWords) {
  const TDivertFilter Filter = TDivertFilter::Parse(ServiceFilter());
  WINDIVERT_ADDRESS Addr{};
  Addr.SetLayer(WINDIVERT_LAYER_FLOW);
  WINDIVERT_DATA_TUPLE Tuple{};
  Tuple.Protocol = ProtoTcp;
  // The tuple holds an address as four 32-bit words, least significant word first. ToWords
  // produces that layout, and the checks pin it down.
  uint32_t Words[4];
  Address("192.168.1.1").ToWords(Words);
  EXPECT_EQ(Words[0], 0xC0A80101u);
  EXPECT_EQ(Words[1], 0xFFFFu);
  std::copy(std::begin(Words), std::end(Words), Tuple.RemoteAddr);
  Addr.Flow.Tuple = Tuple;
  EXPECT_FALSE(Filter.Evaluate(QVDriver::FactsOfFlow(Addr)));

  // For IPv6 the top 32 bits land in word 3 and the bottom 32 bits in word 0, the reverse of text
  // order.
  Address("2606:4700::1111").ToWords(Words);
  EXPECT_EQ(Words[3], 0x26064700u);
  EXPECT_EQ(Words[0], 0x1111u);
  std::copy(std::begin(Words), std::end(Words), Tuple.RemoteAddr);
  Addr.Flow.Tuple = Tuple;
  EXPECT_TRUE(Filter.Evaluate(QVDriver::FactsOfFlow(Addr)));
}
