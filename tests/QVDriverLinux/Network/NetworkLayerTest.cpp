// Real packets through the Linux build of the library, between two network
// namespaces that each test makes and removes (root needed; skipped otherwise).

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "DivertFixture.h"
#include "PatternStream.h"

#include "Support/Sanitizers.h"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

TEST_P(DivertFamilyTest, PassesUdpBothWaysWithDirectionFamilyAndInterfaceInTheRecords) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(receive.Valid()) << "error " << receive.OpenError();
  ASSERT_TRUE(send.Valid()) << "error " << send.OpenError();
  TReceiver receiver(receive.Get(), send.Get());
  TUdpPeer a(FPair->NameA(), LocalA(), 7001);
  TUdpPeer b(FPair->NameB(), RemoteB(), 7002);
  for (int round = 0; round < 20; ++round) {
    a.SendTo(RemoteB(), 7002, "ping");
    ASSERT_EQ(b.Receive(), "ping") << "round " << round;
    b.SendTo(LocalA(), 7001, "pong");
    ASSERT_EQ(a.Receive(), "pong") << "round " << round;
  }
  receiver.Stop();
  int outbound = 0, inbound = 0;
  for (const TReceived& packet : receiver.Received()) {
    EXPECT_EQ(packet.Addr.IPv6(), GetParam().IPv6);
    EXPECT_EQ(packet.Addr.Layer(), WINDIVERT_LAYER_NETWORK);
    EXPECT_EQ(packet.Addr.Network.IfIdx, InterfaceA());
    ++(packet.Addr.Outbound() ? outbound : inbound);
  }
  EXPECT_EQ(outbound, 20);
  EXPECT_EQ(inbound, 20);
}

TEST_P(DivertFamilyTest, TcpDelayedByTheCallerKeepsFlowingAndArrivesIntact) {
  // Received into the caller's buffer, or in place and sent back gathered: straight from
  // where the library read it, or later from copies one by one (an outbound segment held
  // that long is taken from the kernel and sent again from its copy).
  const struct {
    const char* Name;
    bool InPlace;
    std::chrono::milliseconds Delay;
  } cases[] = {{"copied, delayed", false, 30ms}, {"in place", true, 0ms}, {"in place, delayed", true, 30ms}};
  uint16_t port = 7003;
  for (const auto& Case : cases) {
    SCOPED_TRACE(Case.Name);
    THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
    THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
    ASSERT_TRUE(receive.Valid() && send.Valid());
    TReceiver receiver(receive.Get(), send.Get(), Case.Delay, Case.InPlace);

    sockaddr_storage server{};
    const socklen_t length = MakeAddress(RemoteB(), port++, server);
    const TSocket listener = Listening(FPair->NameB(), server, length);
    ASSERT_GE(listener.Get(), 0);
    const TSocket client = ConnectedTcp(server, length);
    ASSERT_GE(client.Get(), 0);
    constexpr size_t Total = 2 << 20;
    const TPatternStream stream = StreamPattern(listener, client, Total, 5s);
    receiver.Stop();
    ASSERT_EQ(stream.Received, Total);
    EXPECT_TRUE(stream.Intact);
    // Held packets must not throttle the sending socket to a trickle (tens of kB/s).
    EXPECT_LT(stream.Seconds, 10.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, DivertFamilyTest, ::testing::Values(TFamily{"IPv4", false}, TFamily{"IPv6", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DivertTest, QueuedBurstComesInFullBatchesAndArrivesWholeInOrder) {
  // Copied, batches fill up to 254 packets; in place, a batch ends with the packets of one
  // read of the kernel's messages (64), which the next read reuses, so the packets of each
  // batch must leave before the next one comes.
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "copied");
    THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
    THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
    ASSERT_TRUE(receive.Valid() && send.Valid());
    const uint16_t port = inPlace ? 7084 : 7082;
    TUdpPeer a(FPair->NameA(), FPair->AddressA(), port - 1);
    TUdpPeer b(FPair->NameB(), FPair->AddressB(), port);
    a.LargeBuffers();
    b.LargeBuffers();
    // Queued before anyone reads: more than one read of the kernel's messages, more than one
    // batch; of sizes that differ, so that a packet read over another shows.
    constexpr int Count = 600;
    const auto payload = [](int Index) { return "burst " + std::to_string(Index) + std::string(Index % 97 * 13, 'x'); };
    for (int i = 0; i < Count; ++i)
      a.SendTo(FPair->AddressB(), port, payload(i));
    TReceiver receiver(receive.Get(), send.Get(), 0ms, inPlace);
    for (int i = 0; i < Count; ++i)
      ASSERT_EQ(b.Receive(qvtest::Widened(1000ms)), payload(i));
    receiver.Stop();
    EXPECT_EQ(receiver.Received().size(), static_cast<size_t>(Count));
    if (!inPlace) {
      EXPECT_LE(receiver.Batches(), 4u); // 254 packets a batch at most
    }
  }
}

TEST_F(DivertTest, PacketsNeverSentBackDoNotArrive) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  ASSERT_TRUE(receive.Valid());
  TReceiver receiver(receive.Get());
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7011);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7012);
  a.SendTo(FPair->AddressB(), 7012, "dropped");
  EXPECT_EQ(b.Receive(300ms), "");
  receiver.Stop();
  EXPECT_EQ(receiver.Received().size(), 1u);
}

