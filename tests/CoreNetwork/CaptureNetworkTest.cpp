// The capture threads with the real packet-diversion library: real programs in one
// network namespace talk to servers in another, while the service's threads divert
// (or copy) their traffic. Needs root; skipped otherwise.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "Core.ProcessTable.h"
#include "Core.Threads.h"
#include "EchoServer.h"
#include "Support/CaptureWorld.h"
#include "Support/Eventually.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"

extern char** environ;

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

constexpr uint16_t TcpPort = 6101;
constexpr uint16_t DownloadPort = 6102;
constexpr uint16_t UdpPort = 6103;
constexpr uint16_t EchoPort = 6104;

// The byte at Offset of the pattern the client sends (as in TrafficClient.cpp).
uint8_t PatternByte(uint64_t Offset) { return static_cast<uint8_t>((Offset * 131 + Offset / 251) & 0xFF); }

// A run of the traffic client: a program of its own in namespace A.
class TClient {
public:
  TClient(const std::string& Namespace, std::vector<std::string> Arguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Arguments.insert(Arguments.begin(), QV_TRAFFIC_CLIENT);
    std::vector<char*> argv;
    for (std::string& argument : Arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    TNamespaceScope inside(Namespace);
    const int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FOutput = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start the traffic client");
    FProcessId = static_cast<uint32_t>(FPid);
  }
  ~TClient() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      Wait();
    }
    close(FOutput);
  }

  uint32_t Pid() const { return FProcessId; }
  // Waits for the end; the exit status (-1 when killed), the printed number in Value.
  int Wait(uint64_t* Value = nullptr) {
    std::string output;
    char chunk[256];
    for (ssize_t n; (n = read(FOutput, chunk, sizeof(chunk))) > 0;)
      output.append(chunk, static_cast<size_t>(n));
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    if (Value != nullptr) *Value = output.empty() ? 0 : std::stoull(output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t FPid = -1; // -1 once the process has been waited for
  uint32_t FProcessId = 0;
  int FOutput = -1;
};

// The servers in namespace B: TCP that checks the pattern and answers with a fixed
// number of bytes, a download source, a TCP echo, and a UDP echo that notes each
// datagram's number.
class TServers {
public:
  static constexpr uint64_t ReplyBytes = 300000;

  explicit TServers(const TNamespacePair& Pair) {
    TNamespaceScope inB(Pair.NameB());
    // On every address of side B, which may have more than its first.
    FTcp = ListenTcp("0.0.0.0", TcpPort);
    FDownload = ListenTcp("0.0.0.0", DownloadPort);
    FEcho = std::make_unique<TEchoServer>(ListenTcp(Pair.AddressB(), EchoPort));
    sockaddr_storage local{};
    socklen_t length = MakeAddress(Pair.AddressB(), UdpPort, local);
    FUdp = TSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int size = 8 << 20;
    setsockopt(FUdp.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    if (bind(FUdp.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0) throw std::runtime_error("udp bind");
    FThreads.emplace_back([this] { ServeTcp(); });
    FThreads.emplace_back([this] { ServeDownload(); });
    FThreads.emplace_back([this] { ServeUdp(); });
  }
  ~TServers() {
    FStop = true;
    for (TSocket* socket : {&FTcp, &FDownload, &FUdp})
      shutdown(socket->Get(), SHUT_RDWR);
    for (std::thread& thread : FThreads)
      thread.join();
  }

  uint64_t TcpBytes() const { return FTcpBytes; }
  bool TcpIntact() const { return !FCorrupt; }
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
  void ServeTcp() {
    for (;;) {
      int fd = accept(FTcp.Get(), nullptr, nullptr);
      if (fd < 0) return;
      std::thread([this, fd] {
        TSocket connection(fd);
        std::vector<uint8_t> chunk(65536);
        uint64_t offset = 0;
        for (ssize_t n; (n = recv(fd, chunk.data(), chunk.size(), 0)) > 0;) {
          for (ssize_t i = 0; i < n; ++i)
            if (chunk[static_cast<size_t>(i)] != PatternByte(offset + static_cast<uint64_t>(i))) FCorrupt = true;
          offset += static_cast<uint64_t>(n);
        }
        FTcpBytes += offset;
        std::vector<uint8_t> reply(ReplyBytes, 'r');
        for (size_t sent = 0; sent < reply.size();) {
          ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }).detach();
    }
  }

  void ServeDownload() {
    for (;;) {
      int fd = accept(FDownload.Get(), nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd] {
        TSocket connection(fd);
        std::vector<uint8_t> chunk(65536, 'd');
        while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
      }).detach();
    }
  }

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

  TSocket FTcp;
  TSocket FDownload;
  TSocket FUdp;
  std::unique_ptr<TEchoServer> FEcho;
  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FTcpBytes{0};
  std::atomic<bool> FCorrupt{false};
  std::mutex FLock;
  std::map<uint32_t, int> FDatagrams;
  std::vector<std::thread> FThreads;
};

// The service's threads, opened in namespace A: the capture threads as many as the
// engine makes, or Queues of them.
class TServiceThreads {
public:
  TServiceThreads(TCaptureWorld& World, const std::string& Namespace, bool SniffMode,
                  uint32_t Queues = TEnqueueThread::DefaultQueueCount())
      : FWorld(World), FNamespace(Namespace), FQueues(Queues) {
    TNamespaceScope inA(FNamespace);
    FFlow = std::make_unique<TFlowThread>(FWorld.Environment());
    FFlow->Start();
    StartQueueThreads(SniffMode);
  }
  uint32_t CaptureThreads() const { return FEnqueue->QueueCount(); }
  ~TServiceThreads() {
    StopQueueThreads();
    FFlow.reset();
  }

  // Replaces the queue threads, as the engine does when the sniff decision changes.
  void Replace(bool SniffMode) {
    StopQueueThreads();
    TNamespaceScope inA(FNamespace);
    StartQueueThreads(SniffMode);
  }

private:
  void StartQueueThreads(bool SniffMode) {
    FEnqueue = std::make_unique<TEnqueueThread>(FWorld.Environment(), SniffMode, FQueues);
    FDequeue = std::make_unique<TDequeueThread>(FWorld.Environment(), SniffMode);
    FEnqueue->Start();
    FDequeue->Start();
  }
  void StopQueueThreads() {
    FEnqueue.reset();
    FDequeue.reset();
  }

  TCaptureWorld& FWorld;
  std::string FNamespace;
  uint32_t FQueues;
  std::unique_ptr<TFlowThread> FFlow;
  std::unique_ptr<TEnqueueThread> FEnqueue;
  std::unique_ptr<TDequeueThread> FDequeue;
};

class CaptureNetworkTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string missing = NamespacesUnavailable();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Pair = std::make_unique<TNamespacePair>();
    Servers = std::make_unique<TServers>(*Pair);
    World = std::make_unique<TCaptureWorld>(Driver, false);
  }
  void TearDown() override {
    Threads.reset();
    World.reset();
    Servers.reset();
    Pair.reset();
  }

  void StartService(bool SniffMode, uint32_t Queues = TEnqueueThread::DefaultQueueCount()) {
    Threads = std::make_unique<TServiceThreads>(*World, Pair->NameA(), SniffMode, Queues);
  }

  // Gives a process (started with a start delay) its control before it sends anything.
  void Control(uint32_t ProcessId, const std::function<void(TShapingParams&)>& Change) {
    TProcessItem& process = World->Process(ProcessId);
    TLockGuard guard(*World->Table);
    Change(process.ShapingParams());
  }

  struct TCounts {
    uint64_t Recv = 0;
    uint64_t Send = 0;
    int Connections = 0;
  };
  TCounts Counts(uint32_t ProcessId) {
    TLockGuard guard(*World->Table);
    TProcessItem* process = World->Table->GetItem(ProcessId);
    if (process == nullptr) return {};
    return {process->RecvFlow().ByteCount(), process->SendFlow().ByteCount(), process->Connections().Count()};
  }

  TWinDivertLibrary Driver{QV_DRIVER_PATH};
  std::unique_ptr<TNamespacePair> Pair;
  std::unique_ptr<TServers> Servers;
  std::unique_ptr<TCaptureWorld> World;
  std::unique_ptr<TServiceThreads> Threads;
};

class CaptureModes : public CaptureNetworkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CaptureModes, AProgramsTcpAndUdpTrafficIsAttributedToItAndCountedBothWays) {
  StartService(GetParam());
  constexpr uint64_t SentBytes = 200000;
  TClient tcp(Pair->NameA(), {"tcp", Pair->AddressB(), std::to_string(TcpPort), std::to_string(SentBytes), "0"});
  uint64_t received = 0;
  ASSERT_EQ(tcp.Wait(&received), 0);
  EXPECT_EQ(received, TServers::ReplyBytes);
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
  TClient udp(Pair->NameA(), {"udp", Pair->AddressB(), std::to_string(UdpPort), std::to_string(Datagrams),
                              std::to_string(DatagramSize), "0"});
  uint64_t echoes = 0;
  ASSERT_EQ(udp.Wait(&echoes), 0);
  EXPECT_EQ(echoes, static_cast<uint64_t>(Datagrams));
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
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < Programs; ++i)
    clients.push_back(std::make_unique<TClient>(
        Pair->NameA(), std::vector<std::string>{"echo", Pair->AddressB(), std::to_string(EchoPort),
                                                std::to_string(Connections), std::to_string(Size), "0"}));
  // Each way: the payload, and per connection a handful of header-only packets
  // (handshake, acknowledgements, close) of 52 to 60 bytes and the data segments' headers.
  const uint64_t payload = Connections * Size;
  const uint64_t most = payload + Connections * 8 * 60;
  for (auto& client : clients) {
    uint64_t echoed = 0;
    ASSERT_EQ(client->Wait(&echoed), 0);
    ASSERT_EQ(echoed, payload);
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
  TClient blocked(Pair->NameA(), {"tcp", Pair->AddressB(), std::to_string(TcpPort), "1000", "500"});
  Control(blocked.Pid(), [](TShapingParams& Params) { Params.SetCtrlType(ctBlocked); });
  TClient other(Pair->NameA(), {"tcp", Pair->AddressB(), std::to_string(TcpPort), "1000", "500"});
  uint64_t received = 0;
  EXPECT_EQ(other.Wait(&received), 0);
  EXPECT_EQ(received, TServers::ReplyBytes);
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
    TClient blocked(Pair->NameA(), {mode, Pair->AddressB(), port, amount, "100"});
    World->Processes.Start(blocked.Pid(), FakeProcess{image});
    uint64_t received = 0;
    EXPECT_EQ(blocked.Wait(&received), 2) << mode << ": the blocked program's connection came about";
    EXPECT_EQ(received, 0u) << mode;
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
  TClient download(Pair->NameA(),
                   {"download", Pair->AddressB(), std::to_string(DownloadPort), std::to_string(Milliseconds), "500"});
  Control(download.Pid(), [](TShapingParams& Params) {
    Params.SetCtrlType(ctLimited);
    Params.SetRecvLimit(LimitKiB);
  });
  uint64_t received = 0;
  ASSERT_EQ(download.Wait(&received), 0);
  const double rate = static_cast<double>(received) / (Milliseconds / 1000.0);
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
  TClient download(Pair->NameA(),
                   {"download", Pair->AddressB(), std::to_string(DownloadPort), std::to_string(Milliseconds), "2500"});
  Control(download.Pid(), [](TShapingParams& Params) {
    Params.SetCtrlType(ctLimited);
    Params.SetRecvLimit(LimitKiB);
  });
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
  TClient limited(Pair->NameA(),
                  {"download", address(Programs), std::to_string(DownloadPort), std::to_string(Milliseconds), "500"});
  Control(limited.Pid(), [](TShapingParams& Params) {
    Params.SetCtrlType(ctLimited);
    Params.SetRecvLimit(LimitKiB);
  });
  TClient blocked(Pair->NameA(), {"tcp", address(Programs + 1), std::to_string(TcpPort), "1000", "500"});
  Control(blocked.Pid(), [](TShapingParams& Params) { Params.SetCtrlType(ctBlocked); });
  constexpr uint64_t SentBytes = 2 << 20;
  std::vector<std::unique_ptr<TClient>> clients;
  for (int index = 0; index < Programs; ++index)
    clients.push_back(std::make_unique<TClient>(
        Pair->NameA(),
        std::vector<std::string>{"tcp", address(index), std::to_string(TcpPort), std::to_string(SentBytes), "500"}));

  for (auto& client : clients) {
    uint64_t received = 0;
    ASSERT_EQ(client->Wait(&received), 0);
    EXPECT_EQ(received, TServers::ReplyBytes);
  }
  const auto within = [](uint64_t Counted, uint64_t Payload) {
    return Counted >= Payload && Counted < Payload + Payload / 10;
  };
  for (auto& client : clients) {
    const uint32_t pid = client->Pid();
    EXPECT_TRUE(Eventually([&] {
      const TCounts counts = Counts(pid);
      return within(counts.Send, SentBytes) && within(counts.Recv, TServers::ReplyBytes);
    })) << "sent "
        << Counts(pid).Send << ", received " << Counts(pid).Recv;
  }
  EXPECT_EQ(Servers->TcpBytes(), SentBytes * Programs);
  EXPECT_TRUE(Servers->TcpIntact());
  EXPECT_EQ(blocked.Wait(), 2) << "the blocked program's connection came about";
  // The limit over the run, and at most the second's worth that its bucket may hold at the start.
  uint64_t downloaded = 0;
  ASSERT_EQ(limited.Wait(&downloaded), 0);
  const double second = LimitKiB * 1024.0;
  const double seconds = Milliseconds / 1000.0;
  EXPECT_GT(static_cast<double>(downloaded), second * seconds * 0.6) << downloaded / 1024 << " KiB";
  EXPECT_LT(static_cast<double>(downloaded), second * (seconds + 1) * 1.1) << downloaded / 1024 << " KiB";
}

