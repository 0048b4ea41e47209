/*
 * Tests how a connection endpoint gets its host text. Private addresses keep their address text.
 * Global ones start one asynchronous reverse lookup against a local DNS test server and show the
 * address until the answer arrives. Names sniffed from outbound HTTP requests or stored by
 * SetHostName are cleaned first, and whichever name is stored last is shown. The fixture builds
 * the test server, a resolver that asks only it, and a TEndpointNaming pointing to that resolver,
 * which every endpoint here is created with.
 */
#include "Core.ConnectionEndpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <new>
#include <thread>

#include "Core.DnsApi.h"
#include "QVDriver/Support/PacketBuilder.h"
#include "Support/DnsTestServer.h"
#include "Support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Eventually;

// Endpoints named through a resolver that asks only the test server.
class ConnectionEndpointTest : public ::testing::Test {
protected:
  // FServer is declared before FResolver because the resolver is built from its options; FNaming
  // holds the resolver by address, so the resolver must outlive every endpoint made here.
  ConnectionEndpointTest() : FResolver(FServer.ResolverOptions()) { FNaming.Resolver = &FResolver; }

  std::unique_ptr<TConnectionEndpoint> Endpoint(const char* Address, uint16_t Port) {
    auto Result = std::make_unique<TConnectionEndpoint>(FNaming);
    Result->SetAddr(TIPAddr::FromString(Address));
    Result->SetPort(Port);
    return Result;
  }

  // Lookups answer on another thread, so this polls ResolveHostName through Eventually rather than
  // reading it once.
  static bool HostTextBecomes(TConnectionEndpoint& Endpoint, const std::string& Expected) {
    return Eventually([&] { return Endpoint.ResolveHostName() == Expected; });
  }

  qvtest::DnsTestServer FServer;
  TDnsResolver FResolver;
  TEndpointNaming FNaming;
};

TEST_F(ConnectionEndpointTest, PrivateAddressKeepsItsAddressTextAndStartsNoLookup) {
  // Loopback, private IPv4 ranges and an IPv6 unique local address all count as private here.
  for (const char* Address : {"192.168.1.10", "10.1.2.3", "fd12:3456::1", "127.0.0.1"}) {
    const auto Private = Endpoint(Address, 8080);
    EXPECT_EQ(Private->ResolveHostName(), Address);
    EXPECT_EQ(Private->GetLocation(), "XX");
  }
  // The pause gives a wrongly started lookup time to reach the server before the empty query list
  // is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(FServer.Queries().empty());
}

TEST_F(ConnectionEndpointTest, GlobalAddressTakesItsReverseNameOfEitherFamily) {
  // An IPv4 reverse name lists the octets backwards under in-addr.arpa; the IPv6 name is built by
  // ReverseQueryName.
  FServer.AddPtr("7.113.0.203.in-addr.arpa", "www.example.net");
  FServer.AddPtr(ReverseQueryName(TIPAddr::FromString("2001:db8::7")), "v6.example.org");
  const auto V4 = Endpoint("203.0.113.7", 443);
  const auto V6 = Endpoint("2001:db8::7", 22);

  EXPECT_EQ(V4->ResolveHostName(), "203.0.113.7") << "the first answer never waits for the lookup";
  EXPECT_EQ(V6->ResolveHostName(), "2001:db8::7");
  EXPECT_TRUE(HostTextBecomes(*V4, "www.example.net"));
  EXPECT_TRUE(HostTextBecomes(*V6, "v6.example.org"));
  // ToString joins the host text with the service name of the port, 443 giving https.
  EXPECT_EQ(V4->ToString(), "www.example.net: https");
  EXPECT_EQ(V6->ToString(), "v6.example.org: ssh");
  EXPECT_EQ(FServer.Queries().size(), 2u) << "one lookup per endpoint";
}

TEST_F(ConnectionEndpointTest, FailedLookupLeavesTheAddressText) {
  const auto Unknown = Endpoint("198.51.100.9", 443);
  EXPECT_EQ(Unknown->ResolveHostName(), "198.51.100.9");
  // Once the server has seen the query and nothing is in flight, the failed answer has been
  // handled, so the next read shows what a failure leaves.
  ASSERT_TRUE(Eventually([&] { return FServer.Queries().size() == 1 && FResolver.InFlight() == 0; }));
  EXPECT_EQ(Unknown->ResolveHostName(), "198.51.100.9");
}