TEST_F(DivertTest, HeldPacketsGoOnWhenTheHandleCloses) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  ASSERT_TRUE(receive.Valid());
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7021);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7022);
  {
    TReceiver receiver(receive.Get());
    a.SendTo(FPair->AddressB(), 7022, "held");
    for (int i = 0; i < 100 && receiver.Received().empty(); ++i)
      std::this_thread::sleep_for(5ms);
    receiver.Stop();
    ASSERT_EQ(receiver.Received().size(), 1u);
  }
  EXPECT_EQ(b.Receive(100ms), "");
  receive.Close();
  EXPECT_EQ(b.Receive(), "held");
  // With no handle open, traffic flows.
  a.SendTo(FPair->AddressB(), 7022, "free");
  EXPECT_EQ(b.Receive(), "free");
}

TEST_F(DivertTest, APacketSentBackAfterItsHandleClosedArrivesOnlyOnce) {
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(send.Valid());
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7031);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7032);
  // Right after the close, and once so many handles came and went since that the
  // library no longer knows the closed one.
  for (const int handlesBetween : {0, 12}) {
    SCOPED_TRACE(handlesBetween);
    THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
    ASSERT_TRUE(receive.Valid());
    TReceiver receiver(receive.Get());
    a.SendTo(FPair->AddressB(), 7032, "once");
    for (int i = 0; i < 100 && receiver.Received().empty(); ++i)
      std::this_thread::sleep_for(5ms);
    receiver.Stop();
    ASSERT_EQ(receiver.Received().size(), 1u);
    receive.Close();
    EXPECT_EQ(b.Receive(), "once");
    for (int i = 0; i < handlesBetween; ++i)
      THandle(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
    TReceived held = receiver.Received()[0];
    uint32_t sent = 0;
    EXPECT_TRUE(WinDivertSendEx(send.Get(), held.Packet.data(), static_cast<uint32_t>(held.Packet.size()), &sent, 0,
                                &held.Addr, sizeof(held.Addr), nullptr));
    EXPECT_EQ(b.Receive(300ms), "") << "the packet arrived twice";
  }
}

TEST_F(DivertTest, InboundPacketHeldPastTheLimitIsStillDeliveredWhenSentBack) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(receive.Valid() && send.Valid());
  // Longer than the kernel may hold a packet: the copy is delivered from user space.
  TReceiver receiver(receive.Get(), send.Get(), 2300ms);
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7061);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7062);
  b.SendTo(FPair->AddressA(), 7061, "late");
  EXPECT_EQ(a.Receive(4000ms), "late");
}

TEST_F(DivertTest, LoopbackAndExemptRemoteRangesAreNotDiverted) {
  std::string exempt = "!impostor && !loopback && udp && (remoteAddr < 10.199.0.0 || remoteAddr > 10.199.255.255)";
  THandle receive(exempt, WINDIVERT_FLAG_RECV_ONLY);
  ASSERT_TRUE(receive.Valid());
  TReceiver receiver(receive.Get()); // never sends back: whatever it takes is lost
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7031);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7032);
  TUdpPeer loop(FPair->NameA(), "127.0.0.1", 7033);
  a.SendTo(FPair->AddressB(), 7032, "exempt");
  EXPECT_EQ(b.Receive(), "exempt");
  b.SendTo(FPair->AddressA(), 7031, "exempt back");
  EXPECT_EQ(a.Receive(), "exempt back");
  a.SendTo("127.0.0.1", 7033, "loop");
  EXPECT_EQ(loop.Receive(), "loop");
  receiver.Stop();
  EXPECT_TRUE(receiver.Received().empty());
}

