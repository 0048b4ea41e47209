// Short copies through the Linux build of the library: the kernel copies only the
// headers of the packets of connections the caller allowed, and the packets themselves
// go on untouched once their records are sent back. Real packets between two network
// namespaces (root needed; skipped otherwise).

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "DivertFixture.h"
#include "PatternStream.h"
#include "QVDriver/Support/PacketBuilder.h"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

class HeaderCopiesTest : public DivertFamilyTest {};

// The ports of a received TCP or UDP packet (or copy), source first.
std::pair<uint16_t, uint16_t> PortsOf(const std::vector<uint8_t>& Packet) {
  WINDIVERT_TCPHDR* tcp = nullptr;
  WINDIVERT_UDPHDR* udp = nullptr;
  WinDivertHelperParsePacket(Packet.data(), static_cast<uint32_t>(Packet.size()), nullptr, nullptr, nullptr, nullptr,
                             nullptr, &tcp, &udp, nullptr, nullptr, nullptr, nullptr);
  if (tcp) return {ntohs(tcp->SrcPort), ntohs(tcp->DstPort)};
  if (udp) return {ntohs(udp->SrcPort), ntohs(udp->DstPort)};
  return {0, 0};
}

// The address text and port of a socket's end.
std::pair<std::string, uint16_t> EndOf(const sockaddr_storage& End) {
  char text[INET6_ADDRSTRLEN] = {};
  if (End.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(End);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    return {text, ntohs(v6.sin6_port)};
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(End);
  inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
  return {text, ntohs(v4.sin_port)};
}

// The IP and transport header of a packet of the connection between two sockets of
// the test, as the library takes a connection's packet to name it.
std::vector<uint8_t> HeadersOf(int Socket, uint8_t Protocol) {
  sockaddr_storage local{}, remote{};
  socklen_t length = sizeof(local);
  getsockname(Socket, reinterpret_cast<sockaddr*>(&local), &length);
  length = sizeof(remote);
  getpeername(Socket, reinterpret_cast<sockaddr*>(&remote), &length);
  const auto [from, fromPort] = EndOf(local);
  const auto [to, toPort] = EndOf(remote);
  const TBytes transport = Protocol == IPPROTO_TCP ? Tcp(fromPort, toPort) : Udp(fromPort, toPort);
  return local.ss_family == AF_INET6 ? IPv6(from, to, Protocol, transport) : IPv4(from, to, Protocol, transport);
}

// A connected UDP socket of one namespace.
TSocket ConnectedUdp(const std::string& Namespace, const std::string& Local, uint16_t LocalPort,
                     const std::string& Remote, uint16_t RemotePort) {
  TNamespaceScope inside(Namespace);
  sockaddr_storage local{}, remote{};
  socklen_t localLength = MakeAddress(Local, LocalPort, local);
  socklen_t remoteLength = MakeAddress(Remote, RemotePort, remote);
  TSocket socket(::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (bind(socket.Get(), reinterpret_cast<sockaddr*>(&local), localLength) != 0 ||
      connect(socket.Get(), reinterpret_cast<sockaddr*>(&remote), remoteLength) != 0)
    return TSocket();
  return socket;
}

TEST_P(HeaderCopiesTest, OnlyAllowedConnectionsLargerPacketsComeShortUntilTakenBack) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(receive.Valid() && send.Valid());
  TReceiver receiver(receive.Get(), send.Get(), 0ms, true);
  const std::string a = LocalA();
  const std::string b = RemoteB();
  // The chosen connection and another one, each a socket at either end.
  TSocket chosenA = ConnectedUdp(FPair->NameA(), a, 7201, b, 7202);
  TSocket chosenB = ConnectedUdp(FPair->NameB(), b, 7202, a, 7201);
  TSocket otherA = ConnectedUdp(FPair->NameA(), a, 7203, b, 7204);
  TSocket otherB = ConnectedUdp(FPair->NameB(), b, 7204, a, 7203);
  ASSERT_TRUE(chosenA.Get() >= 0 && chosenB.Get() >= 0 && otherA.Get() >= 0 && otherB.Get() >= 0);
  const std::vector<uint8_t> chosen = HeadersOf(chosenA.Get(), IPPROTO_UDP);
  const uint32_t ipHeaders = GetParam().IPv6 ? 40 : 20;

  // What the caller changes before each round, and whether the chosen connection's
  // large packets come short in it.
  const struct {
    const char* Name;
    std::function<bool()> Change;
    bool Short;
  } rounds[] = {
      {"before any choice", [] { return true; }, false},
      {"allowed", [&] { return QVDriverCopyHeadersOnly(receive.Get(), chosen.data(), chosen.size(), true); }, true},
      {"taken back", [&] { return QVDriverCopyHeadersOnly(receive.Get(), chosen.data(), chosen.size(), false); },
       false},
      {"allowed again", [&] { return QVDriverCopyHeadersOnly(receive.Get(), chosen.data(), chosen.size(), true); },
       true},
      {"all taken back", [&] { return QVDriverCopyAllWhole(receive.Get()); }, false},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.Name);
    ASSERT_TRUE(round.Change()) << "error " << QVDriverGetLastError();
    const size_t seen = receiver.Received().size();
    for (const size_t size : {1000u, 60u}) {
      const std::string large(size, 'q');
      for (auto [from, to] : {std::pair{&chosenA, &chosenB}, {&chosenB, &chosenA}, {&otherA, &otherB}}) {
        ASSERT_EQ(::send(from->Get(), large.data(), large.size(), 0), static_cast<ssize_t>(size));
        EXPECT_EQ(NextDatagram(to->Get()), large) << "a datagram of " << size << " bytes did not arrive intact";
      }
    }
    const std::vector<TReceived> received = receiver.Received();
    int shortCopies = 0;
    for (size_t index = seen; index < received.size(); ++index) {
      const TReceived& packet = received[index];
      const auto [source, destination] = PortsOf(packet.Packet);
      const bool ofChosen = (source == 7201 && destination == 7202) || (source == 7202 && destination == 7201);
      const uint32_t whole = packet.Addr.WholeLength(static_cast<uint32_t>(packet.Packet.size()));
      const bool large = whole == ipHeaders + 8 + 1000;
      ASSERT_TRUE(large || whole == ipHeaders + 8 + 60) << "a packet of " << whole << " bytes";
      const bool expected = round.Short && ofChosen && large;
      EXPECT_EQ(packet.Addr.ShortCopy(), expected) << "ports " << source << " -> " << destination << ", " << whole;
      if (!packet.Addr.ShortCopy()) continue;
      ++shortCopies;
      // The packet's start, its IP length made the copy's own so that it parses as a packet.
      EXPECT_EQ(packet.Packet.size(), 128u);
    }
    EXPECT_EQ(shortCopies, round.Short ? 2 : 0);
  }
}

