/*
 * Converts IPv4 and IPv6 addresses between text and the TIPAddr form, classifies and compares
 * them, and names the local computer. IPv4 values stay in network order throughout, and Octets,
 * FromOctets and HostOrder read or build them byte by byte, so results do not depend on the
 * machine's byte order. IPv6 text is split at its first "::" into a head and a tail (each a
 * TGroupRun read by ReadGroups), and these are placed at the front and back of a zeroed 16-byte
 * result. Printing goes the other way through GroupsOf and FindZeroRun.
 */
#include "IPUtil.h"

#include <algorithm>

#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "Common.Exceptions.h"
#include "Common.Format.h"

namespace {

constexpr std::string_view UnitName = "IPUtil";
// The lines of the unit's consistency checks, as its messages have always named them.
constexpr int ToStringAssertionLine = 1498;
constexpr int IsBroadcastAssertionLine = 1533;
constexpr int IsLoopbackAssertionLine = 1565;
constexpr int IsMulticastAssertionLine = 1577;
constexpr int IsZeroAssertionLine = 1618;
constexpr int InRangeAssertionLine = 1724;

constexpr uint32_t NoneV4Addr = 0xFFFFFFFF;

// The four octets of an address in network order, first octet first.
std::array<uint8_t, 4> Octets(uint32_t V4Addr) {
  std::array<uint8_t, 4> octets;
  std::memcpy(octets.data(), &V4Addr, sizeof(V4Addr));
  return octets;
}

uint32_t FromOctets(const std::array<uint8_t, 4>& Octets) {
  uint32_t value;
  std::memcpy(&value, Octets.data(), sizeof(value));
  return value;
}

// The address as a number with the first octet most significant.
uint32_t HostOrder(uint32_t V4Addr) {
  const auto o = Octets(V4Addr);
  return uint32_t{o[0]} << 24 | uint32_t{o[1]} << 16 | uint32_t{o[2]} << 8 | o[3];
}

// Group i is byte 2i (high) and byte 2i+1 (low), so bytes fe 80 give group 0xfe80.
TIPv6Groups GroupsOf(const TIPv6Bytes& Bytes) {
  TIPv6Groups groups;
  for (size_t i = 0; i < groups.size(); ++i)
    groups[i] = static_cast<uint16_t>(Bytes[2 * i] << 8 | Bytes[2 * i + 1]);
  return groups;
}

// This is the inverse of GroupsOf for one group; Position runs from 0 to 7.
void StoreGroup(TIPv6Bytes& Bytes, int Position, uint16_t Value) {
  Bytes[2 * Position] = static_cast<uint8_t>(Value >> 8);
  Bytes[2 * Position + 1] = static_cast<uint8_t>(Value);
}

// These six characters are what TrimBlanks removes from either end of an IPv6 text.
bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\v' || C == '\f'; }

std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && IsBlank(Text.front()))
    Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back()))
    Text.remove_suffix(1);
  return Text;
}

// The -1 result marks a non-hexadecimal character, which makes ReadHexGroup fail.
int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The groups of one side of "::" (or of a whole text without it), left to right.
struct TGroupRun {
  TIPv6Groups Groups{};
  int Count = 0;
  // A group had more than four digits; its low four were kept.
  bool Overlong = false;
};

// One group of hexadecimal digits.
bool ReadHexGroup(std::string_view Piece, TGroupRun& Run) {
  // An empty piece comes from a stray single colon at either end of a side, as in "1::2:". A full
  // run means a ninth group.
  if (Piece.empty() || Run.Count == static_cast<int>(Run.Groups.size())) return false;
  uint16_t value = 0;
  for (char c : Piece) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    // The 16-bit shift drops the high digits of an overlong group, so "12345" keeps 0x2345.
    value = static_cast<uint16_t>(value << 4 | digit);
  }
  if (Piece.size() > 4) Run.Overlong = true;
  Run.Groups[Run.Count++] = value;
  return true;
}

