// No packet of a blocked program gets out, whether it opens a new socket for each
// datagram (connected or not), a TCP connection, or keeps one unconnected UDP socket
// across restarts of the service: the capture threads with the real library, and the
// whole service, in network namespaces. What reaches the peer is counted by the peer's
// own packet filter. Needs root; skipped otherwise.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureFixture.h"
#include "ServiceCommands.h"
#include "Support/Eventually.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceProcess.h"
#include "Support/TempFolder.h"
#include "Support/TrafficProbe.h"
#include "TcpServers.h"
#include "TrafficClient.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

constexpr uint16_t UdpPort = 6301;
constexpr uint16_t TcpPort = 6302;

// Namespace B's side: a UDP socket and a TCP listener that nothing reads, and rules of
// its packet filter that count every datagram and every connection attempt that arrives.
class TPeer {
public:
  explicit TPeer(const TNamespacePair& Pair) : FNamespace(Pair.NameB()) {
    TNamespaceScope inB(Pair.NameB());
    sockaddr_storage local{};
    const socklen_t length = MakeAddress(Pair.AddressB(), UdpPort, local);
    FUdp = TSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (bind(FUdp.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0) throw std::runtime_error("udp bind");
    FTcp = ListenTcp(Pair.AddressB(), TcpPort);
    for (const std::string& rule :
         {"-p udp --dport " + std::to_string(UdpPort), "-p tcp --syn --dport " + std::to_string(TcpPort)}) {
      std::vector<std::string> command = {"iptables", "-A", "INPUT"};
      std::istringstream words(rule);
      for (std::string word; words >> word;)
        command.push_back(word);
      TNamespacePair::ExecOrRaise(FNamespace, command);
    }
  }

  // The datagrams and connection attempts that arrived so far.
  uint64_t Datagrams() const { return Counted("udp dpt:" + std::to_string(UdpPort)); }
  uint64_t ConnectionAttempts() const { return Counted("tcp dpt:" + std::to_string(TcpPort)); }

private:
  uint64_t Counted(const std::string& Rule) const {
    std::istringstream lines(RunCapturing({"ip", "netns", "exec", FNamespace, "iptables", "-nvxL", "INPUT"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(Rule) == std::string::npos) continue;
      std::istringstream fields(line);
      uint64_t packets = 0;
      fields >> packets;
      return packets;
    }
    throw std::runtime_error("no counting rule for " + Rule);
  }

  std::string FNamespace;
  TSocket FUdp;
  TSocket FTcp;
};

// The traffic client's arguments for datagrams from new sockets and for a connection.
std::vector<std::string> NewSockets(const TNamespacePair& Pair, int Datagrams, int StartDelayMs) {
  return {"udpnew",
          Pair.AddressB(),
          std::to_string(UdpPort),
          std::to_string(Datagrams),
          "200",
          std::to_string(StartDelayMs)};
}
std::vector<std::string> Connection(const TNamespacePair& Pair, int StartDelayMs) {
  return {"tcp", Pair.AddressB(), std::to_string(TcpPort), "1000", std::to_string(StartDelayMs)};
}

// The same through a shell that runs the client in its place, as a script ending in
// "exec program" does.
TCommandLine ThroughShell(const std::vector<std::string>& Arguments) {
  std::string script = "exec \"$0\"";
  for (const std::string& argument : Arguments)
    script += " " + argument;
  return {{"bash", "-c", script, QV_TRAFFIC_CLIENT}};
}

class BlockedUdpCaptureTest : public TCaptureFixture<TPeer> {};

TEST_F(BlockedUdpCaptureTest, NoDatagramNorConnectionAttemptOfABlockedProgramReachesThePeer) {
  StartService(false);
  constexpr int Datagrams = 20;
  TTrafficClient udp(*Pair, NewSockets(*Pair, Datagrams, 500));
  TTrafficClient tcp(*Pair, Connection(*Pair, 500));
  for (const uint32_t pid : {udp.Pid(), tcp.Pid()}) {
    TProcessItem& process = World->Process(pid);
    TLockGuard guard(*World->Table);
    process.ShapingParams().SetCtrlType(ctBlocked);
  }
  ASSERT_EQ(udp.Wait(), 0);
  EXPECT_EQ(udp.Bytes(), static_cast<uint64_t>(Datagrams)) << "the program could not send";
  EXPECT_EQ(tcp.Wait(), 2) << "the blocked program's connection came about";
  EXPECT_EQ(Servers->Datagrams(), 0u) << "datagrams of the blocked program reached the peer";
  EXPECT_EQ(Servers->ConnectionAttempts(), 0u) << "connection attempts of the blocked program reached the peer";
  // Another program's datagrams from new sockets all arrive, counted on it.
  TTrafficClient free(*Pair, NewSockets(*Pair, Datagrams, 0));
  ASSERT_EQ(free.Wait(), 0);
  EXPECT_TRUE(Eventually([&] { return Servers->Datagrams() == static_cast<uint64_t>(Datagrams); }))
      << Servers->Datagrams() << " of " << Datagrams << " datagrams arrived";
  EXPECT_TRUE(Eventually([&] { return Counts(free.Pid()).Send == Datagrams * (20u + 8u + 200u); }))
      << "sent " << Counts(free.Pid()).Send;
}

TEST_F(BlockedUdpCaptureTest, AConnectionToAProgramsListenerIsNamedAtItsFirstPacketAndPassesAtOnce) {
  StartService(false);
  // A program of namespace A (the test itself) listens; the peer connects to it. Its
  // first packet, held until its owner is known, is named by the listener.
  TSocket listener = [&] {
    TNamespaceScope inA(Pair->NameA());
    return ListenTcp(Pair->AddressA(), TcpPort);
  }();
  TNamespaceScope inB(Pair->NameB());
  sockaddr_storage server{};
  const socklen_t length = MakeAddress(Pair->AddressA(), TcpPort, server);
  const TSocket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&server), length), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // Not waiting out the time given to a connection whose owner is not found.
  EXPECT_LT(took, std::chrono::milliseconds(TPendingFlows::OpeningWaitLimitMs / 2));
  EXPECT_TRUE(Eventually([&] { return Counts(static_cast<uint32_t>(getpid())).Connections == 1; }))
      << "the connection was not named after the listener's program";
}

