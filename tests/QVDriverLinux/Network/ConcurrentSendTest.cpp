// Several threads sending through one handle at the same time, as the service's capture
// threads do on their fast path: real packets between two network namespaces (root
// needed; skipped otherwise).

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DivertFixture.h"

using namespace qvtest;

namespace {

constexpr uint16_t Port = 7501;
constexpr uint32_t PayloadSize = 1400; // whole within the pair's MTU
constexpr uint32_t HeadersSize = 28;   // IPv4 and UDP

// The payload byte at Index of datagram Sequence of sender Thread: every datagram's
// bytes tell which one it is, so a datagram made of two others shows.
uint8_t PayloadByte(int Thread, int Sequence, uint32_t Index) {
  return static_cast<uint8_t>(Thread * 131 + Sequence * 7 + Index);
}

// A UDP datagram from side A to side B without checksums: the library finishes them
// when it sends a packet it did not take from the kernel.
std::vector<uint8_t> Datagram(const TNamespacePair& Pair, int Thread, int Sequence) {
  std::vector<uint8_t> packet(HeadersSize + PayloadSize);
  packet[0] = 0x45;
  const auto total = htons(static_cast<uint16_t>(packet.size()));
  std::memcpy(&packet[2], &total, 2);
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  inet_pton(AF_INET, Pair.AddressA().c_str(), &packet[12]);
  inet_pton(AF_INET, Pair.AddressB().c_str(), &packet[16]);
  const uint16_t ports[] = {htons(Port), htons(Port), htons(static_cast<uint16_t>(8 + PayloadSize))};
  std::memcpy(&packet[20], ports, sizeof(ports));
  for (uint32_t index = 0; index < PayloadSize; ++index)
    packet[HeadersSize + index] = PayloadByte(Thread, Sequence, index);
  packet[HeadersSize] = static_cast<uint8_t>(Thread);
  packet[HeadersSize + 1] = static_cast<uint8_t>(Sequence >> 8);
  packet[HeadersSize + 2] = static_cast<uint8_t>(Sequence);
  return packet;
}

// Which datagram Data is, or nothing when its bytes are not all of one datagram.
std::optional<std::pair<int, int>> DatagramOf(const std::string& Data) {
  if (Data.size() != PayloadSize) return std::nullopt;
  const auto byte = [&](uint32_t Index) { return static_cast<uint8_t>(Data[Index]); };
  const int thread = byte(0), sequence = byte(1) << 8 | byte(2);
  for (uint32_t index = 3; index < PayloadSize; ++index)
    if (byte(index) != PayloadByte(thread, sequence, index)) return std::nullopt;
  return std::make_pair(thread, sequence);
}

TEST_F(DivertTest, PacketsSentSideBySideThroughOneHandleArriveEachWholeAndOnce) {
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(send.Valid()) << "error " << send.OpenError();
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), Port);
  b.LargeBuffers(32 << 20);

  constexpr int Threads = 4, Rounds = 50, Batch = 8;
  std::vector<std::thread> senders;
  for (int thread = 0; thread < Threads; ++thread) {
    senders.emplace_back([&, thread] {
      WINDIVERT_ADDRESS addr{};
      addr.SetLayer(WINDIVERT_LAYER_NETWORK);
      addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, true);
      addr.Network.IfIdx = InterfaceA();
      const std::vector<WINDIVERT_ADDRESS> addresses(Batch, addr);
      for (int round = 0; round < Rounds; ++round) {
        std::vector<std::vector<uint8_t>> packets;
        std::vector<QVDRIVER_PACKET> gathered;
        for (int index = 0; index < Batch; ++index) {
          packets.push_back(Datagram(*FPair, thread, round * Batch + index));
          gathered.push_back({packets.back().data(), static_cast<uint32_t>(packets.back().size())});
        }
        QVDriverSendGathered(send.Get(), gathered.data(), addresses.data(), Batch);
      }
    });
  }
  for (std::thread& sender : senders)
    sender.join();

  // A busy machine may drop a datagram on the way; none arrives mixed or twice.
  std::set<std::pair<int, int>> arrived;
  std::set<int> threadsHeard;
  for (std::string data = b.Receive(); !data.empty(); data = b.Receive(std::chrono::milliseconds(200))) {
    const auto datagram = DatagramOf(data);
    ASSERT_TRUE(datagram.has_value()) << "a datagram arrived mixed from others";
    EXPECT_TRUE(arrived.insert(*datagram).second)
        << "datagram " << datagram->second << " of thread " << datagram->first << " arrived twice";
    threadsHeard.insert(datagram->first);
  }
  EXPECT_EQ(threadsHeard.size(), static_cast<size_t>(Threads));
}

} // namespace