// A dotted IPv4 tail: four decimal octets without leading zeros, as two groups.
bool ReadDottedTail(std::string_view Piece, TGroupRun& Run) {
  // A dotted tail needs two free slots, so it fails when seven or more groups are already read.
  if (Run.Count > static_cast<int>(Run.Groups.size()) - 2) return false;
  std::array<uint8_t, 4> octets{};
  size_t index = 0;
  size_t pos = 0;
  while (true) {
    const size_t dot = Piece.find('.', pos);
    const std::string_view part = Piece.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // This rejects a fifth octet, an empty part (as in "1..2"), more than three digits, and
    // leading zeros such as "01".
    if (index == octets.size() || part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    octets[index++] = static_cast<uint8_t>(value);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Fewer than four octets, as in "1.2.3", fail here.
  if (index != octets.size()) return false;
  Run.Groups[Run.Count++] = static_cast<uint16_t>(octets[0] << 8 | octets[1]);
  Run.Groups[Run.Count++] = static_cast<uint16_t>(octets[2] << 8 | octets[3]);
  return true;
}

// Reads the groups of Part, separated by single colons; an empty Part has none.
// With AllowDottedTail the last piece may be a dotted IPv4 address. False on a
// fault; Run then holds the groups read before it.
bool ReadGroups(std::string_view Part, bool AllowDottedTail, TGroupRun& Run) {
  // An empty side of "::", as in "::1" or "fe80::", is valid and adds no groups.
  if (Part.empty()) return true;
  size_t pos = 0;
  while (true) {
    const size_t colon = Part.find(':', pos);
    const bool last = colon == std::string_view::npos;
    const std::string_view piece = Part.substr(pos, last ? std::string_view::npos : colon - pos);
    // Only the last piece may be dotted; a dot in an earlier piece makes ReadHexGroup fail on the
    // ".".
    if (last && AllowDottedTail && piece.find('.') != std::string_view::npos) return ReadDottedTail(piece, Run);
    if (!ReadHexGroup(piece, Run)) return false;
    if (last) return true;
    pos = colon + 1;
  }
}

// The number of groups that the colons of Text separate; a leading or trailing "::"
// stands for one group, like a "::" inside.
size_t GroupCount(std::string_view Text) {
  // "1:2:3:4:5:6:7:8" has seven colons and gives eight. "::1" gives three, minus one for the
  // leading "::", which is two. The size test keeps a bare "::" from being counted down twice, so
  // it gives 2.
  size_t count = static_cast<size_t>(std::count(Text.begin(), Text.end(), ':')) + 1;
  if (Text.starts_with("::")) --count;
  if (Text.size() > 2 && Text.ends_with("::")) --count;
  return count;
}

} // namespace

// ---------------------------------------------------------------------------
// TIPAddr

TIPAddr TIPAddr::Create(uint32_t V4Addr) {
  TIPAddr addr;
  addr.Ver = atIPv4;
  // Written as bytes, so the rest of the shared place stays zero.
  std::memcpy(addr.V6Addr.data(), &V4Addr, sizeof(V4Addr));
  return addr;
}

TIPAddr TIPAddr::Create(const TIPv6Bytes& V6Addr) {
  TIPAddr addr;
  addr.Ver = atIPv6;
  addr.V6Addr = V6Addr;
  return addr;
}

TIPAddr TIPAddr::FromString(std::string_view Text) {
  if (Text.find(':') != std::string_view::npos) return Create(StrToIPv6(Text));
  if (Text.find('.') != std::string_view::npos) return Create(StrToIPv4(Text));
  throw EConvertError(Format(UnrecognisedIPAddressFormat, std::string(Text).c_str()));
}

std::string TIPAddr::ToString() const {
  switch (Ver) {
  case atIPv4:
    return IPv4ToStr(V4Addr);
  case atIPv6:
    return IPv6ToStr(V6Addr);
  }
  // This is reached only when Ver holds neither of the enum's two values.
  RaiseAssertionFailure(UnitName, ToStringAssertionLine);
}

bool TIPAddr::InRange(const TIPAddr& Lo, const TIPAddr& Hi) const {
  // Mixed families count as out of range rather than as an error.
  if (Ver != Lo.Ver || Ver != Hi.Ver) return false;
  switch (Ver) {
  case atIPv4: {
    // Network-order values compared as plain numbers would not follow the dotted order on a
    // little-endian machine, so each side goes through HostOrder first.
    const uint32_t value = HostOrder(V4Addr);
    return HostOrder(Lo.V4Addr) <= value && value <= HostOrder(Hi.V4Addr);
  }
  case atIPv6: {
    // ByteSwap128 makes byte 0 the most significant, so the comparison follows the textual order
    // of the addresses.
    const TUInt128 value = ByteSwap128(V6Addr);
    return UInt128GreaterEqual(value, ByteSwap128(Lo.V6Addr)) && UInt128LessEqual(value, ByteSwap128(Hi.V6Addr));
  }
  }
  RaiseAssertionFailure(UnitName, InRangeAssertionLine);
}

bool TIPAddr::IsZero() const {
  switch (Ver) {
  case atIPv4:
    return V4Addr == 0;
  case atIPv6:
    return V6Addr == TIPv6Bytes{};
  }
  RaiseAssertionFailure(UnitName, IsZeroAssertionLine);
}

bool TIPAddr::IsLoopback() const {
  switch (Ver) {
  case atIPv4:
    return V4Addr == FromOctets({127, 0, 0, 1});
  case atIPv6:
    return V6Addr == TIPv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  }
  RaiseAssertionFailure(UnitName, IsLoopbackAssertionLine);
}

bool TIPAddr::IsPrivate() const {
  switch (Ver) {
  case atIPv4: {
    const auto o = Octets(V4Addr);
    // 172.16/12 means a first octet of 172 and a second from 16 to 31.
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
  }
  case atIPv6:
    // fc00::/7 covers both fc and fd as the first byte, hence the mask 0xFE.
    return (V6Addr[0] & 0xFE) == 0xFC;
  }
  return false;
}

bool TIPAddr::IsLinkLocal() const {
  switch (Ver) {
  case atIPv4: {
    const auto o = Octets(V4Addr);
    return o[0] == 169 && o[1] == 254 && o[2] >= 1 && o[2] <= 254;
  }
  case atIPv6:
    // fe80::/10 means a first byte of fe and the top two bits of the second equal to 10, giving
    // fe80 through febf.
    return V6Addr[0] == 0xFE && (V6Addr[1] & 0xC0) == 0x80;
  }
  return false;
}

bool TIPAddr::IsBroadcast() const {
  switch (Ver) {
  case atIPv4:
    return Octets(V4Addr)[3] == 255;
  case atIPv6:
    return false;
  }
  RaiseAssertionFailure(UnitName, IsBroadcastAssertionLine);
}

bool TIPAddr::IsMulticast() const {
  switch (Ver) {
  case atIPv4: {
    const uint8_t first = Octets(V4Addr)[0];
    return first >= 224 && first <= 239;
  }
  case atIPv6:
    return V6Addr[0] == 0xFF;
  }
  RaiseAssertionFailure(UnitName, IsMulticastAssertionLine);
}

bool TIPAddr::IsGlobal() const {
  return !IsZero() && !IsLoopback() && !IsPrivate() && !IsLinkLocal() && !IsBroadcast() && !IsMulticast();
}

// This compares all twenty bytes, including Ver, Padding and the unused rest of the union for
// IPv4. It relies on every TIPAddr starting from zeroed bytes, as Create and Clear ensure.
bool operator==(const TIPAddr& Left, const TIPAddr& Right) { return std::memcmp(&Left, &Right, sizeof(TIPAddr)) == 0; }

// ---------------------------------------------------------------------------
// IPv4 text

std::string IPv4ToStr(uint32_t V4Addr) {
  const auto o = Octets(V4Addr);
  std::string text;
  for (size_t i = 0; i < o.size(); ++i) {
    if (i > 0) text += '.';
    // std::to_string on a uint8_t prints the number, not a character.
    text += std::to_string(o[i]);
  }
  return text;
}

uint32_t StrToIPv4(std::string_view Text) {
  // A NUL inside the text would end the C string early, and inet_addr would read only its start,
  // so such texts are rejected instead.
  if (Text.find('\0') != std::string_view::npos) return NoneV4Addr;
  return inet_addr(std::string(Text).c_str());
}

bool TryStrToIPv4(std::string_view Text, uint32_t& V4Addr) {
  V4Addr = StrToIPv4(Text);
  return V4Addr != NoneV4Addr && V4Addr != 0;
}

bool IsValidIPv4(std::string_view Text) {
  uint32_t ignored;
  return TryStrToIPv4(Text, ignored);
}

// ---------------------------------------------------------------------------
// IPv6 text

bool TryStrToIPv6(std::string_view Text, TIPv6Bytes& Bytes) {
  // Zeroing first shapes the result of a failure: only the groups read before the fault get
  // written.
  Bytes = {};
  Text = TrimBlanks(Text);
  // More than eight groups fail before any group is converted: the result stays zero.
  if (GroupCount(Text) > 8) return false;
  TGroupRun head;
  TGroupRun tail;
  // Only the first "::" splits the text. A second one leaves an empty piece in the tail, which
  // ReadHexGroup rejects.
  const size_t doubleColon = Text.find("::");
  bool wellFormed;
  if (doubleColon == std::string_view::npos) {
    // Without "::", exactly eight groups are needed, with a dotted tail counting as two.
    wellFormed = ReadGroups(Text, true, head) && head.Count == 8;
  } else {
    // "::" stands for at least one zero group, so at most seven are written.
    wellFormed = ReadGroups(Text.substr(0, doubleColon), false, head) &&
                 ReadGroups(Text.substr(doubleColon + 2), true, tail) && head.Count + tail.Count <= 7;
  }
  // Head groups are stored even on failure, so Bytes keeps what was read before the fault.
  for (int i = 0; i < head.Count; ++i)
    StoreGroup(Bytes, i, head.Groups[i]);
  if (!wellFormed) return false;
  for (int i = 0; i < tail.Count; ++i)
    StoreGroup(Bytes, 8 - tail.Count + i, tail.Groups[i]);
  // An overlong group makes the result false, even though its low digits are stored.
  return !head.Overlong && !tail.Overlong;
}

TIPv6Bytes StrToIPv6(std::string_view Text) {
  TIPv6Bytes bytes;
  TryStrToIPv6(Text, bytes);
  return bytes;
}

bool IsValidIPv6(std::string_view Text) {
  TIPv6Bytes ignored;
  return TryStrToIPv6(Text, ignored);
}

TZeroRun FindZeroRun(const TIPv6Groups& Groups) {
  TZeroRun best;
  const int count = static_cast<int>(Groups.size());
  for (int start = 0; start < count; ++start) {
    int length = 0;
    while (start + length < count && Groups[start + length] == 0)
      ++length;
    // Strictly greater keeps the first of equal-length runs. Starts inside a run are also tried,
    // but they are shorter and never win.
    if (length > best.Length) best = {start, length};
  }
  return best;
}

std::string IPv6ToStr(const TIPv6Bytes& Bytes) {
  static constexpr char HexDigits[] = "0123456789abcdef";
  const TIPv6Groups groups = GroupsOf(Bytes);
  const TZeroRun run = FindZeroRun(groups);
  std::string text;
  // The longest form is 39 characters: eight four-digit groups and seven colons.
  text.reserve(39);
  for (int i = 0; i < 8; ++i) {
    // With no zero group, run.Start is -1 and this branch never runs.
    if (i == run.Start) {
      // A leading run needs both colons, while elsewhere the previous group already wrote one. For
      // example, groups 1,0,0,0,0,0,0,0 give "1:" then ":", and the loop ends, giving "1::".
      text += i == 0 ? "::" : ":";
      i += run.Length - 1;
      continue;
    }
    const uint16_t group = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (group >> shift) & 0xF;
      // Leading zero digits are skipped, but the last digit is always written, so a zero group
      // outside the run prints as "0".
      if (digit != 0 || started || shift == 0) {
        text += HexDigits[digit];
        started = true;
      }
    }
    if (i != 7) text += ':';
  }
  return text;
}