// The whole service, started in namespace A, with the address filter off.
class BlockedUdpServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string reason = NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    Pair = std::make_unique<TNamespacePair>();
    Peer = std::make_unique<TPeer>(*Pair);
  }

  std::unique_ptr<TServiceProcess> StartService() { return StartUnfilteredService(*Pair, Folder.Path()); }

  // Blocks the traffic client's program through a first run of it, which the scan
  // lists; the block is stored for its later runs.
  void BlockTheClient() {
    TTrafficClient first(*Pair, {"udpstream", Pair->AddressB(), std::to_string(UdpPort), "10", "10", "20000"});
    ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(Pair->NameA(), first.Pid()) >= 0; }, Widened(10s)));
    ASSERT_TRUE(SendCommand(Pair->NameA(), XmlSetProcessLimit, Control(first.Pid(), ctBlocked)).Status);
    ASSERT_TRUE(WaitFor([&] { return Diverts(Pair->NameA()); }, Widened(10s))) << ServiceRules(Pair->NameA());
  }

  TempFolder Folder;
  std::unique_ptr<TNamespacePair> Pair;
  std::unique_ptr<TPeer> Peer;
};

TEST_F(BlockedUdpServiceTest, NewSocketsOfABlockedProgramGetNothingOutStartedDirectlyOrThroughAShell) {
  auto service = StartService();
  ASSERT_TRUE(service);
  BlockTheClient();
  constexpr int Runs = 3;
  constexpr int Datagrams = 20;
  int attempts = 0;
  for (int run = 0; run < Runs; ++run) {
    std::vector<std::unique_ptr<TTrafficClient>> clients;
    clients.push_back(std::make_unique<TTrafficClient>(*Pair, NewSockets(*Pair, Datagrams, 0)));
    clients.push_back(std::make_unique<TTrafficClient>(*Pair, ThroughShell(NewSockets(*Pair, Datagrams, 0))));
    clients.push_back(std::make_unique<TTrafficClient>(*Pair, Connection(*Pair, 0)));
    clients.push_back(std::make_unique<TTrafficClient>(*Pair, ThroughShell(Connection(*Pair, 0))));
    for (size_t index = 0; index < clients.size(); ++index) {
      const int status = clients[index]->Wait();
      if (index < 2) {
        EXPECT_EQ(status, 0);
        attempts += Datagrams;
      } else {
        EXPECT_EQ(status, 2) << "the blocked program's connection came about";
      }
    }
  }
  const uint64_t arrived = Peer->Datagrams();
  std::printf("%llu of %d datagrams of the blocked program reached the peer, %llu connection attempts\n",
              static_cast<unsigned long long>(arrived), attempts,
              static_cast<unsigned long long>(Peer->ConnectionAttempts()));
  EXPECT_EQ(arrived, 0u);
  EXPECT_EQ(Peer->ConnectionAttempts(), 0u);
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

class BlockedUdpRestartTest : public BlockedUdpServiceTest, public ::testing::WithParamInterface<bool> {};

// A blocked program keeps one unconnected UDP socket sending across a stop (or a kill)
// and a new start of the service: connection tracking holds its flow from the time no
// service watched, so only the socket's owner, looked up by its local address and port,
// names the program; from the new start on nothing of it gets out again.
TEST_P(BlockedUdpRestartTest, ALongLivedUnconnectedSocketOfABlockedProgramStaysBlockedAcrossARestart) {
  const bool killed = GetParam();
  auto service = StartService();
  ASSERT_TRUE(service);
  BlockTheClient();
  TTrafficClient stream(*Pair, {"udpstream", Pair->AddressB(), std::to_string(UdpPort), "60000", "100", "0"});
  std::this_thread::sleep_for(1s);
  const uint64_t before = Peer->Datagrams();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(Peer->Datagrams(), before) << "the blocked program's datagrams get out before the restart";
  if (killed) {
    kill(service->Pid(), SIGKILL);
    service.reset();
  } else {
    ASSERT_TRUE(service->Terminate(30s)) << service->Output();
  }
  // Unwatched, the datagrams flow and connection tracking notes their flow.
  const uint64_t stopped = Peer->Datagrams();
  ASSERT_TRUE(WaitFor([&] { return Peer->Datagrams() > stopped + 100; }, Widened(5s)));
  service = StartService();
  ASSERT_TRUE(service);
  ASSERT_TRUE(WaitFor([&] { return Diverts(Pair->NameA()); }, Widened(10s))) << ServiceRules(Pair->NameA());
  // The stored block takes hold as the packet threads start; a moment later nothing passes.
  std::this_thread::sleep_for(Widened(2s));
  const uint64_t restarted = Peer->Datagrams();
  std::this_thread::sleep_for(3s);
  const uint64_t leaked = Peer->Datagrams() - restarted;
  std::printf("%s: %llu datagrams of the blocked program reached the peer in 3 s after the restart\n",
              killed ? "killed" : "stopped", static_cast<unsigned long long>(leaked));
  EXPECT_EQ(leaked, 0u);
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

INSTANTIATE_TEST_SUITE_P(Restarts, BlockedUdpRestartTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "AfterAKill" : "AfterAStop"; });

} // namespace
