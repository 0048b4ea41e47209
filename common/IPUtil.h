#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// The address type of the system and the routines around it: text conversion,
// range test and classification of IPv4 and IPv6 addresses, byte-order swaps and
// the local computer name.

// An IPv6 address as its 16 bytes in network order.
using TIPv6Bytes = std::array<uint8_t, 16>;
// An IPv6 address as its eight 16-bit groups, most significant first.
using TIPv6Groups = std::array<uint16_t, 8>;

enum TAddrType : uint8_t { atIPv4 = 0, atIPv6 = 1 };

// An IPv4 or IPv6 address. Every way of making one starts from all bytes zero
// (atIPv4 0.0.0.0), so equal addresses are equal byte for byte.
struct TIPAddr {
  TAddrType Ver = atIPv4;
  uint8_t Padding[3] = {};
  union {
    // The four address bytes in network order (first octet in the lowest byte here).
    uint32_t V4Addr;
    TIPv6Bytes V6Addr = {};
  };

  // Every byte := 0.
  void Clear() { *this = TIPAddr{}; }
  static TIPAddr Create(uint32_t V4Addr);
  static TIPAddr Create(const TIPv6Bytes& V6Addr);
  // A text with ":" is IPv6, otherwise one with "." is IPv4; malformed addresses of
  // either family do not raise (see StrToIPv4 and StrToIPv6). A text with neither
  // raises EConvertError "Unrecoginised IP address format (%s)".
  static TIPAddr FromString(std::string_view Text);

  // Dotted decimal or the IPv6 text of IPv6ToStr.
  std::string ToString() const;
  // Lo <= Self <= Hi as unsigned numbers; false unless all three share one family.
  bool InRange(const TIPAddr& Lo, const TIPAddr& Hi) const;

  bool IsZero() const;
  // Exactly 127.0.0.1 or ::1.
  bool IsLoopback() const;
  // 10/8, 172.16/12, 192.168/16; fc00::/7.
  bool IsPrivate() const;
  // 169.254.1.0-169.254.254.255; fe80::/10.
  bool IsLinkLocal() const;
  // IPv4 with a last octet of 255; never IPv6.
  bool IsBroadcast() const;
  // 224.0.0.0/4; ff00::/8.
  bool IsMulticast() const;
  // None of the six tests above holds.
  bool IsGlobal() const;

  friend bool operator==(const TIPAddr& Left, const TIPAddr& Right);
};
static_assert(sizeof(TIPAddr) == 20);
static_assert(std::is_trivially_copyable_v<TIPAddr>);

// The message of an address text that is neither IPv4 nor IPv6 (the wording is the system's).
inline constexpr const char* UnrecognisedIPAddressFormat = "Unrecoginised IP address format (%s)";

// Dotted decimal of an address in network order.
std::string IPv4ToStr(uint32_t V4Addr);
// The classic inet_addr conversion (shorter forms and octal or hexadecimal parts
// included) to an address in network order; a text it rejects gives 255.255.255.255.
uint32_t StrToIPv4(std::string_view Text);
// Reads any textual IPv6 address: eight groups of one to four hexadecimal digits,
// one "::" standing for one or more zero groups (also leading or trailing), and a
// dotted IPv4 tail in place of the last two groups. Blanks around the text are
// ignored. On a malformed text the result is false and Bytes holds the groups read
// before the fault (a group of more than four digits keeps its low four) and zeros
// elsewhere. Never raises.
bool TryStrToIPv6(std::string_view Text, TIPv6Bytes& Bytes);
// TryStrToIPv6 with its result ignored.
TIPv6Bytes StrToIPv6(std::string_view Text);
// Lower-case groups without leading zeros; the first longest run of zero groups
// (a single zero group included) is written as "::".
std::string IPv6ToStr(const TIPv6Bytes& Bytes);

// The first longest run of zero groups; Start -1 and Length 0 when no group is zero.
struct TZeroRun {
  int Start = -1;
  int Length = 0;
};
TZeroRun FindZeroRun(const TIPv6Groups& Groups);

inline uint16_t ByteSwap16(uint16_t Value) { return __builtin_bswap16(Value); }
inline uint32_t ByteSwap32(uint32_t Value) { return __builtin_bswap32(Value); }
inline uint64_t ByteSwap64(uint64_t Value) { return __builtin_bswap64(Value); }

// An unsigned 128-bit number as two halves.
struct TUInt128 {
  uint64_t Lo = 0;
  uint64_t Hi = 0;
};
// The 16 bytes read as one big-endian number: Hi = bytes 0-7, Lo = bytes 8-15.
TUInt128 ByteSwap128(const TIPv6Bytes& Bytes);
bool UInt128GreaterEqual(const TUInt128& Left, const TUInt128& Right);
bool UInt128LessEqual(const TUInt128& Left, const TUInt128& Right);

// The computer's name: the host name up to its first "."; empty only when the
// system call fails.
std::string GetNodeName();
// The node name within a host name (its first label; the whole name when that is empty).
std::string NodeNameOfHostName(std::string_view HostName);

// StrToIPv4 of the text; false when that gives 255.255.255.255 or 0.0.0.0.
bool TryStrToIPv4(std::string_view Text, uint32_t& V4Addr);
bool IsValidIPv4(std::string_view Text);
bool IsValidIPv6(std::string_view Text);
