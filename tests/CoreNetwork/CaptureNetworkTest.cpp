// The capture threads with the real packet-diversion library: real programs in one
// network namespace talk to servers in another, while the service's threads divert
// (or copy) their traffic. Needs root; skipped otherwise.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureFixture.h"
#include "Support/Eventually.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"
#include "TcpServers.h"
#include "TrafficClient.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

constexpr uint16_t TcpPort = 6101;
constexpr uint16_t DownloadPort = 6102;
constexpr uint16_t UdpPort = 6103;
constexpr uint16_t EchoPort = 6104;

// The servers in namespace B: TCP that checks the pattern and answers with a fixed
// number of bytes, a download source, a TCP echo, and a UDP echo that notes each
// datagram's number.
class TServers {
public:
  static constexpr uint64_t ReplyBytes = 300000;

  explicit TServers(const TNamespacePair& Pair) {
    TNamespaceScope inB(Pair.NameB());
    // On every address of side B, which may have more than its first.
    FTcp = std::make_unique<TAnsweringServer>(ListenTcp("0.0.0.0", TcpPort), ReplyBytes);
    FDownload = std::make_unique<TBulkServer>(ListenTcp("0.0.0.0", DownloadPort), TBulkServer::Sends);
    FEcho = std::make_unique<TEchoServer>(ListenTcp(Pair.AddressB(), EchoPort));
    sockaddr_storage local{};
    socklen_t length = MakeAddress(Pair.AddressB(), UdpPort, local);
    FUdp = TSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int size = 8 << 20;
    setsockopt(FUdp.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    if (bind(FUdp.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0) throw std::runtime_error("udp bind");
    FUdpThread = std::thread([this] { ServeUdp(); });
  }
  ~TServers() {
    FStop = true;
    shutdown(FUdp.Get(), SHUT_RDWR);
    FUdpThread.join();
  }

  uint64_t TcpBytes() const { return FTcp->Bytes(); }
  bool TcpIntact() const { return FTcp->Intact(); }
  // Datagram numbers that arrived more than once.
  int Duplicates() {
    std::scoped_lock guard(FLock);
    int duplicates = 0;
    for (const auto& [number, count] : FDatagrams)
      duplicates += count - 1;
    return duplicates;
  }
  size_t DistinctDatagrams() {
    std::scoped_lock guard(FLock);
    return FDatagrams.size();
  }

private:
  void ServeUdp() {
    std::vector<uint8_t> datagram(65536);
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof(peer);
      ssize_t n =
          recvfrom(FUdp.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n <= 0 || FStop) return;
      if (n >= 4) {
        uint32_t number;
        std::memcpy(&number, datagram.data(), sizeof(number));
        std::scoped_lock guard(FLock);
        ++FDatagrams[ntohl(number)];
      }
      sendto(FUdp.Get(), datagram.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  }

  std::unique_ptr<TAnsweringServer> FTcp;
  std::unique_ptr<TBulkServer> FDownload;
  std::unique_ptr<TEchoServer> FEcho;
  TSocket FUdp;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::map<uint32_t, int> FDatagrams;
  std::thread FUdpThread;
};

class CaptureNetworkTest : public TCaptureFixture<TServers> {
protected:
  // Gives a process (started with a start delay) its control before it sends anything.
  void Control(uint32_t ProcessId, const std::function<void(TShapingParams&)>& Change) {
    TProcessItem& process = World->Process(ProcessId);
    TLockGuard guard(*World->Table);
    Change(process.ShapingParams());
  }
  void LimitReceiving(uint32_t ProcessId, int32_t LimitKiB) {
    Control(ProcessId, [LimitKiB](TShapingParams& Params) {
      Params.SetCtrlType(ctLimited);
      Params.SetRecvLimit(LimitKiB);
    });
  }
};

class CaptureModes : public CaptureNetworkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CaptureModes, AProgramsTcpAndUdpTrafficIsAttributedToItAndCountedBothWays) {
  StartService(GetParam());
  constexpr uint64_t SentBytes = 200000;
  TTrafficClient tcp(*Pair, {"tcp", Pair->AddressB(), std::to_string(TcpPort), std::to_string(SentBytes), "0"});
  ASSERT_EQ(tcp.Wait(), 0);
  EXPECT_EQ(tcp.Bytes(), TServers::ReplyBytes);
  // Every byte counts from the first packet on, headers included (IP and TCP, about 52
  // bytes a segment, fewer where segmentation offload keeps segments whole), plus the
  // handshake, the acknowledgements of the other direction and the closing.
  const auto within = [](uint64_t Counted, uint64_t Payload) {
    return Counted >= Payload && Counted < Payload + Payload / 10;
  };
  EXPECT_TRUE(Eventually([&] {
    const TCounts counts = Counts(tcp.Pid());
    return within(counts.Send, SentBytes) && within(counts.Recv, TServers::ReplyBytes);
  })) << "sent "
      << Counts(tcp.Pid()).Send << ", received " << Counts(tcp.Pid()).Recv;

  constexpr int Datagrams = 50;
  constexpr int DatagramSize = 500;
  TTrafficClient udp(*Pair, {"udp", Pair->AddressB(), std::to_string(UdpPort), std::to_string(Datagrams),
                             std::to_string(DatagramSize), "0"});
  ASSERT_EQ(udp.Wait(), 0);
  EXPECT_EQ(udp.Bytes(), static_cast<uint64_t>(Datagrams));
  // Datagrams have no other packets: exactly their IP bytes, the first one too.
  const uint64_t datagramBytes = Datagrams * (20 + 8 + DatagramSize);
  EXPECT_TRUE(Eventually([&] {
    const TCounts counts = Counts(udp.Pid());
    return counts.Send == datagramBytes && counts.Recv == datagramBytes;
  })) << "sent "
      << Counts(udp.Pid()).Send << ", received " << Counts(udp.Pid()).Recv << " of " << datagramBytes;
}

TEST_P(CaptureModes, EveryShortConnectionCountsOnItsProgram) {
  StartService(GetParam());
  // Connections that end within a millisecond or so, of several programs at once: their
  // flow events and the copies of their packets reach the service in any order, often
  // after the connection is gone.
  constexpr int Programs = 10;
  constexpr int Connections = 20;
  constexpr uint64_t Size = 2000;
  std::vector<std::unique_ptr<TTrafficClient>> clients;
  for (int i = 0; i < Programs; ++i)
    clients.push_back(std::make_unique<TTrafficClient>(
        *Pair, std::vector<std::string>{"echo", Pair->AddressB(), std::to_string(EchoPort), std::to_string(Connections),
                                        std::to_string(Size), "0"}));
  // Each way: the payload, and per connection a handful of header-only packets
  // (handshake, acknowledgements, close) of 52 to 60 bytes and the data segments' headers.
  const uint64_t payload = Connections * Size;
  const uint64_t most = payload + Connections * 8 * 60;
  for (auto& client : clients) {
    ASSERT_EQ(client->Wait(), 0);
    ASSERT_EQ(client->Bytes(), payload);
  }
  for (auto& client : clients) {
    const uint32_t pid = client->Pid();
    EXPECT_TRUE(Eventually([&] {
      const TCounts counts = Counts(pid);
      return counts.Send >= payload && counts.Send <= most && counts.Recv >= payload && counts.Recv <= most;
    })) << "sent "
        << Counts(pid).Send << ", received " << Counts(pid).Recv << " of " << payload;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureModes, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Sniff" : "Divert"; });

TEST_F(CaptureNetworkTest, ABlockedProgramsConnectionFailsWhileAnotherProgramsWorks) {
  StartService(false);
  TTrafficClient blocked(*Pair, {"tcp", Pair->AddressB(), std::to_string(TcpPort), "1000", "500"});
  Control(blocked.Pid(), [](TShapingParams& Params) { Params.SetCtrlType(ctBlocked); });
  TTrafficClient other(*Pair, {"tcp", Pair->AddressB(), std::to_string(TcpPort), "1000", "500"});
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(other.Bytes(), TServers::ReplyBytes);
  EXPECT_EQ(blocked.Wait(), 2) << "the blocked program's connection came about";
}

TEST_F(CaptureNetworkTest, AProgramBlockedAtItsFirstConnectionMovesNothing) {
  // The block comes with the flow event of the program's first connection (the
  // executable is blocked automatically when first seen), which reaches the service
  // only after the connection's first packet: nothing may pass meanwhile.
  const std::string image = "/usr/bin/qv-blocked-at-once";
  {
    TLockGuard guard(*World->Table);
    World->Table->AutoBlock(guard).Add(std::make_unique<TAutoBlockItem>(image));
  }
  StartService(false);
  for (const char* mode : {"download", "tcp"}) {
    const std::string port = std::to_string(std::string(mode) == "download" ? DownloadPort : TcpPort);
    const std::string amount = std::string(mode) == "download" ? "1500" : "100000";
    // The short start delay only lets the test name the program's image first; its
    // process is not in the table until its first flow event.
    TTrafficClient blocked(*Pair, {mode, Pair->AddressB(), port, amount, "100"});
    World->Processes.Start(blocked.Pid(), FakeProcess{image});
    EXPECT_EQ(blocked.Wait(), 2) << mode << ": the blocked program's connection came about";
    EXPECT_EQ(blocked.Bytes(), 0u) << mode;
    TProcessItem* process = World->Find(blocked.Pid());
    ASSERT_NE(process, nullptr) << mode << ": the program's flow was never seen";
    TLockGuard guard(*World->Table);
    EXPECT_EQ(process->ShapingParams().CtrlType(), ctBlocked) << mode;
  }
  EXPECT_EQ(Servers->TcpBytes(), 0u) << "the blocked program's data reached the server";
}

TEST_F(CaptureNetworkTest, ALimitedProgramIsHeldNearItsLimit) {
  StartService(false);
  constexpr int32_t LimitKiB = 256;
  constexpr int Milliseconds = 4000;
  TTrafficClient download(
      *Pair, {"download", Pair->AddressB(), std::to_string(DownloadPort), std::to_string(Milliseconds), "500"});
  LimitReceiving(download.Pid(), LimitKiB);
  ASSERT_EQ(download.Wait(), 0);
  const double rate = static_cast<double>(download.Bytes()) / (Milliseconds / 1000.0);
  const double limit = LimitKiB * 1024.0;
  // The first second's tokens build up from nothing; payload is a little less than the IP bytes shaped.
  // What arrived before the limit took hold (up to a window's worth, more on a busy machine)
  // came at full speed, which unlimited is thousands of times the limit.
  EXPECT_GT(rate, limit * 0.6) << rate / 1024 << " KiB/s";
  EXPECT_LT(rate, limit * 1.25) << rate / 1024 << " KiB/s";
}

// With a limit in force and nothing queued the shaping timer sleeps; the program's first
// packet wakes it, and the bucket holds the second's worth that filled while it slept,
// so the program gets that at once and then its limit, as with a timer that never slept.
TEST_F(CaptureNetworkTest, TheShapingTimerSleepsWhileALimitedProgramIsQuietAndItsBucketStillFills) {
  StartService(false);
  constexpr int32_t LimitKiB = 64;
  constexpr int Milliseconds = 2000;
  TTrafficClient download(
      *Pair, {"download", Pair->AddressB(), std::to_string(DownloadPort), std::to_string(Milliseconds), "2500"});
  LimitReceiving(download.Pid(), LimitKiB);
  const auto asleep = [&] { return World->Table->ShapingAsleep(); };
  EXPECT_TRUE(Eventually(asleep, std::chrono::milliseconds(2000))) << "the timer ticked with nothing queued";
  ASSERT_EQ(download.Wait(), 0);
  const double passed = static_cast<double>(Counts(download.Pid()).Recv);
  const double second = LimitKiB * 1024.0;
  EXPECT_GT(passed, second * 2.5) << passed / 1024 << " KiB passed";
  EXPECT_LT(passed, second * 3.4) << passed / 1024 << " KiB passed";
  // What the server still sent waits under the limit: lifted, it drains, and the timer sleeps again.
  Control(download.Pid(), [](TShapingParams& Params) { Params.SetCtrlType(ctRegular); });
  EXPECT_TRUE(Eventually(asleep, std::chrono::milliseconds(5000))) << "the timer kept ticking after the queues drained";
}

TEST_F(CaptureNetworkTest, ProgramsSpreadOverSeveralCaptureThreadsAreCountedLimitedAndBlockedRight) {
  // The kernel picks a connection's queue by its two addresses: each program talks to an
  // address of side B of its own, so that the connections spread over the queues.
  constexpr int Programs = 12;
  std::string script;
  const std::string& own = Pair->AddressB();
  const auto address = [&](int Index) { return own.substr(0, own.rfind('.') + 1) + std::to_string(100 + Index); };
  for (int index = 0; index < Programs + 2; ++index)
    script += "ip addr add " + address(index) + "/24 dev qvb && ";
  TNamespacePair::ExecOrRaise(Pair->NameB(), {"sh", "-c", script + "true"});
  constexpr uint32_t Queues = 4;
  StartService(false, Queues);
  ASSERT_EQ(Threads->CaptureThreads(), Queues);

  constexpr int32_t LimitKiB = 256;
  constexpr int Milliseconds = 3000;
  TTrafficClient limited(
      *Pair, {"download", address(Programs), std::to_string(DownloadPort), std::to_string(Milliseconds), "500"});
  LimitReceiving(limited.Pid(), LimitKiB);
  TTrafficClient blocked(*Pair, {"tcp", address(Programs + 1), std::to_string(TcpPort), "1000", "500"});
  Control(blocked.Pid(), [](TShapingParams& Params) { Params.SetCtrlType(ctBlocked); });
  constexpr uint64_t SentBytes = 2 << 20;
  std::vector<std::unique_ptr<TTrafficClient>> clients;
  for (int index = 0; index < Programs; ++index)
    clients.push_back(
        std::make_unique<TTrafficClient>(*Pair, std::vector<std::string>{"tcp", address(index), std::to_string(TcpPort),
                                                                         std::to_string(SentBytes), "500"}));

  for (auto& client : clients) {
    ASSERT_EQ(client->Wait(), 0);
    EXPECT_EQ(client->Bytes(), TServers::ReplyBytes);
  }
  // Packets count with their headers, and each way also carries the acknowledgements of
  // the other way's data: at most one packet of 60 bytes per segment of 1448.
  const auto within = [](uint64_t Counted, uint64_t Payload, uint64_t OtherWay) {
    return Counted >= Payload && Counted < Payload + Payload / 10 + OtherWay / 20;
  };
  for (auto& client : clients) {
    const uint32_t pid = client->Pid();
    EXPECT_TRUE(Eventually([&] {
      const TCounts counts = Counts(pid);
      return within(counts.Send, SentBytes, TServers::ReplyBytes) &&
             within(counts.Recv, TServers::ReplyBytes, SentBytes);
    })) << "sent "
        << Counts(pid).Send << ", received " << Counts(pid).Recv;
  }
  EXPECT_EQ(Servers->TcpBytes(), SentBytes * Programs);
  EXPECT_TRUE(Servers->TcpIntact());
  EXPECT_EQ(blocked.Wait(), 2) << "the blocked program's connection came about";
  // The limit over the run, and at most the second's worth that its bucket may hold at the start.
  ASSERT_EQ(limited.Wait(), 0);
  const uint64_t downloaded = limited.Bytes();
  const double second = LimitKiB * 1024.0;
  const double seconds = Milliseconds / 1000.0;
  EXPECT_GT(static_cast<double>(downloaded), second * seconds * 0.6) << downloaded / 1024 << " KiB";
  EXPECT_LT(static_cast<double>(downloaded), second * (seconds + 1) * 1.1) << downloaded / 1024 << " KiB";
}

TEST_F(CaptureNetworkTest, SwitchingBetweenSniffAndDivertLosesNoByteAndDuplicatesNoDatagram) {
  StartService(false);
  constexpr uint64_t SentBytes = 40 << 20;
  constexpr int Datagrams = 2000;
  TTrafficClient tcp(*Pair, {"tcp", Pair->AddressB(), std::to_string(TcpPort), std::to_string(SentBytes), "300"});
  TTrafficClient udp(*Pair,
                     {"udp", Pair->AddressB(), std::to_string(UdpPort), std::to_string(Datagrams), "200", "300"});
  // Delayed, so that packets wait in the queues whenever the threads are replaced.
  for (const uint32_t processId : {tcp.Pid(), udp.Pid()})
    Control(processId, [](TShapingParams& Params) {
      Params.SetCtrlType(ctDelayed);
      Params.SetRecvDelay(20);
      Params.SetSendDelay(20);
    });
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    bool sniff = false;
    while (!done) {
      std::this_thread::sleep_for(150ms);
      sniff = !sniff;
      Threads->Replace(sniff);
    }
  });
  const int tcpStatus = tcp.Wait();
  const int udpStatus = udp.Wait();
  done = true;
  switcher.join();
  ASSERT_EQ(tcpStatus, 0);
  ASSERT_EQ(udpStatus, 0);
  EXPECT_EQ(Servers->TcpBytes(), SentBytes);
  EXPECT_TRUE(Servers->TcpIntact());
  EXPECT_EQ(tcp.Bytes(), TServers::ReplyBytes);
  EXPECT_EQ(Servers->Duplicates(), 0);
  EXPECT_LE(udp.Bytes(), static_cast<uint64_t>(Datagrams)) << "an echo arrived twice";
  EXPECT_GT(Servers->DistinctDatagrams(), static_cast<size_t>(Datagrams) * 9 / 10);
}

} // namespace
