/*
 * Table-driven checks of two host-name helpers, each case's input printed with any failure.
 * CleanHostName is expected to keep only the leading run of host-name characters, cut at 253.
 * HostNameToUnicode is expected to decode labels with the ASCII-compatible prefix in any case, and
 * to leave names whose prefixed labels are empty or undecodable as given.
 */
#include "Core.HostNameText.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanHostName, KeepsTheLeadingRunOfHostNameCharacters) {
  // Name is built from each literal as a C string, so the "bad\0name" case holds only the three
  // bytes before the NUL. The 300-character case shows the cut at 253.
  const struct {
    std::string Name;
    std::string Clean;
  } Cases[] = {
      {"www.Example.com", "www.Example.com"},
      {"host_name-1.example", "host_name-1.example"},
      {"example.com:8080", "example.com"},
      {"evil.example\r\nX-Injected: yes", "evil.example"},
      {"bad\0name", "bad"},
      {"</host><script>", ""},
      {"caf\xC3\xA9.example", "caf"},
      {std::string(300, 'a'), std::string(253, 'a')},
      {"", ""},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(CleanHostName(Case.Name), Case.Clean) << Case.Name;
}

// Only labels that start with the prefix are touched. Upper-case prefixes decode like lower-case
// ones, and plain labels keep their case.
TEST(HostNameToUnicode, DecodesAsciiCompatibleLabelsOnly) {
  const struct {
    std::string Ascii;
    std::string Unicode;
  } Cases[] = {
      {"xn--bcher-kva.example", "b\xC3\xBC"
                                "cher.example"},
      {"www.XN--BCHER-KVA.example", "www.b\xC3\xBC"
                                    "cher.example"},
      {"WWW.Example.COM", "WWW.Example.COM"},
      {"xn--.example", "xn--.example"},
      {"xn--zz-.example", "xn--zz-.example"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(HostNameToUnicode(Case.Ascii), Case.Unicode) << Case.Ascii;
}

} // namespace
