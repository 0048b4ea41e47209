/*
 * Checks which host texts and port texts the console accepts, by feeding fixed tables of strings
 * to IsValidHostText and IsValidPortText and comparing each verdict. A host is a name, an IPv4
 * address or an IPv6 address, bracketed or bare, optionally followed by a port.
 */
#include "GUI.HostText.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

// Leading zeros pass, as in server:08702. A port of 0 is refused, even after a bracketed address.
// A text with two colons and no brackets passes only when it reads as a bare IPv6 address.
TEST(HostTextTest, AcceptsHostsAndAddressesWithAnOptionalPort) {
  const std::pair<QString, bool> cases[] = {
      // Accepted: every form the client can reach.
      {"server", true},
      {"server.example.org:8702", true},
      {"192.168.1.20", true},
      {"192.168.1.20:65535", true},
      {"10.0.0.1:1", true},
      {"fe80::1", true},
      {"::1", true},
      {"[::1]", true},
      {"[fe80::1]:8702", true},
      {"server:08702", true},
      // Rejected: the colon stays when the port is out of range or not plain digits.
      {"server:0", false},
      {"server:65536", false},
      {"server:+80", false},
      {"server:-1", false},
      {"server: 80", false},
      {"server:", false},
      {"server:99999999999999999999", false},
      {"", false},
      {"my_pc", false},
      {" server", false},
      {"[server]x", false},
      {"[]", false},
      {"192.168.1.20:80:80", false},
      {"[fe80::1]:0", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(IsValidHostText(text), valid) << text.toStdString();
}

// The range check is on the number, so 65535 passes and 65536 fails. A blank, a sign or a
// non-ASCII digit anywhere makes the text fail.
TEST(HostTextTest, PortsAreAsciiDigitsFromOneTo65535) {
  const std::pair<QString, bool> cases[] = {
      {"1", true}, {"8702", true}, {"65535", true}, {"0", false},      {"65536", false},
      {"", false}, {"+80", false}, {"80 ", false},  {"\u0668", false}, // ARABIC-INDIC DIGIT EIGHT
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(IsValidPortText(text), valid) << text.toStdString();
}

} // namespace
