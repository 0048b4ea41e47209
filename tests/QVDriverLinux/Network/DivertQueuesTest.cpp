// Handles whose packets come through several kernel queues, one receiving thread per
// queue: real traffic between two network namespaces (root needed; skipped otherwise).

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>

#include "DivertFixture.h"
#include "Support/Eventually.h"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t Queues = 4;
// Addresses of side B: the kernel picks a connection's queue by a hash of its two
// addresses, so this many address pairs leave no queue unused but by a chance of 4e-6.
constexpr int PeerAddresses = 48;

// Receives from each queue of a handle in a thread of its own, as the service's capture
// threads do, and notes which queue each connection's packets came through. With a send
// handle each batch goes back at once, gathered where the library read it.
class TQueueReceivers {
public:
  TQueueReceivers(WINDIVERT_HANDLE Receive, WINDIVERT_HANDLE Send) : FReceive(Receive), FSend(Send) {
    for (uint32_t queue = 0; queue < Queues; ++queue)
      FThreads.emplace_back([this, queue] { Run(queue); });
  }
  ~TQueueReceivers() { Stop(); }

  void Stop() {
    WinDivertShutdown(FReceive, WINDIVERT_SHUTDOWN_RECV);
    for (std::thread& thread : FThreads)
      if (thread.joinable()) thread.join();
  }
  // The queues that each connection's packets (both ways) came through, by connection.
  std::map<std::string, std::set<uint32_t>> QueuesOfConnections() {
    std::lock_guard guard(FLock);
    return FQueuesOf;
  }
  std::set<uint32_t> QueuesUsed() {
    std::set<uint32_t> used;
    for (const auto& [connection, queues] : QueuesOfConnections())
      used.insert(queues.begin(), queues.end());
    return used;
  }
  size_t Packets() {
    std::lock_guard guard(FLock);
    return FPackets;
  }
  // Errors other than the end by shutdown.
  std::vector<uint32_t> Errors() {
    std::lock_guard guard(FLock);
    return FErrors;
  }

private:
  void Run(uint32_t Queue) {
    std::vector<QVDRIVER_PACKET> packets(WINDIVERT_BATCH_MAX);
    std::vector<WINDIVERT_ADDRESS> addresses(packets.size());
    for (;;) {
      auto count = static_cast<uint32_t>(packets.size());
      if (!QVDriverRecvInPlaceFrom(FReceive, Queue, packets.data(), addresses.data(), &count)) {
        const uint32_t error = QVDriverGetLastError();
        std::lock_guard guard(FLock);
        if (error != WINDIVERT_ERROR_NO_DATA) FErrors.push_back(error);
        return;
      }
      {
        std::lock_guard guard(FLock);
        FPackets += count;
        for (uint32_t index = 0; index < count; ++index)
          FQueuesOf[ConnectionOf(packets[index])].insert(Queue);
      }
      if (FSend != nullptr && !QVDriverSendGathered(FSend, packets.data(), addresses.data(), count)) {
        std::lock_guard guard(FLock);
        FErrors.push_back(QVDriverGetLastError());
      }
    }
  }

  // Both ends of an IPv4 packet's connection, the same text both ways.
  static std::string ConnectionOf(const QVDRIVER_PACKET& Packet) {
    WINDIVERT_IPHDR* ip = nullptr;
    WINDIVERT_TCPHDR* tcp = nullptr;
    WINDIVERT_UDPHDR* udp = nullptr;
    WinDivertHelperParsePacket(Packet.Data, Packet.Length, &ip, nullptr, nullptr, nullptr, nullptr, &tcp, &udp, nullptr,
                               nullptr, nullptr, nullptr);
    if (ip == nullptr) return "?";
    const auto end = [](uint32_t Address, uint16_t Port) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &Address, text, sizeof(text));
      return std::string(text) + ":" + std::to_string(ntohs(Port));
    };
    const uint16_t source = tcp ? tcp->SrcPort : udp ? udp->SrcPort : 0;
    const uint16_t destination = tcp ? tcp->DstPort : udp ? udp->DstPort : 0;
    const std::string from = end(ip->SrcAddr, source), to = end(ip->DstAddr, destination);
    return std::to_string(ip->Protocol) + " " + std::min(from, to) + " " + std::max(from, to);
  }

  WINDIVERT_HANDLE FReceive;
  WINDIVERT_HANDLE FSend;
  std::mutex FLock;
  std::map<std::string, std::set<uint32_t>> FQueuesOf;
  size_t FPackets = 0;
  std::vector<uint32_t> FErrors;
  std::vector<std::thread> FThreads;
};

class DivertQueuesTest : public DivertTest {
protected:
  void SetUp() override {
    DivertTest::SetUp();
    if (IsSkipped()) return;
    std::string script;
    for (int index = 0; index < PeerAddresses; ++index)
      script += "ip addr add " + PeerAddress(index) + "/24 dev qvb && ";
    TNamespacePair::ExecOrRaise(FPair->NameB(), {"sh", "-c", script + "true"});
  }
  // Side B's further addresses, in the pair's network.
  std::string PeerAddress(int Index) const {
    const std::string& own = FPair->AddressB();
    return own.substr(0, own.rfind('.') + 1) + std::to_string(100 + Index);
  }
};