TEST_F(DivertTest, ShutdownWakesABlockedReceiveWhichFailsWithNoData) {
  THandle receive(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  ASSERT_TRUE(receive.Valid());
  TReceiver receiver(receive.Get());
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.Stop(), WINDIVERT_ERROR_NO_DATA);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(DivertTest, SniffCopiesCountFullSizesAndHoldNothing) {
  THandle sniff(DivertAll, WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_SNIFF);
  ASSERT_TRUE(sniff.Valid()) << "error " << sniff.OpenError();
  TReceiver receiver(sniff.Get());
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7041);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7042);
  const std::string payload(1400, 's');
  for (int i = 0; i < 10; ++i) {
    a.SendTo(FPair->AddressB(), 7042, payload);
    ASSERT_EQ(b.Receive(), payload);
  }
  std::this_thread::sleep_for(100ms); // copies come in batches
  receiver.Stop();
  std::vector<TReceived> copies = receiver.Received();
  ASSERT_EQ(copies.size(), 10u);
  for (const TReceived& copy : copies) {
    EXPECT_TRUE(copy.Addr.Sniffed());
    EXPECT_TRUE(copy.Addr.Outbound());
    EXPECT_EQ(copy.Packet.size(), 20u + 8u + payload.size());
  }
}

// With short copies an inbound copy longer than what the kernel copies of it comes as
// copied: its IP header gives the copy's length (so a walk of the batch finds the next
// one), its record the packet's own. Outbound copies and short packets come whole.
TEST_F(DivertTest, ShortSniffCopiesOfLargeInboundPacketsCarryTheirPacketsLength) {
  THandle sniff(DivertAll, WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_SNIFF | QVDRIVER_FLAG_SHORT_COPIES);
  ASSERT_TRUE(sniff.Valid()) << "error " << sniff.OpenError();
  TReceiver receiver(sniff.Get());
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7141);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7142);
  const size_t sizes[] = {40, 200, 1400};
  for (const size_t size : sizes) {
    const std::string payload(size, 'i');
    b.SendTo(FPair->AddressA(), 7141, payload);
    ASSERT_EQ(a.Receive(), payload);
    a.SendTo(FPair->AddressB(), 7142, payload);
    ASSERT_EQ(b.Receive(), payload);
  }
  std::this_thread::sleep_for(100ms); // copies come in batches
  receiver.Stop();
  std::vector<TReceived> copies = receiver.Received();
  ASSERT_EQ(copies.size(), 2 * std::size(sizes));
  for (size_t i = 0; i < copies.size(); ++i) {
    const TReceived& copy = copies[i];
    const uint32_t whole = static_cast<uint32_t>(20 + 8 + sizes[i / 2]);
    const bool inbound = i % 2 == 0;
    SCOPED_TRACE(testing::Message() << (inbound ? "inbound " : "outbound ") << whole << " bytes");
    EXPECT_EQ(copy.Addr.Outbound(), !inbound);
    const bool shortCopy = inbound && whole > 256;
    EXPECT_EQ(copy.Addr.ShortCopy(), shortCopy);
    EXPECT_EQ(copy.Addr.WholeLength(static_cast<uint32_t>(copy.Packet.size())), whole);
    ASSERT_GE(copy.Packet.size(), 20u);
    EXPECT_EQ(static_cast<uint32_t>(copy.Packet[2] << 8 | copy.Packet[3]), copy.Packet.size());
    if (shortCopy) {
      EXPECT_LT(copy.Packet.size(), whole);
    }
  }
}

TEST_F(DivertTest, SniffCopiesEveryPacketOfABurstLargerThanOneKernelBatch) {
  THandle sniff(DivertAll, WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_SNIFF);
  ASSERT_TRUE(sniff.Valid()) << "error " << sniff.OpenError();
  TReceiver receiver(sniff.Get());
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7091);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7092);
  a.LargeBuffers();
  b.LargeBuffers();
  // Large and small copies mixed, several times what the kernel sends in one message.
  constexpr int Count = 600;
  auto payload = [](int I) { return std::string(I % 3 == 0 ? 40 : 3000, static_cast<char>('a' + I % 26)); };
  for (int i = 0; i < Count; ++i)
    a.SendTo(FPair->AddressB(), 7092, payload(i));
  for (int i = 0; i < Count; ++i)
    ASSERT_EQ(b.Receive(), payload(i));
  std::this_thread::sleep_for(100ms); // the last copies wait for the kernel's flush
  receiver.Stop();
  std::vector<TReceived> copies = receiver.Received();
  ASSERT_EQ(copies.size(), static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i) {
    ASSERT_EQ(copies[i].Packet.size(), 20u + 8u + payload(i).size()) << "copy " << i;
    // The start of the payload is copied, beyond the headers.
    EXPECT_EQ(copies[i].Packet[28], static_cast<uint8_t>(payload(i)[0])) << "copy " << i;
  }
}