TEST_P(HeaderCopiesTest, TcpOfAnAllowedConnectionArrivesIntactAndItsShortCopiesGiveEveryByte) {
  // Sent back at once from where the library read them, or later from the caller's copies
  // (the kernel keeps the packets meanwhile: a short copy is never taken out of it, so
  // the socket slows down while its packets are held); and with the kernel's segment
  // offloads making IPv6 packets larger than 64 KiB, whose length only the record holds.
  const struct {
    const char* Name;
    bool InPlace;
    std::chrono::milliseconds Delay;
    bool BigSegments;
  } cases[] = {{"in place", true, 0ms, false},
               {"copied, delayed", false, 5ms, false},
               {"segments above 64 KiB", true, 0ms, true}};
  uint16_t port = 7210;
  for (const auto& Case : cases) {
    SCOPED_TRACE(Case.Name);
    if (Case.BigSegments)
      for (const auto& [name, device] : {std::pair{FPair->NameA(), "qva"}, std::pair{FPair->NameB(), "qvb"}})
        TNamespacePair::ExecOrRaise(
            name, {"ip", "link", "set", "dev", device, "gso_max_size", "196608", "gro_max_size", "196608"});
    THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
    THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
    ASSERT_TRUE(receive.Valid() && send.Valid());
    TReceiver receiver(receive.Get(), send.Get(), Case.Delay, Case.InPlace);
    sockaddr_storage server{};
    socklen_t length = MakeAddress(RemoteB(), port++, server);
    TSocket listener = Listening(FPair->NameB(), server, length);
    ASSERT_GE(listener.Get(), 0);
    const TSocket client = ConnectedTcp(server, length);
    ASSERT_GE(client.Get(), 0);
    const std::vector<uint8_t> headers = HeadersOf(client.Get(), IPPROTO_TCP);
    ASSERT_TRUE(QVDriverCopyHeadersOnly(receive.Get(), headers.data(), headers.size(), true));
    // Enough that a retransmitted segment, however large, stays a small part of it.
    const size_t Total = Case.BigSegments ? 16 << 20 : 2 << 20;
    const TPatternStream stream = StreamPattern(listener, client, Total, 10s);
    receiver.Stop();
    EXPECT_EQ(stream.Received, Total);
    EXPECT_TRUE(stream.Intact);
    // The outbound segments' payloads, from the whole lengths the records give.
    uint64_t payload = 0;
    int shortCopies = 0;
    uint32_t largest = 0;
    for (const TReceived& packet : receiver.Received()) {
      if (!packet.Addr.Outbound()) continue;
      shortCopies += packet.Addr.ShortCopy();
      largest = std::max(largest, packet.Addr.WholeLength(static_cast<uint32_t>(packet.Packet.size())));
      WINDIVERT_TCPHDR* tcp = nullptr;
      WinDivertHelperParsePacket(packet.Packet.data(), static_cast<uint32_t>(packet.Packet.size()), nullptr, nullptr,
                                 nullptr, nullptr, nullptr, &tcp, nullptr, nullptr, nullptr, nullptr, nullptr);
      ASSERT_NE(tcp, nullptr);
      const uint32_t headersLength = (GetParam().IPv6 ? 40 : 20) + tcp->HdrLength() * 4u;
      payload += packet.Addr.WholeLength(static_cast<uint32_t>(packet.Packet.size())) - headersLength;
    }
    EXPECT_GT(shortCopies, 0);
    if (Case.BigSegments && GetParam().IPv6) {
      EXPECT_GT(largest, 65535u + 40u) << "no segment above 64 KiB came";
    }
    // Every byte once, and only retransmissions beyond.
    EXPECT_GE(payload, Total);
    EXPECT_LT(payload, Total + Total / 20);
  }
}

