/*
 * Converts IPv4 bytes, host-order IPv4 words, IPv6 bytes, flow-tuple words and address text into
 * the two 64-bit halves of a TAddress128, and back into tuple words, with every IPv4 form landing
 * in the mapped range.
 */
#include "QVDriver.Address.h"

#include <arpa/inet.h>

#include <string>

namespace QVDriver {

namespace {
constexpr uint64_t IPv4MappedPrefix = uint64_t{0xFFFF} << 32;

uint64_t ReadBigEndian64(const uint8_t* Bytes) {
  uint64_t Value = 0;
  for (int i = 0; i < 8; ++i)
    Value = (Value << 8) | Bytes[i];
  return Value;
}
} // namespace

TAddress128 TAddress128::FromIPv4(const uint8_t (&Bytes)[4]) {
  return FromIPv4((uint32_t{Bytes[0]} << 24) | (uint32_t{Bytes[1]} << 16) | (uint32_t{Bytes[2]} << 8) | Bytes[3]);
}

TAddress128 TAddress128::FromIPv4(uint32_t HostOrder) { return {0, IPv4MappedPrefix | HostOrder}; }

TAddress128 TAddress128::FromIPv6(const uint8_t (&Bytes)[16]) {
  return {ReadBigEndian64(Bytes), ReadBigEndian64(Bytes + 8)};
}

TAddress128 TAddress128::FromWords(const uint32_t (&Words)[4]) {
  // Words[3] is the most significant word, so it tops High and Words[0] ends Low; ToWords undoes
  // exactly this split.
  return {(uint64_t{Words[3]} << 32) | Words[2], (uint64_t{Words[1]} << 32) | Words[0]};
}

std::optional<TAddress128> TAddress128::FromText(std::string_view Text) {
  // Text longer than INET6_ADDRSTRLEN cannot be an address; the copy supplies the terminator
  // inet_pton needs, and a colon picks the IPv6 parser.
  if (Text.empty() || Text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string Terminated(Text);
  if (Text.find(':') == std::string_view::npos) {
    uint8_t Bytes[4];
    if (inet_pton(AF_INET, Terminated.c_str(), Bytes) != 1) return std::nullopt;
    return FromIPv4(Bytes);
  }
  uint8_t Bytes[16];
  if (inet_pton(AF_INET6, Terminated.c_str(), Bytes) != 1) return std::nullopt;
  return FromIPv6(Bytes);
}

void TAddress128::ToWords(uint32_t (&Words)[4]) const {
  Words[0] = static_cast<uint32_t>(Low);
  Words[1] = static_cast<uint32_t>(Low >> 32);
  Words[2] = static_cast<uint32_t>(High);
  Words[3] = static_cast<uint32_t>(High >> 32);
}

} // namespace QVDriver