TEST_F(CaptureNetworkTest, SwitchingBetweenSniffAndDivertLosesNoByteAndDuplicatesNoDatagram) {
  StartService(false);
  constexpr uint64_t SentBytes = 40 << 20;
  constexpr int Datagrams = 2000;
  TClient tcp(Pair->NameA(), {"tcp", Pair->AddressB(), std::to_string(TcpPort), std::to_string(SentBytes), "300"});
  TClient udp(Pair->NameA(),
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
  uint64_t reply = 0;
  uint64_t echoes = 0;
  const int tcpStatus = tcp.Wait(&reply);
  const int udpStatus = udp.Wait(&echoes);
  done = true;
  switcher.join();
  ASSERT_EQ(tcpStatus, 0);
  ASSERT_EQ(udpStatus, 0);
  EXPECT_EQ(Servers->TcpBytes(), SentBytes);
  EXPECT_TRUE(Servers->TcpIntact());
  EXPECT_EQ(reply, TServers::ReplyBytes);
  EXPECT_EQ(Servers->Duplicates(), 0);
  EXPECT_LE(echoes, static_cast<uint64_t>(Datagrams)) << "an echo arrived twice";
  EXPECT_GT(Servers->DistinctDatagrams(), static_cast<size_t>(Datagrams) * 9 / 10);
}

} // namespace