// "<flow> <sequence>" and back.
std::string Numbered(int Flow, int Sequence) { return std::to_string(Flow) + " " + std::to_string(Sequence); }
std::pair<int, int> NumbersOf(const std::string& Text) {
  const size_t space = Text.find(' ');
  if (space == std::string::npos) return {-1, -1};
  return {std::stoi(Text.substr(0, space)), std::stoi(Text.substr(space + 1))};
}

TEST_F(DivertQueuesTest, EachConnectionKeepsToOneQueueAndItsOrderWhileAllQueuesCarryTraffic) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY, TQueues{Queues});
  // Sent back through another handle, as the service's reinjection does: the record finds the queue.
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(receive.Valid()) << "error " << receive.OpenError();
  ASSERT_TRUE(send.Valid());
  TQueueReceivers receivers(receive.Get(), send.Get());

  // Datagrams of every flow, numbered, interleaved across the flows, both ways.
  constexpr int Rounds = 100;
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7401);
  a.LargeBuffers();
  std::vector<std::unique_ptr<TUdpPeer>> peers;
  for (int flow = 0; flow < PeerAddresses; ++flow) {
    peers.push_back(std::make_unique<TUdpPeer>(FPair->NameB(), PeerAddress(flow), 7402));
    peers.back()->LargeBuffers(1 << 20);
  }
  // TCP streams to several of the addresses at the same time.
  constexpr int Streams = 8;
  constexpr size_t StreamBytes = 1 << 20;
  const auto byteAt = [](size_t Index, int Stream) { return static_cast<uint8_t>(Index * 31 + Index / 997 + Stream); };
  TSocket listener;
  {
    TNamespaceScope inB(FPair->NameB());
    listener = TSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage any{};
    const socklen_t length = MakeAddress("0.0.0.0", 7403, any);
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&any), length), 0);
    ASSERT_EQ(listen(listener.Get(), Streams), 0);
  }
  std::vector<std::thread> clients;
  for (int stream = 0; stream < Streams; ++stream) {
    clients.emplace_back([&, stream] {
      sockaddr_storage server{};
      const socklen_t length = MakeAddress(PeerAddress(stream * 5), 7403, server);
      TSocket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (connect(client.Get(), reinterpret_cast<sockaddr*>(&server), length) != 0) return;
      std::vector<uint8_t> data(StreamBytes);
      for (size_t i = 0; i < data.size(); ++i)
        data[i] = byteAt(i, stream);
      for (size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(client.Get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
  }
  for (int round = 0; round < Rounds; ++round)
    for (int flow = 0; flow < PeerAddresses; ++flow)
      a.SendTo(PeerAddress(flow), 7402, Numbered(flow, round));

  // Every stream arrives whole; which stream a connection is, its first bytes tell.
  std::vector<bool> intact(Streams, false);
  for (int accepted = 0; accepted < Streams; ++accepted) {
    pollfd waiting{listener.Get(), POLLIN, 0};
    ASSERT_GT(poll(&waiting, 1, 10000), 0) << "connection " << accepted;
    TSocket connection(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval timeout{10, 0};
    setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::vector<uint8_t> received;
    std::vector<uint8_t> chunk(1 << 16);
    while (received.size() < StreamBytes) {
      const ssize_t n = recv(connection.Get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    ASSERT_EQ(received.size(), StreamBytes) << "connection " << accepted;
    const int stream = static_cast<uint8_t>(received[0] - byteAt(0, 0));
    ASSERT_LT(stream, Streams);
    bool whole = true;
    for (size_t i = 0; i < StreamBytes && whole; ++i)
      whole = received[i] == byteAt(i, stream);
    intact[stream] = whole;
  }
  for (std::thread& client : clients)
    client.join();
  EXPECT_EQ(std::count(intact.begin(), intact.end(), true), Streams);

  // Each flow's datagrams arrive all and in order, there and back.
  for (int flow = 0; flow < PeerAddresses; ++flow)
    for (int round = 0; round < Rounds; ++round)
      ASSERT_EQ(peers[flow]->Receive(), Numbered(flow, round)) << "to " << PeerAddress(flow);
  for (int round = 0; round < Rounds; ++round)
    for (int flow = 0; flow < PeerAddresses; ++flow)
      peers[flow]->SendTo(FPair->AddressA(), 7401, Numbered(flow, round));
  std::vector<int> next(PeerAddresses, 0);
  for (int datagram = 0; datagram < Rounds * PeerAddresses; ++datagram) {
    const auto [flow, sequence] = NumbersOf(a.Receive());
    ASSERT_GE(flow, 0) << "datagram " << datagram << " did not come";
    ASSERT_EQ(sequence, next[flow]) << "from " << PeerAddress(flow);
    ++next[flow];
  }

  receivers.Stop();
  EXPECT_TRUE(receivers.Errors().empty());
  const auto queuesOf = receivers.QueuesOfConnections();
  EXPECT_EQ(queuesOf.size(), static_cast<size_t>(PeerAddresses + Streams));
  for (const auto& [connection, queues] : queuesOf)
    EXPECT_EQ(queues.size(), 1u) << connection << " came through several queues";
  EXPECT_EQ(receivers.QueuesUsed().size(), Queues);
}

TEST_F(DivertQueuesTest, ClosingTheHandleLetsWhatEveryQueueHeldGoAndFreesTheQueues) {
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7411);
  std::vector<std::unique_ptr<TUdpPeer>> peers;
  for (int flow = 0; flow < PeerAddresses; ++flow)
    peers.push_back(std::make_unique<TUdpPeer>(FPair->NameB(), PeerAddress(flow), 7412));
  // Twice: the queue numbers of the first handle are free again for the second.
  for (int handle = 0; handle < 2; ++handle) {
    SCOPED_TRACE(handle);
    THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY, TQueues{Queues});
    ASSERT_TRUE(receive.Valid()) << "error " << receive.OpenError();
    TQueueReceivers receivers(receive.Get(), nullptr);
    for (int flow = 0; flow < PeerAddresses; ++flow)
      a.SendTo(PeerAddress(flow), 7412, Numbered(flow, handle));
    ASSERT_TRUE(Eventually([&] { return receivers.Packets() >= static_cast<size_t>(PeerAddresses); }));
    receivers.Stop();
    EXPECT_EQ(receivers.QueuesUsed().size(), Queues);
    EXPECT_EQ(peers[0]->Receive(50ms), "") << "a packet went on before its handle closed";
    receive.Close();
    for (int flow = 0; flow < PeerAddresses; ++flow)
      EXPECT_EQ(peers[flow]->Receive(), Numbered(flow, handle)) << "to " << PeerAddress(flow);
  }
  // With no handle open, traffic flows.
  a.SendTo(PeerAddress(1), 7412, "free");
  EXPECT_EQ(peers[1]->Receive(), "free");
}

TEST_F(DivertQueuesTest, AnyQueueReceiveTakesFromEveryQueueAndTwoHandlesEachGetQueuesOfTheirOwn) {
  // Two handles of several queues side by side; the first one's plain receive reads all its queues.
  THandle first("!impostor && !loopback && udp", WINDIVERT_FLAG_RECV_ONLY, TQueues{Queues});
  THandle second("!impostor && !loopback && tcp", WINDIVERT_FLAG_RECV_ONLY, TQueues{Queues});
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(first.Valid()) << "error " << first.OpenError();
  ASSERT_TRUE(second.Valid()) << "error " << second.OpenError();
  ASSERT_TRUE(send.Valid());
  TReceiver receiver(first.Get(), send.Get());
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7421);
  std::vector<std::unique_ptr<TUdpPeer>> peers;
  for (int flow = 0; flow < PeerAddresses; ++flow) {
    peers.push_back(std::make_unique<TUdpPeer>(FPair->NameB(), PeerAddress(flow), 7422));
    a.SendTo(PeerAddress(flow), 7422, Numbered(flow, 0));
  }
  for (int flow = 0; flow < PeerAddresses; ++flow)
    EXPECT_EQ(peers[flow]->Receive(), Numbered(flow, 0)) << "to " << PeerAddress(flow);
  receiver.Stop();
  EXPECT_EQ(receiver.Received().size(), static_cast<size_t>(PeerAddresses));
}

TEST_F(DivertTest, QueueCountsAndQueuesOutOfRangeAreRefused) {
  const struct {
    const char* Name;
    uint64_t Flags;
    uint32_t Queues;
  } refused[] = {{"no queue", WINDIVERT_FLAG_RECV_ONLY, 0},
                 {"too many", WINDIVERT_FLAG_RECV_ONLY, QVDRIVER_QUEUES_MAX + 1},
                 {"sniffing", WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 2},
                 {"send-only", WINDIVERT_FLAG_SEND_ONLY, 2}};
  for (const auto& Case : refused) {
    THandle handle(DivertAll, Case.Flags, TQueues{Case.Queues});
    EXPECT_FALSE(handle.Valid()) << Case.Name;
    EXPECT_EQ(handle.OpenError(), WINDIVERT_ERROR_INVALID_PARAMETER) << Case.Name;
  }
  // A queue that the handle does not have, and handles that receive from no queue.
  THandle one(DivertAll, WINDIVERT_FLAG_RECV_ONLY, TQueues{1});
  THandle two(DivertAll, WINDIVERT_FLAG_RECV_ONLY, TQueues{2});
  THandle sniff(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY);
  ASSERT_TRUE(one.Valid() && two.Valid() && sniff.Valid());
  QVDRIVER_PACKET packet{};
  WINDIVERT_ADDRESS addr{};
  for (const auto& [handle, queue] : {std::pair{one.Get(), 1u}, std::pair{two.Get(), 2u}, std::pair{sniff.Get(), 0u}}) {
    uint32_t count = 1;
    EXPECT_FALSE(QVDriverRecvInPlaceFrom(handle, queue, &packet, &addr, &count)) << queue;
    EXPECT_EQ(QVDriverGetLastError(), WINDIVERT_ERROR_INVALID_PARAMETER) << queue;
  }
}

} // namespace