TEST_F(ConnectionEndpointTest, LastNameStoredWins) {
  FServer.AddPtr("7.113.0.203.in-addr.arpa", "reverse.example.net");
  // Hold keeps the server from answering until Release, so a name can be stored while the lookup
  // is still pending.
  FServer.Hold();
  // Sniffed first, then the lookup answers.
  const auto First = Endpoint("203.0.113.7", 443);
  First->ResolveHostName();
  First->SetHostName("sniffed.example");
  EXPECT_EQ(First->ResolveHostName(), "sniffed.example");
  // Waiting for the held query proves the lookup left before the sniffed name was stored; its
  // later answer then replaces that name.
  ASSERT_TRUE(Eventually([&] { return FServer.HeldCount() == 1; }));
  FServer.Release();
  EXPECT_TRUE(HostTextBecomes(*First, "reverse.example.net"));

  // The lookup answers first, then a name is sniffed.
  const auto Second = Endpoint("203.0.113.7", 80);
  Second->ResolveHostName();
  EXPECT_TRUE(HostTextBecomes(*Second, "reverse.example.net"));
  Second->SetHostName("sniffed.example");
  EXPECT_EQ(Second->ResolveHostName(), "sniffed.example");

  // A name stored before anybody asked is the host text; no lookup starts then.
  const auto Third = Endpoint("203.0.113.8", 443);
  Third->SetHostName("early.example");
  EXPECT_EQ(Third->ResolveHostName(), "early.example");
  std::this_thread::sleep_for(50ms);
  // Two queries, from First and Second; Third started none.
  EXPECT_EQ(FServer.Queries().size(), 2u);
}

TEST_F(ConnectionEndpointTest, StoredNamesAreCleanedAndInUnicode) {
  const auto Remote = Endpoint("203.0.113.7", 443);
  // An ACE label is turned into its Unicode form, returned as UTF-8.
  Remote->SetHostName("xn--bcher-kva.example");
  EXPECT_EQ(Remote->ResolveHostName(), "b\xC3\xBC"
                                       "cher.example");
  // Markup characters end the name, and only the part before them is kept.
  Remote->SetHostName("evil.example</item><item>");
  EXPECT_EQ(Remote->ResolveHostName(), "evil.example");
  Remote->SetHostName("<script>");
  EXPECT_EQ(Remote->ResolveHostName(), "evil.example") << "nothing left after cleaning: nothing stored";
  // Names longer than 253 characters, the longest a DNS name can be, are cut to that length.
  Remote->SetHostName(std::string(400, 'a'));
  EXPECT_EQ(Remote->ResolveHostName(), std::string(253, 'a'));
}

TEST_F(ConnectionEndpointTest, ReverseAnswerWithForeignBytesCannotInjectText) {
  // The answer carries bytes a DNS name cannot hold. The endpoint may keep the address text or
  // keep only the part before the first bad byte, but nothing after it may pass.
  FServer.AddPtr("7.113.0.203.in-addr.arpa", "bad<name>\x01\"&.example");
  const auto Remote = Endpoint("203.0.113.7", 443);
  Remote->ResolveHostName();
  ASSERT_TRUE(Eventually([&] { return FServer.Queries().size() == 1 && FResolver.InFlight() == 0; }));
  const std::string Host = Remote->ResolveHostName();
  EXPECT_TRUE(Host == "203.0.113.7" || Host == "bad") << Host;
}

