// Whether a reply's sender is this computer: the test of a device being local.
#include "GUI.PeerAddress.h"

#include "Support/NetworkNamespaces.h"

#include <gtest/gtest.h>

namespace {

TEST(PeerAddressTest, LoopbackIsAllOf127AndIPv6Loopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},        {"127.45.6.7", true},       {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.9.9.9", true}, {"10.0.0.127", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false},         {"128.0.0.1", false}};
  for (const auto& [text, loopback] : cases) {
    SCOPED_TRACE(text);
    const auto address = TPeerAddress::FromString(text);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->IsLoopback(), loopback);
    EXPECT_TRUE(!loopback || address->IsThisComputer());
  }
  EXPECT_FALSE(TPeerAddress::FromString("office-pc"));
}

// Side A of a namespace pair owns its own addresses, in either family and IPv4 also
// mapped into IPv6; side B's are another computer's.
TEST(PeerAddressTest, AddressesOfThisComputersInterfacesAreLocal) {
  const std::string reason = qvtest::NamespacesUnavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const qvtest::TNamespacePair namespaces;
  const qvtest::TNamespaceScope inside(namespaces.NameA());
  const std::vector<std::pair<std::string, bool>> cases = {{namespaces.AddressA(), true},
                                                           {namespaces.Address6A(), true},
                                                           {"::ffff:" + namespaces.AddressA(), true},
                                                           {namespaces.AddressB(), false},
                                                           {namespaces.Address6B(), false}};
  for (const auto& [text, local] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TPeerAddress::FromString(text)->IsThisComputer(), local);
  }
}

} // namespace