TEST_P(HeaderCopiesTest, AConnectionAllowedWhileItsPacketsWaitKeepsTheirOrder) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(receive.Valid() && send.Valid());
  // Batches go back a little late, so that the connection's whole packets wait in the
  // queue when it is allowed and its short copies queue beside them.
  TReceiver receiver(receive.Get(), send.Get(), 5ms, false);
  TSocket from = ConnectedUdp(FPair->NameA(), LocalA(), 7231, RemoteB(), 7232);
  TSocket to = ConnectedUdp(FPair->NameB(), RemoteB(), 7232, LocalA(), 7231);
  ASSERT_TRUE(from.Get() >= 0 && to.Get() >= 0);
  int size = 16 << 20;
  setsockopt(to.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  const std::vector<uint8_t> headers = HeadersOf(from.Get(), IPPROTO_UDP);
  constexpr uint32_t Datagrams = 3000;
  std::string datagram(1000, 'o');
  for (uint32_t number = 0; number < Datagrams; ++number) {
    if (number == Datagrams / 3) {
      ASSERT_TRUE(QVDriverCopyHeadersOnly(receive.Get(), headers.data(), headers.size(), true));
    }
    const uint32_t wire = htonl(number);
    std::memcpy(datagram.data(), &wire, sizeof(wire));
    ::send(from.Get(), datagram.data(), datagram.size(), 0);
  }
  // In the order they were sent, whatever was lost on the way.
  int outOfOrder = 0;
  uint32_t last = 0;
  size_t arrived = 0;
  for (std::string got; !(got = NextDatagram(to.Get(), 2000ms)).empty(); ++arrived) {
    uint32_t wire = 0;
    std::memcpy(&wire, got.data(), sizeof(wire));
    const uint32_t number = ntohl(wire);
    if (arrived > 0 && number < last) ++outOfOrder;
    last = number;
  }
  receiver.Stop();
  EXPECT_GT(arrived, Datagrams / 2);
  EXPECT_EQ(outOfOrder, 0) << "of " << arrived << " datagrams";
}

