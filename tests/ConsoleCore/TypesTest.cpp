/*
 * Checks TValidator against tables of strings: host names take letters, digits, inner hyphens and
 * dots, and refuse edge hyphens, a trailing dot, underscores, spaces, non-ASCII letters and a
 * port.
 */
#include "GUI.Types.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

TEST(ValidatorTest, HostNamesAreLettersDigitsHyphensAndDots) {
  const std::pair<QString, bool> cases[] = {
      {"server", true},     {"pc-1.example.org", true}, {"10", true},       {"a", true}, {"-server", false},
      {"server.", false},   {"my_pc", false},           {"my pc", false},   {"", false}, {"server-", false},
      {"caf\u00e9", false}, {"host:8702", false},       {" server", false},
  };
  // Streaming the name into the failure message shows which case broke.
  for (const auto& [name, valid] : cases)
    EXPECT_EQ(TValidator::IsValidHostName(name), valid) << name.toStdString();
}

TEST(ValidatorTest, AddressesFollowTheAddressRoutines) {
  EXPECT_TRUE(TValidator::IsValidIPv4Addr(u"192.168.1.20"));
  EXPECT_FALSE(TValidator::IsValidIPv4Addr(u"192.168.1.256"));
  EXPECT_TRUE(TValidator::IsValidIPv6Addr(u"fe80::1"));
  EXPECT_FALSE(TValidator::IsValidIPv6Addr(u"[fe80::1]"));
}

} // namespace