TEST_F(DivertTest, RulesOfADeadProcessAreRemovedAndTrafficFlowsMeanwhile) {
  pid_t child = fork();
  if (child == 0) {
    WINDIVERT_HANDLE handle =
        WinDivertOpen(DivertAll, WINDIVERT_LAYER_NETWORK, 0, WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_NO_INSTALL);
    if (handle == WINDIVERT_INVALID_HANDLE) _exit(1);
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not open a handle";
  std::string childTag = "qvdriver:" + std::to_string(child) + ":";
  auto rules = [] { return RunCapturing({"iptables-save"}); };
  EXPECT_NE(rules().find(childTag), std::string::npos);
  // The dead process's queue went with it: nothing is held for it any more.
  EXPECT_EQ(RunCapturing({"cat", "/proc/thread-self/net/netfilter/nfnetlink_queue"}), "");
  TUdpPeer a(FPair->NameA(), FPair->AddressA(), 7051);
  TUdpPeer b(FPair->NameB(), FPair->AddressB(), 7052);
  a.SendTo(FPair->AddressB(), 7052, "bypass");
  EXPECT_EQ(b.Receive(), "bypass");

  THandle fresh(DivertAll, WINDIVERT_FLAG_RECV_ONLY);
  ASSERT_TRUE(fresh.Valid());
  EXPECT_EQ(rules().find(childTag), std::string::npos);
  fresh.Close();
  EXPECT_EQ(rules().find("qvdriver:"), std::string::npos);
}

TEST_F(DivertTest, OpeningWithoutNetworkAdministrationIsAccessDenied) {
  pid_t child = fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    syscall(SYS_capget, &header, data);
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    if (syscall(SYS_capset, &header, data) != 0) _exit(100);
    WINDIVERT_HANDLE handle =
        WinDivertOpen(DivertAll, WINDIVERT_LAYER_NETWORK, 0, WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_NO_INSTALL);
    _exit(handle == WINDIVERT_INVALID_HANDLE ? static_cast<int>(QVDriverGetLastError()) : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(WINDIVERT_ERROR_ACCESS_DENIED));
}

TEST_F(DivertTest, BadFiltersAndHandlesAreRefusedWithTheirErrors) {
  THandle bad("tcp &&", WINDIVERT_FLAG_RECV_ONLY);
  EXPECT_FALSE(bad.Valid());
  EXPECT_EQ(bad.OpenError(), WINDIVERT_ERROR_INVALID_PARAMETER);
  // Flow events can only be watched, as the simulator also insists.
  for (const uint64_t flags : {uint64_t{0}, uint64_t{WINDIVERT_FLAG_SNIFF}, uint64_t{WINDIVERT_FLAG_RECV_ONLY},
                               uint64_t{WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_SEND_ONLY}}) {
    THandle flow(DivertAll, flags, 1, WINDIVERT_LAYER_FLOW);
    EXPECT_FALSE(flow.Valid()) << flags;
    EXPECT_EQ(flow.OpenError(), WINDIVERT_ERROR_INVALID_PARAMETER) << flags;
  }
  WINDIVERT_ADDRESS addr{};
  EXPECT_FALSE(WinDivertRecv(reinterpret_cast<WINDIVERT_HANDLE>(0x1234), nullptr, 0, nullptr, &addr));
  EXPECT_EQ(QVDriverGetLastError(), WINDIVERT_ERROR_INVALID_HANDLE);
  // Only held packets are received in place: copies are padded to their packets' lengths,
  // flow events have no packet.
  THandle sniff(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY);
  THandle flows(DivertAll, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY, 1, WINDIVERT_LAYER_FLOW);
  ASSERT_TRUE(sniff.Valid() && flows.Valid());
  QVDRIVER_PACKET packet{};
  for (const WINDIVERT_HANDLE handle : {sniff.Get(), flows.Get()}) {
    uint32_t count = 1;
    EXPECT_FALSE(QVDriverRecvInPlace(handle, &packet, &addr, &count));
    EXPECT_EQ(QVDriverGetLastError(), WINDIVERT_ERROR_INVALID_PARAMETER);
  }
  // A gathered packet that is no whole IP packet is refused.
  THandle send(DivertAll, WINDIVERT_FLAG_SEND_ONLY, -1);
  ASSERT_TRUE(send.Valid());
  const uint8_t cut[20] = {0x45, 0, 0, 40};
  packet = {cut, sizeof(cut)};
  EXPECT_FALSE(QVDriverSendGathered(send.Get(), &packet, &addr, 1));
  EXPECT_EQ(QVDriverGetLastError(), WINDIVERT_ERROR_INVALID_PARAMETER);
}

} // namespace