TEST_P(HeaderCopiesTest, AShortCopysPacketWaitsInTheKernelForItsRecordAndGoesNowhereWithout) {
  const std::string a = LocalA();
  const std::string b = RemoteB();
  const std::string datagram(1200, 'h');
  // Sent back after a while: the kernel's own packet arrives then, whole.
  {
    THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
    THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
    ASSERT_TRUE(receive.Valid() && send.Valid());
    TReceiver receiver(receive.Get(), send.Get(), 300ms);
    TSocket fromA = ConnectedUdp(FPair->NameA(), a, 7221, b, 7222);
    TSocket atB = ConnectedUdp(FPair->NameB(), b, 7222, a, 7221);
    const std::vector<uint8_t> headers = HeadersOf(fromA.Get(), IPPROTO_UDP);
    ASSERT_TRUE(QVDriverCopyHeadersOnly(receive.Get(), headers.data(), headers.size(), true));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(fromA.Get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    EXPECT_EQ(NextDatagram(atB.Get(), 3000ms), datagram);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    receiver.Stop();
    const std::vector<TReceived> received = receiver.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].Addr.ShortCopy());
  }
  // Never sent back: dropped.
  {
    THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
    ASSERT_TRUE(receive.Valid());
    TReceiver receiver(receive.Get());
    TSocket fromA = ConnectedUdp(FPair->NameA(), a, 7223, b, 7224);
    TSocket atB = ConnectedUdp(FPair->NameB(), b, 7224, a, 7223);
    const std::vector<uint8_t> headers = HeadersOf(fromA.Get(), IPPROTO_UDP);
    ASSERT_TRUE(QVDriverCopyHeadersOnly(receive.Get(), headers.data(), headers.size(), true));
    ASSERT_EQ(::send(fromA.Get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    EXPECT_EQ(NextDatagram(atB.Get(), 500ms), "");
    receiver.Stop();
    ASSERT_EQ(receiver.Received().size(), 1u);
    EXPECT_TRUE(receiver.Received()[0].Addr.ShortCopy());
  }
}

TEST_F(DivertTest, AllowingBeyondWhatTheKernelsMapHoldsFailsUntilAllComeWholeAgain) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  ASSERT_TRUE(receive.Valid());
  // IPv4 UDP headers of connections that differ in their ports.
  const auto headers = [](uint32_t Index) {
    std::vector<uint8_t> packet(28, 0);
    packet[0] = 0x45;
    packet[3] = 28;
    packet[9] = IPPROTO_UDP;
    packet[12] = 10;
    packet[16] = 10;
    packet[20] = static_cast<uint8_t>(Index >> 8);
    packet[21] = static_cast<uint8_t>(Index);
    packet[22] = static_cast<uint8_t>(1 + (Index >> 16));
    return packet;
  };
  // As many as the service's capture threads may allow together (4 x 16384).
  constexpr uint32_t Capacity = 65536;
  for (uint32_t index = 0; index < Capacity; ++index) {
    const std::vector<uint8_t> packet = headers(index);
    ASSERT_TRUE(QVDriverCopyHeadersOnly(receive.Get(), packet.data(), packet.size(), true)) << index;
  }
  const std::vector<uint8_t> beyond = headers(Capacity);
  EXPECT_FALSE(QVDriverCopyHeadersOnly(receive.Get(), beyond.data(), beyond.size(), true));
  EXPECT_NE(QVDriverGetLastError(), WINDIVERT_ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(QVDriverCopyAllWhole(receive.Get()));
  EXPECT_TRUE(QVDriverCopyHeadersOnly(receive.Get(), beyond.data(), beyond.size(), true));
  // Something that names no connection.
  const std::vector<uint8_t> icmp = [&] {
    std::vector<uint8_t> packet = headers(0);
    packet[9] = IPPROTO_ICMP;
    return packet;
  }();
  EXPECT_FALSE(QVDriverCopyHeadersOnly(receive.Get(), icmp.data(), icmp.size(), true));
  EXPECT_EQ(QVDriverGetLastError(), WINDIVERT_ERROR_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Families, HeaderCopiesTest, ::testing::Values(TFamily{"IPv4", false}, TFamily{"IPv6", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
