/*
 * Tests the builder of reverse-lookup names and TDnsResolver against a local test server. The
 * server answers PTR queries from names added to it, can hold queries unanswered until Release,
 * and records what it receives. A lookup reports its result by calling the given callback from
 * another thread, so the tests wait on promises or poll InFlight through Eventually. They cover
 * both address families, the bound on lookups in flight, unknown names and time-outs ending
 * without a callback, and Cancel or the resolver's destruction preventing one.
 */
#include "Core.DnsApi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "Support/DnsTestServer.h"
#include "Support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Eventually;

// IPv4 octets are reversed under IN-ADDR.ARPA. IPv6 is expanded to 32 hex nibbles, reversed and
// written in upper case under IP6.ARPA.
TEST(ReverseQueryName, ReversesOctetsAndNibbles) {
  const struct {
    const char* Address;
    const char* QueryName;
  } Cases[] = {
      {"203.0.113.7", "7.113.0.203.IN-ADDR.ARPA"},
      {"8.8.4.4", "4.4.8.8.IN-ADDR.ARPA"},
      {"2001:db8::abcd:1", "1.0.0.0.D.C.B.A.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2.IP6.ARPA"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(ReverseQueryName(TIPAddr::FromString(Case.Address)), Case.QueryName);
}

// Version 7 is neither family, so ReverseQueryName throws an assertion failure instead of
// returning a name.
TEST(ReverseQueryName, OtherFamilyIsAnAssertionFailure) {
  TIPAddr Addr;
  Addr.Ver = static_cast<TAddrType>(7);
  EXPECT_THROW(ReverseQueryName(Addr), EAssertionFailed);
}

TEST(DnsResolver, RejectsAServerThatIsNoAddress) {
  TDnsResolverOptions Options;
  // A host name where an address belongs fails in the constructor, before any lookup.
  Options.Servers = {{"name.server", 53}};
  EXPECT_THROW(TDnsResolver{Options}, EDnsError);
}

class DnsResolverTest : public ::testing::Test {
protected:
  // Options that point the resolver at FServer, with the given bound on lookups in flight.
  TDnsResolverOptions Options(size_t MaxInFlight = 16) { return FServer.ResolverOptions(MaxInFlight); }

  qvtest::DnsTestServer FServer;
};

TEST_F(DnsResolverTest, FindsTheNamesOfBothFamilies) {
  // DNS names compare without regard to case, so this lower-case entry still answers an upper-case
  // query name.
  FServer.AddPtr("7.113.0.203.in-addr.arpa", "www.example.net");
  const TIPAddr V6 = TIPAddr::FromString("2001:db8::1");
  FServer.AddPtr(ReverseQueryName(V6), "v6.example.org");
  TDnsResolver Resolver(Options());

  std::promise<std::string> V4Name, V6Name;
  const auto V4Lookup = Resolver.LookupReverse(TIPAddr::FromString("203.0.113.7"),
                                               [&](std::string_view Name) { V4Name.set_value(std::string(Name)); });
  const auto V6Lookup = Resolver.LookupReverse(V6, [&](std::string_view Name) { V6Name.set_value(std::string(Name)); });
  ASSERT_NE(V4Lookup, nullptr);
  ASSERT_NE(V6Lookup, nullptr);

  auto V4Future = V4Name.get_future(), V6Future = V6Name.get_future();
  ASSERT_EQ(V4Future.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(V6Future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(V4Future.get(), "www.example.net");
  EXPECT_EQ(V6Future.get(), "v6.example.org");
  // InFlight drops only after the callback, so it is polled rather than checked at once.
  EXPECT_TRUE(Eventually([&] { return Resolver.InFlight() == 0; }));
  EXPECT_FALSE(V4Lookup->Pending());
}

TEST_F(DnsResolverTest, UnknownNamesAndSilentServersGiveNoCompletion) {
  std::atomic<int> Completions{0};
  {
    TDnsResolver Resolver(Options());
    Resolver.LookupReverse(TIPAddr::FromString("198.51.100.1"), [&](std::string_view) { ++Completions; });
    EXPECT_TRUE(Eventually([&] { return Resolver.InFlight() == 0; })) << "NXDOMAIN ends the lookup";
  }
  // From here the server receives queries but never answers them, so the next lookup can end only
  // by time-out.
  FServer.Hold();
  {
    TDnsResolver Resolver(Options());
    Resolver.LookupReverse(TIPAddr::FromString("198.51.100.2"), [&](std::string_view) { ++Completions; });
    EXPECT_TRUE(Eventually([&] { return Resolver.InFlight() == 0; })) << "a time-out ends the lookup";
  }
  EXPECT_EQ(Completions, 0);
  // Both queries reached the server, so neither lookup ended before asking.
  EXPECT_EQ(FServer.Queries().size(), 2u);
}

TEST_F(DnsResolverTest, RefusesLookupsBeyondTheBoundUntilOneEnds) {
  FServer.AddPtr("1.100.51.198.in-addr.arpa", "one.example");
  FServer.Hold();
  // A bound of 2, with a time-out long enough that the held queries stay in flight while they are
  // checked.
  TDnsResolverOptions Bounded = Options(2);
  Bounded.Timeout = 5s;
  TDnsResolver Resolver(Bounded);
  const auto Ignore = [](std::string_view) {};

  const auto First = Resolver.LookupReverse(TIPAddr::FromString("198.51.100.1"), Ignore);
  const auto Second = Resolver.LookupReverse(TIPAddr::FromString("198.51.100.1"), Ignore);
  EXPECT_NE(First, nullptr);
  EXPECT_NE(Second, nullptr);
  // The third lookup is refused at once with null rather than queued.
  EXPECT_EQ(Resolver.LookupReverse(TIPAddr::FromString("198.51.100.1"), Ignore), nullptr);
  EXPECT_EQ(Resolver.InFlight(), 2u);

  // Waits until both queries have reached the server, so Release answers them rather than racing
  // their sending.
  ASSERT_TRUE(Eventually([&] { return FServer.HeldCount() == 2; }));
  FServer.Release();
  ASSERT_TRUE(Eventually([&] { return Resolver.InFlight() == 0; }));
  // With its slots freed, the resolver accepts a new lookup.
  EXPECT_NE(Resolver.LookupReverse(TIPAddr::FromString("198.51.100.1"), Ignore), nullptr);
}

TEST_F(DnsResolverTest, CancelledLookupDoesNotComplete) {
  FServer.AddPtr("7.113.0.203.in-addr.arpa", "www.example.net");
  FServer.Hold();
  TDnsResolver Resolver(Options());
  std::atomic<int> Completions{0};
  const auto Lookup =
      Resolver.LookupReverse(TIPAddr::FromString("203.0.113.7"), [&](std::string_view) { ++Completions; });
  ASSERT_TRUE(Eventually([&] { return FServer.HeldCount() == 1; }));
  // Cancelled while its query is held, so the answer that Release lets through arrives for a
  // cancelled lookup.
  Lookup->Cancel();
  FServer.Release();
  ASSERT_TRUE(Eventually([&] { return Resolver.InFlight() == 0; }));
  EXPECT_EQ(Completions, 0);
}

TEST_F(DnsResolverTest, CancelWaitsForACompletionThatIsRunning) {
  FServer.AddPtr("7.113.0.203.in-addr.arpa", "www.example.net");
  TDnsResolver Resolver(Options());
  std::promise<void> Entered, MayLeave;
  std::atomic<bool> Left{false};
  // The callback blocks until another thread sets MayLeave and then sleeps briefly. Left can be
  // true right after Cancel only if Cancel waited for the callback to finish.
  const auto Lookup = Resolver.LookupReverse(TIPAddr::FromString("203.0.113.7"), [&](std::string_view) {
    Entered.set_value();
    MayLeave.get_future().wait();
    std::this_thread::sleep_for(20ms);
    Left = true;
  });
  ASSERT_EQ(Entered.get_future().wait_for(5s), std::future_status::ready);
  // MayLeave is set from another thread because the test thread is about to block in Cancel.
  std::thread Releaser([&] { MayLeave.set_value(); });
  Lookup->Cancel();
  EXPECT_TRUE(Left) << "Cancel returned while the completion was still running";
  Releaser.join();
}

TEST_F(DnsResolverTest, StoppingWithLookupsInFlightRunsNoCompletion) {
  FServer.AddPtr("7.113.0.203.in-addr.arpa", "www.example.net");
  FServer.Hold();
  std::atomic<int> Completions{0};
  std::shared_ptr<TDnsLookup> Lookup;
  {
    TDnsResolver Resolver(Options());
    Lookup = Resolver.LookupReverse(TIPAddr::FromString("203.0.113.7"), [&](std::string_view) { ++Completions; });
    ASSERT_TRUE(Eventually([&] { return FServer.HeldCount() == 1; }));
  }
  // The answer is released only after the resolver is destroyed, so it has no lookup left to
  // complete.
  FServer.Release();
  EXPECT_EQ(Completions, 0);
  EXPECT_TRUE(Lookup->Pending()) << "the requester still holds its lookup, which simply never completes";
}

} // namespace
