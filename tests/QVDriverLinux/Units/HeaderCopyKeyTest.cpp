/*
 * Checks that HeaderCopyKeyOf reads a flow key (IP version, addresses, ports) from the start of an
 * IPv4 or IPv6 packet, in its own direction or swapped when the third argument is true, and gives
 * no key when the ports cannot be read. The builders make only the fields it reads, with ports
 * 1000 to 2000.
 */
#include "Linux.HeaderCopies.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// The first bytes of an IPv4 packet: header length in words, protocol, fragment
// bytes, then ports 1000 -> 2000 at the transport header.
std::vector<uint8_t> IPv4(uint8_t Protocol, uint8_t Words = 5, uint8_t Fragment0 = 0x40, uint8_t Fragment1 = 0) {
  // Words 32-bit header words plus 8 transport bytes; Words 6 makes a 24-byte header, so the ports
  // sit at 24, not 20.
  std::vector<uint8_t> packet(Words * 4u + 8, 0);
  packet[0] = static_cast<uint8_t>(0x40 | Words);
  packet[6] = Fragment0;
  packet[7] = Fragment1;
  packet[9] = Protocol;
  const uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(std::begin(addresses), std::end(addresses), packet.begin() + 12);
  const size_t transport = Words * 4u;
  packet[transport + 0] = 0x03; // 1000
  packet[transport + 1] = 0xe8;
  packet[transport + 2] = 0x07; // 2000
  packet[transport + 3] = 0xd0;
  return packet;
}

// 40-byte fixed header plus 8 transport bytes: source fd00::1 at bytes 8 to 23, destination
// fd00::2 at 24 to 39, ports from 40.
std::vector<uint8_t> IPv6(uint8_t NextHeader) {
  std::vector<uint8_t> packet(48, 0);
  packet[0] = 0x60;
  packet[6] = NextHeader;
  packet[8] = 0xfd;
  packet[23] = 1;
  packet[24] = 0xfd;
  packet[39] = 2;
  packet[40] = 0x03;
  packet[41] = 0xe8;
  packet[42] = 0x07;
  packet[43] = 0xd0;
  return packet;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> Packet, size_t Length) {
  Packet.resize(Length);
  return Packet;
}

TEST(HeaderCopyKeyTest, ThePacketsOwnDirectionAndTheOtherOneSwapAddressesAndPorts) {
  // Both families with TCP and UDP, one IPv4 packet carrying a 24-byte header.
  for (const std::vector<uint8_t>& packet : {IPv4(6), IPv4(17, 6), IPv6(6), IPv6(17)}) {
    const auto forward = HeaderCopyKeyOf(packet.data(), static_cast<uint32_t>(packet.size()), false);
    const auto back = HeaderCopyKeyOf(packet.data(), static_cast<uint32_t>(packet.size()), true);
    ASSERT_TRUE(forward && back);
    EXPECT_EQ(forward->IPVersion, packet[0] >> 4);
    EXPECT_EQ(ntohs(forward->SourcePort), 1000);
    EXPECT_EQ(ntohs(forward->DestinationPort), 2000);
    EXPECT_EQ(back->Source, forward->Destination);
    EXPECT_EQ(back->Destination, forward->Source);
    EXPECT_EQ(back->SourcePort, forward->DestinationPort);
    EXPECT_EQ(back->DestinationPort, forward->SourcePort);
    // IPv4 fills the first 4 bytes of each address only.
    if (forward->IPVersion == 4) {
      EXPECT_EQ(forward->Source[3], 1);
      EXPECT_EQ(forward->Source[4], 0);
    }
  }
}

TEST(HeaderCopyKeyTest, PacketsWithoutPortsTheProgramCanReadHaveNoKey) {
  // 0x20 sets More Fragments at offset 0, and 0x00 0x08 is offset 8 (64 bytes). Next header 0 puts
  // a hop-by-hop header before the ports. 22 bytes end after the source port. Bytes of 0x50 give
  // version 5.
  const struct {
    const char* Name;
    std::vector<uint8_t> Packet;
  } cases[] = {
      {"ICMP", IPv4(1)},
      {"a first fragment", IPv4(6, 5, 0x20)},
      {"a later fragment", IPv4(17, 5, 0x00, 0x08)},
      {"an IPv6 extension header first", IPv6(0)},
      {"cut before the ports", Cut(IPv4(6), 22)},
      {"no IP", std::vector<uint8_t>(40, 0x50)},
  };
  for (const auto& Case : cases)
    EXPECT_FALSE(HeaderCopyKeyOf(Case.Packet.data(), static_cast<uint32_t>(Case.Packet.size()), false)) << Case.Name;
}

} // namespace
