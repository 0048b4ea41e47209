// Flow events of the Linux build: connections made by child processes inside the
// test's namespaces, and the events that must carry those processes.

#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <set>

#include "DivertFixture.h"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

// Collects flow events of a handle in a thread of its own.
class TFlowReceiver {
public:
  explicit TFlowReceiver(WINDIVERT_HANDLE Handle) : FHandle(Handle) {
    FThread = std::thread([this] {
      for (;;) {
        WINDIVERT_ADDRESS addr{};
        if (!WinDivertRecv(FHandle, nullptr, 0, nullptr, &addr)) {
          if (QVDriverGetLastError() == WINDIVERT_ERROR_NO_DATA) return;
          continue;
        }
        std::lock_guard guard(FLock);
        FEvents.push_back(addr);
      }
    });
  }
  ~TFlowReceiver() { Stop(); }
  void Stop() {
    if (!FThread.joinable()) return;
    WinDivertShutdown(FHandle, WINDIVERT_SHUTDOWN_RECV);
    FThread.join();
  }
  // Events of one process, waiting until at least Count of the given event came.
  std::vector<WINDIVERT_ADDRESS> Wait(uint32_t Pid, uint8_t Event, size_t Count,
                                      std::chrono::milliseconds Timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
      std::vector<WINDIVERT_ADDRESS> found;
      {
        std::lock_guard guard(FLock);
        for (const auto& addr : FEvents)
          if (addr.Flow.ProcessId == Pid && addr.Event() == Event) found.push_back(addr);
      }
      if (found.size() >= Count || std::chrono::steady_clock::now() > end) return found;
      std::this_thread::sleep_for(5ms);
    }
  }

private:
  WINDIVERT_HANDLE FHandle;
  std::mutex FLock;
  std::vector<WINDIVERT_ADDRESS> FEvents;
  std::thread FThread;
};