TEST_F(ConnectionEndpointTest, EndpointFreedDuringItsLookupIsNotTouchedByTheAnswer) {
  FServer.AddPtr("7.113.0.203.in-addr.arpa", "late.example.net");
  FServer.Hold();
  // The endpoint lives in storage of the test's own, which stays readable after the
  // endpoint is gone: an answer that still stored its name there would change it,
  // and the test sees that without a sanitizer.
  alignas(TConnectionEndpoint) std::array<std::byte, sizeof(TConnectionEndpoint)> Storage{};
  auto* Remote = new (Storage.data()) TConnectionEndpoint(FNaming);
  Remote->SetAddr(TIPAddr::FromString("203.0.113.7"));
  Remote->SetPort(443);
  Remote->ResolveHostName();
  ASSERT_TRUE(Eventually([&] { return FServer.HeldCount() == 1; }));
  // The endpoint is destroyed while its query is still held, so the answer can only arrive after
  // the object is gone.
  Remote->~TConnectionEndpoint();
  // All zero: an unlocked lock and an empty text to a completion that ran anyway, so
  // that it writes its name into the storage rather than crash.
  Storage.fill(std::byte{0});
  FServer.Release();
  // Once nothing is in flight, the answer has been handled and the storage can be checked.
  ASSERT_TRUE(Eventually([&] { return FResolver.InFlight() == 0; }));
  EXPECT_TRUE(std::all_of(Storage.begin(), Storage.end(), [](std::byte B) { return B == std::byte{0}; }))
      << "the answer wrote into the freed endpoint";
}

TEST_F(ConnectionEndpointTest, AddressAndPortAreSetOnce) {
  TConnectionEndpoint Remote(FNaming);
  Remote.SetAddr(TIPAddr::FromString("203.0.113.7"));
  Remote.SetPort(443);
  // A second address or port fails an assertion, and the first ones stay in force.
  EXPECT_THROW(Remote.SetAddr(TIPAddr::FromString("203.0.113.8")), EAssertionFailed);
  EXPECT_THROW(Remote.SetPort(80), EAssertionFailed);
  EXPECT_EQ(Remote.Addr().ToString(), "203.0.113.7");
  EXPECT_EQ(Remote.Port(), 443);
}

TEST_F(ConnectionEndpointTest, WithoutCountryDatabaseEveryLocationIsXX) {
  // No country database is loaded here, so even a public address gets XX.
  EXPECT_EQ(Endpoint("8.8.8.8", 53)->GetLocation(), "XX");
}

TEST_F(ConnectionEndpointTest, OutboundPacketsNameTheRemoteHost) {
  using namespace qvtest;
  const auto Frame = [](uint16_t Port, const std::string& Text) {
    return IPv4("192.168.1.10", "203.0.113.7", ProtoTcp, Tcp(40000, Port, Payload(Text)));
  };
  // Only a complete request on port 80 is read, and its Host header is taken in lower case. On
  // port 8080, with an unfinished header block, or with 12 bytes that are no packet, the address
  // text stays.
  const std::string Request = "GET / HTTP/1.1\r\nHost: Web.Example\r\nAccept: */*\r\n\r\n";
  const struct {
    uint16_t Port;
    TBytes Packet;
    const char* Host;
  } Cases[] = {
      {80, Frame(80, Request), "web.example"},
      {8080, Frame(8080, Request), "203.0.113.8"},
      {80, Frame(80, "GET / HTTP/1.1\r\nHost: half.example\r\n"), "203.0.113.8"},
      {80, TBytes(12, 0x45), "203.0.113.8"},
  };
  for (const auto& Case : Cases) {
    TConnectionEndpoint Remote(FNaming);
    Remote.SetAddr(TIPAddr::FromString("203.0.113.8"));
    Remote.SetPort(Case.Port);
    // The frame is parsed with the WinDivert helper passed in, and a name found in it is stored in
    // Remote.
    SniffRemoteHostName(Remote, &WinDivertHelperParsePacket, Case.Packet);
    EXPECT_EQ(Remote.ResolveHostName(), Case.Host) << Case.Port;
  }
}

// Ports that the services database names get that name; others, and port 0, come back as decimal
// text.
TEST(ServicePortName, NamesPortsFromTheServicesDatabase) {
  const struct {
    uint16_t Port;
    const char* Name;
  } Cases[] = {{443, "https"}, {80, "http"}, {53, "domain"}, {22, "ssh"}, {49999, "49999"}, {0, "0"}};
  for (const auto& Case : Cases)
    EXPECT_EQ(ServicePortName(Case.Port), Case.Name) << Case.Port;
}

} // namespace