// ---------------------------------------------------------------------------
// 128-bit comparison

TUInt128 ByteSwap128(const TIPv6Bytes& Bytes) {
  TUInt128 value;
  for (size_t i = 0; i < 8; ++i) {
    // Each step shifts in the next byte, so byte 0 ends in the top of Hi and byte 8 in the top of
    // Lo.
    value.Hi = value.Hi << 8 | Bytes[i];
    value.Lo = value.Lo << 8 | Bytes[8 + i];
  }
  return value;
}

bool UInt128GreaterEqual(const TUInt128& Left, const TUInt128& Right) {
  // Hi decides the comparison, and Lo is consulted only when the two Hi halves are equal.
  return Left.Hi != Right.Hi ? Left.Hi > Right.Hi : Left.Lo >= Right.Lo;
}

bool UInt128LessEqual(const TUInt128& Left, const TUInt128& Right) {
  return Left.Hi != Right.Hi ? Left.Hi < Right.Hi : Left.Lo <= Right.Lo;
}

// ---------------------------------------------------------------------------
// Computer name

std::string NodeNameOfHostName(std::string_view HostName) {
  // Without a dot, find gives npos and substr keeps the whole name.
  const std::string_view label = HostName.substr(0, HostName.find('.'));
  // A name starting with "." has an empty first label, so the whole name is returned.
  return std::string(label.empty() ? HostName : label);
}

std::string GetNodeName() {
  // The extra zeroed byte keeps the name terminated even if gethostname truncates it without a
  // NUL.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return NodeNameOfHostName(name);
}
