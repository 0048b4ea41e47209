#pragma once

// IP addresses as the library compares them: one unsigned 128-bit number, with an
// IPv4 address a.b.c.d held as the IPv4-mapped IPv6 address ::ffff:a.b.c.d. So an
// IPv4 range never contains an IPv6 address and the other way round (except the
// mapped ones themselves), and comparisons need no family test.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QVDriver {

struct TAddress128 {
  uint64_t High = 0; // bytes 0-7 of the IPv6 form, read big-endian
  uint64_t Low = 0;  // bytes 8-15

  auto operator<=>(const TAddress128&) const = default;

  // From four bytes in network order (as in an IPv4 header).
  static TAddress128 FromIPv4(const uint8_t (&Bytes)[4]);
  // From a 32-bit address in host byte order (a.b.c.d = 0xaabbccdd).
  static TAddress128 FromIPv4(uint32_t HostOrder);
  // From sixteen bytes in network order (as in an IPv6 header).
  static TAddress128 FromIPv6(const uint8_t (&Bytes)[16]);
  // From the four words of a flow tuple (host order, least significant word first).
  static TAddress128 FromWords(const uint32_t (&Words)[4]);
  // Parses dotted-decimal IPv4 or IPv6 text (inet_pton forms); nothing when it is neither.
  static std::optional<TAddress128> FromText(std::string_view Text);

  // The four words of a flow tuple.
  void ToWords(uint32_t (&Words)[4]) const;
  // True for ::ffff:0:0/96, the IPv4 addresses.
  bool IsIPv4() const { return High == 0 && (Low >> 32) == 0xFFFFu; }
};

} // namespace QVDriver