// Runs Body in a child process (in the current network namespace); returns its pid
// once it has run. The child exits when the returned closer goes.
class TChild {
public:
  explicit TChild(const std::function<void()>& Body) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(ready[0]);
      close(release[1]);
      Body();
      char byte = 1;
      [[maybe_unused]] ssize_t w = write(ready[1], &byte, 1);
      [[maybe_unused]] ssize_t r = read(release[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char byte;
    [[maybe_unused]] ssize_t r = read(ready[0], &byte, 1);
    close(ready[0]);
    FRelease = release[1];
  }
  ~TChild() { Finish(); }
  uint32_t Pid() const { return static_cast<uint32_t>(FPid); }
  // Lets the child end (closing its sockets) and waits for it.
  void Finish() {
    if (FRelease < 0) return;
    close(FRelease);
    FRelease = -1;
    waitpid(FPid, nullptr, 0);
  }

private:
  pid_t FPid = -1;
  int FRelease = -1;
};

uint32_t Word0(const std::string& IPv4) {
  in_addr address{};
  inet_pton(AF_INET, IPv4.c_str(), &address);
  return ntohl(address.s_addr);
}

class FlowFamilyTest : public DivertFamilyTest {};

TSocket ListenIn(const std::string& Namespace, const std::string& Address, uint16_t Port) {
  TNamespaceScope inside(Namespace);
  sockaddr_storage local{};
  socklen_t length = MakeAddress(Address, Port, local);
  TSocket listener(socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  bind(listener.Get(), reinterpret_cast<sockaddr*>(&local), length);
  listen(listener.Get(), 64);
  return listener;
}

void ConnectTo(const std::string& Address, uint16_t Port, bool KeepOpen) {
  sockaddr_storage target{};
  socklen_t length = MakeAddress(Address, Port, target);
  int fd = socket(target.ss_family, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&target), length);
  if (!KeepOpen) close(fd);
}

TEST_P(FlowFamilyTest, OutboundTcpCarriesItsProcessAndEndsWhenTheSocketCloses) {
  TSocket listener = ListenIn(FPair->NameB(), RemoteB(), 7101);
  THandle flow(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 1, WINDIVERT_LAYER_FLOW);
  ASSERT_TRUE(flow.Valid()) << "error " << flow.OpenError();
  TFlowReceiver events(flow.Get());
  TChild child([&] { ConnectTo(RemoteB(), 7101, true); });
  auto established = events.Wait(child.Pid(), WINDIVERT_EVENT_FLOW_ESTABLISHED, 1);
  ASSERT_EQ(established.size(), 1u);
  const WINDIVERT_ADDRESS& addr = established[0];
  EXPECT_TRUE(addr.Outbound());
  EXPECT_EQ(addr.IPv6(), GetParam().IPv6);
  EXPECT_EQ(addr.Flow.Tuple.Protocol, IPPROTO_TCP);
  EXPECT_EQ(addr.Flow.Tuple.RemotePort, 7101);
  EXPECT_NE(addr.Flow.Tuple.LocalPort, 0);
  if (!GetParam().IPv6) {
    EXPECT_EQ(addr.Flow.Tuple.LocalAddr[0], Word0(FPair->AddressA()));
    EXPECT_EQ(addr.Flow.Tuple.RemoteAddr[0], Word0(FPair->AddressB()));
  }
  auto start = std::chrono::steady_clock::now();
  child.Finish();
  auto deleted = events.Wait(child.Pid(), WINDIVERT_EVENT_FLOW_DELETED, 1);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "deleted must follow the socket's end, not a time-out";
  EXPECT_EQ(deleted[0].Flow.Tuple.LocalPort, addr.Flow.Tuple.LocalPort);
}

TEST_P(FlowFamilyTest, InboundTcpBelongsToTheListeningProcess) {
  THandle flow(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 1, WINDIVERT_LAYER_FLOW);
  ASSERT_TRUE(flow.Valid());
  TFlowReceiver events(flow.Get());
  std::unique_ptr<TSocket> listener;
  TChild server([&] { listener = std::make_unique<TSocket>(ListenIn(FPair->NameA(), LocalA(), 7102)); });
  {
    TNamespaceScope inB(FPair->NameB());
    ConnectTo(LocalA(), 7102, false);
  }
  auto established = events.Wait(server.Pid(), WINDIVERT_EVENT_FLOW_ESTABLISHED, 1);
  ASSERT_EQ(established.size(), 1u);
  EXPECT_FALSE(established[0].Outbound());
  EXPECT_EQ(established[0].Flow.Tuple.LocalPort, 7102);
}

TEST_P(FlowFamilyTest, UnconnectedUdpGetsAFlowPerPeerAndAllEndWithTheSocket) {
  THandle flow(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 1, WINDIVERT_LAYER_FLOW);
  ASSERT_TRUE(flow.Valid());
  TFlowReceiver events(flow.Get());
  TChild child([&] {
    sockaddr_storage target{};
    socklen_t length = MakeAddress(RemoteB(), 7103, target);
    int fd = socket(target.ss_family, SOCK_DGRAM, 0);
    sendto(fd, "a", 1, 0, reinterpret_cast<sockaddr*>(&target), length);
    length = MakeAddress(RemoteB(), 7104, target);
    sendto(fd, "b", 1, 0, reinterpret_cast<sockaddr*>(&target), length);
  });
  auto established = events.Wait(child.Pid(), WINDIVERT_EVENT_FLOW_ESTABLISHED, 2);
  ASSERT_EQ(established.size(), 2u);
  for (const auto& addr : established) {
    EXPECT_EQ(addr.Flow.Tuple.Protocol, IPPROTO_UDP);
    EXPECT_TRUE(addr.Outbound());
  }
  child.Finish();
  EXPECT_EQ(events.Wait(child.Pid(), WINDIVERT_EVENT_FLOW_DELETED, 2).size(), 2u);
}

TEST_P(FlowFamilyTest, ConnectionsOpenedAndClosedAtOnceStillCarryTheirProcess) {
  TSocket listener = ListenIn(FPair->NameB(), RemoteB(), 7105);
  constexpr int Count = 20;
  // The peer closes its side too, so each socket here ends at once instead of
  // lingering half-closed.
  std::thread peer([&] {
    for (int i = 0; i < Count; ++i) {
      pollfd waiting{listener.Get(), POLLIN, 0};
      if (poll(&waiting, 1, 3000) <= 0) return;
      close(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  THandle flow(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 1, WINDIVERT_LAYER_FLOW);
  ASSERT_TRUE(flow.Valid());
  TFlowReceiver events(flow.Get());
  TChild child([&] {
    for (int i = 0; i < Count; ++i)
      ConnectTo(RemoteB(), 7105, false);
  });
  EXPECT_EQ(events.Wait(child.Pid(), WINDIVERT_EVENT_FLOW_ESTABLISHED, Count).size(), static_cast<size_t>(Count));
  EXPECT_EQ(events.Wait(child.Pid(), WINDIVERT_EVENT_FLOW_DELETED, Count).size(), static_cast<size_t>(Count));
  peer.join();
}

// A socket of Type connected to Address and Port (in the caller's network namespace).
TSocket Connected(int Type, const std::string& Address, uint16_t Port) {
  sockaddr_storage target{};
  socklen_t length = MakeAddress(Address, Port, target);
  TSocket connection(socket(target.ss_family, Type | SOCK_CLOEXEC, 0));
  connect(connection.Get(), reinterpret_cast<sockaddr*>(&target), length);
  return connection;
}

// A connection whose socket is gone before its tracking event is read waits for the
// socket's end notification to learn its process. Owners of sockets made before the
// handle opened are looked up in /proc, one slow pass per new peer: a burst of those
// keeps the handle busy well past that wait, and the connection that ended meanwhile
// must still come, with its process. Reset by the peer, the socket goes as soon as it
// is closed (no TIME_WAIT); aborted here, the kernel reports it without its remote port.
TEST_P(FlowFamilyTest, ConnectionEndedWhileTheHandleIsBusyStillCarriesItsProcess) {
  constexpr int PeersBefore = 30, PeersAfter = 60;
  for (const bool abortedHere : {false, true}) {
    SCOPED_TRACE(abortedHere ? "aborted here" : "reset by the peer");
    const uint16_t port = abortedHere ? 7108 : 7107, firstPeerPort = abortedHere ? 21000 : 20000;
    TSocket listener = ListenIn(FPair->NameB(), RemoteB(), port);
    TSocket madeBefore(socket(GetParam().IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    THandle flow(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 1, WINDIVERT_LAYER_FLOW);
    ASSERT_TRUE(flow.Valid());
    TFlowReceiver events(flow.Get());
    const auto sendToPeers = [&](uint16_t FirstPort, int Count) {
      for (int i = 0; i < Count; ++i) {
        sockaddr_storage target{};
        socklen_t length = MakeAddress(RemoteB(), static_cast<uint16_t>(FirstPort + i), target);
        sendto(madeBefore.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&target), length);
      }
    };
    sendToPeers(firstPeerPort, PeersBefore);
    std::this_thread::sleep_for(20ms); // the handle is looking up their owners now
    {
      TSocket shortLived = Connected(SOCK_STREAM, RemoteB(), port);
      TSocket accepted(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      const linger reset{1, 0};
      setsockopt((abortedHere ? shortLived : accepted).Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      if (!abortedHere) {
        accepted = TSocket();
        char byte;
        ASSERT_EQ(recv(shortLived.Get(), &byte, 1, 0), -1) << "the reset must have come";
      }
    }
    sendToPeers(static_cast<uint16_t>(firstPeerPort + PeersBefore), PeersAfter);
    const auto isShortLived = [&](const WINDIVERT_ADDRESS& Addr) {
      return Addr.Flow.Tuple.Protocol == IPPROTO_TCP && Addr.Flow.Tuple.RemotePort == port;
    };
    const uint32_t self = static_cast<uint32_t>(getpid());
    const auto established = events.Wait(self, WINDIVERT_EVENT_FLOW_ESTABLISHED, PeersBefore + PeersAfter + 1, 20s);
    EXPECT_EQ(std::count_if(established.begin(), established.end(), isShortLived), 1);
    const auto deleted = events.Wait(self, WINDIVERT_EVENT_FLOW_DELETED, 1);
    EXPECT_EQ(std::count_if(deleted.begin(), deleted.end(), isShortLived), 1);
  }
}

// Connections open when a handle opens make no new tracking entry, whether no rule
// tracked them before or an earlier handle's rules did (as across a restart of its
// user): the handle announces them itself, with their process and side.
TEST_P(FlowFamilyTest, ConnectionsOpenBeforeTheHandleAreAnnouncedWithTheirProcessAndSide) {
  for (const bool trackedBefore : {false, true}) {
    SCOPED_TRACE(trackedBefore ? "tracked by an earlier handle" : "never tracked");
    const uint16_t remotePort = trackedBefore ? 7110 : 7111, localPort = trackedBefore ? 7112 : 7113;
    TSocket listenerB = ListenIn(FPair->NameB(), RemoteB(), remotePort);
    auto earlier = trackedBefore ? std::make_unique<THandle>(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY,
                                                             1, WINDIVERT_LAYER_FLOW)
                                 : nullptr;
    // A TCP connection from the peer waiting to be accepted by the listening process,
    // and a TCP connection and a connected UDP socket opened here. (The later child
    // holds the earlier one's release too, so it must end first.)
    std::unique_ptr<TSocket> listenerA;
    TChild server([&] { listenerA = std::make_unique<TSocket>(ListenIn(FPair->NameA(), LocalA(), localPort)); });
    std::vector<TSocket> opened;
    TChild client([&] {
      opened.push_back(Connected(SOCK_STREAM, RemoteB(), remotePort));
      opened.push_back(Connected(SOCK_DGRAM, RemoteB(), remotePort));
    });
    TSocket fromB = [&] {
      TNamespaceScope inB(FPair->NameB());
      return Connected(SOCK_STREAM, LocalA(), localPort);
    }();
    std::this_thread::sleep_for(100ms); // the handshakes complete
    earlier.reset();

    THandle flow(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 1, WINDIVERT_LAYER_FLOW);
    ASSERT_TRUE(flow.Valid()) << "error " << flow.OpenError();
    TFlowReceiver events(flow.Get());
    auto outbound = events.Wait(client.Pid(), WINDIVERT_EVENT_FLOW_ESTABLISHED, 2);
    ASSERT_EQ(outbound.size(), 2u);
    std::set<uint8_t> protocols;
    for (const auto& addr : outbound) {
      EXPECT_TRUE(addr.Outbound());
      EXPECT_EQ(addr.IPv6(), GetParam().IPv6);
      EXPECT_EQ(addr.Flow.Tuple.RemotePort, remotePort);
      protocols.insert(addr.Flow.Tuple.Protocol);
    }
    EXPECT_EQ(protocols, (std::set<uint8_t>{IPPROTO_TCP, IPPROTO_UDP}));
    auto inbound = events.Wait(server.Pid(), WINDIVERT_EVENT_FLOW_ESTABLISHED, 1);
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_FALSE(inbound[0].Outbound());
    EXPECT_EQ(inbound[0].Flow.Tuple.LocalPort, localPort);
    // They end with their sockets, as any other.
    client.Finish();
    EXPECT_EQ(events.Wait(client.Pid(), WINDIVERT_EVENT_FLOW_DELETED, 2).size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FlowFamilyTest, ::testing::Values(TFamily{"IPv4", false}, TFamily{"IPv6", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DivertTest, FlowFilterLeavesOutLoopbackConnections) {
  THandle flow(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 1, WINDIVERT_LAYER_FLOW);
  ASSERT_TRUE(flow.Valid());
  TFlowReceiver events(flow.Get());
  TSocket listener = ListenIn(FPair->NameA(), "127.0.0.1", 7106);
  TChild child([&] { ConnectTo("127.0.0.1", 7106, true); });
  EXPECT_TRUE(events.Wait(child.Pid(), WINDIVERT_EVENT_FLOW_ESTABLISHED, 1, 300ms).empty());
}

} // namespace
