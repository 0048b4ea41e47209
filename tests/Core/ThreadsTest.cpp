#include "Core.Threads.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core.Logger.h"
#include "Core.ProcessTable.h"
#include "QVDriver/Support/PacketBuilder.h"
#include "QVDriver/Support/SimulatorControl.h"
#include "RawDatabaseFile.h"
#include "Support/CaptureWorld.h"
#include "Support/Eventually.h"
#include "Support/Sanitizers.h"

namespace {

using namespace qvtest;

constexpr uint32_t AppId = 1234;

// One connection as the tests describe it: local and remote address and port.
struct TConnectionCase {
  const char* Name;
  bool IPv6;
  const char* Local;
  const char* Remote;
  uint16_t LocalPort;
  uint16_t RemotePort;
  uint8_t Protocol;
  bool Outbound;
};

QVSimFlowEvent FlowEvent(const TConnectionCase& Case, uint8_t Event, uint32_t ProcessId) {
  QVSimFlowEvent flow{};
  flow.Event = Event;
  flow.IPv6 = Case.IPv6;
  flow.Outbound = Case.Outbound;
  flow.ProcessId = ProcessId;
  inet_pton(Case.IPv6 ? AF_INET6 : AF_INET, Case.Local, flow.LocalAddr);
  inet_pton(Case.IPv6 ? AF_INET6 : AF_INET, Case.Remote, flow.RemoteAddr);
  flow.LocalPort = Case.LocalPort;
  flow.RemotePort = Case.RemotePort;
  flow.Protocol = Case.Protocol;
  return flow;
}

// A packet of the connection: outbound from the local side, or inbound to it.
TBytes PacketOf(const TConnectionCase& Case, bool Outbound, size_t PayloadSize = 100) {
  const TBytes payload(PayloadSize, 'x');
  const char* source = Outbound ? Case.Local : Case.Remote;
  const char* destination = Outbound ? Case.Remote : Case.Local;
  const uint16_t sourcePort = Outbound ? Case.LocalPort : Case.RemotePort;
  const uint16_t destinationPort = Outbound ? Case.RemotePort : Case.LocalPort;
  const TBytes transport =
      Case.Protocol == ProtoTcp ? Tcp(sourcePort, destinationPort, payload) : Udp(sourcePort, destinationPort, payload);
  return Case.IPv6 ? IPv6(source, destination, Case.Protocol, transport)
                   : IPv4(source, destination, Case.Protocol, transport);
}

// Gives a TCP segment of PacketOf its sequence number.
void NumberSegment(TBytes& Packet, uint32_t Seq) {
  const size_t tcp = (Packet[0] >> 4) == 6 ? 40 : 20;
  for (size_t i = 0; i < 4; ++i)
    Packet[tcp + 4 + i] = static_cast<uint8_t>(Seq >> (24 - 8 * i));
}

const TConnectionCase TcpV4{"TcpV4", false, "192.0.2.10", "198.51.100.7", 40001, 443, ProtoTcp, true};
const TConnectionCase UdpV6{"UdpV6", true, "2001:db8:1::10", "2001:db8:2::7", 5353, 53, ProtoUdp, false};

// The threads over the simulator, with the world they work in.
class CaptureTest : public TSimulatorTest {
protected:
  TCaptureWorld World{Driver};

  // Feeds packets to the enqueue thread's batch walk as one received batch.
  // Back to back, or in place (each packet where it is).
  void Receive(TEnqueueThread& Thread, const std::vector<TBytes>& Packets, const std::vector<bool>& Outbound,
               bool InPlace = false) {
    std::vector<uint8_t> buffer;
    std::vector<QVDRIVER_PACKET> inPlace;
    std::vector<WINDIVERT_ADDRESS> addresses(Packets.size());
    for (size_t i = 0; i < Packets.size(); ++i) {
      buffer.insert(buffer.end(), Packets[i].begin(), Packets[i].end());
      inPlace.push_back({Packets[i].data(), static_cast<uint32_t>(Packets[i].size())});
      addresses[i].SetLayer(WINDIVERT_LAYER_NETWORK);
      addresses[i].SetFlag(WINDIVERT_ADDRESS_OUTBOUND, Outbound[i]);
      addresses[i].SetFlag(WINDIVERT_ADDRESS_IPV6, (Packets[i][0] >> 4) == 6);
    }
    if (InPlace)
      Thread.ProcessBatch(inPlace.data(), addresses.data(), static_cast<uint32_t>(addresses.size()));
    else
      Thread.ProcessBatch(buffer.data(), static_cast<uint32_t>(buffer.size()), addresses.data(),
                          static_cast<uint32_t>(addresses.size()));
  }
  void Receive(TEnqueueThread& Thread, const TBytes& Packet, bool Outbound, size_t Times = 1) {
    for (size_t i = 0; i < Times; ++i)
      Receive(Thread, std::vector<TBytes>{Packet}, std::vector<bool>{Outbound});
  }

  // Establishes the connection for a process through the flow thread's event handling.
  void Establish(const TConnectionCase& Case, uint32_t ProcessId = AppId) {
    World.Run(ProcessId);
    const WINDIVERT_ADDRESS addr = AddressOf(FlowEvent(Case, WINDIVERT_EVENT_FLOW_ESTABLISHED, ProcessId));
    TFlowThread flow(World.Environment());
    flow.HandleFlowEvent(addr);
  }

  // The address record the simulator's flow handle gives for an injected event.
  WINDIVERT_ADDRESS AddressOf(const QVSimFlowEvent& Event) {
    THandleGuard handle(
        Driver, Driver.Open("tcp || udp", WINDIVERT_LAYER_FLOW, 0, WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY));
    EXPECT_EQ(Sim.InjectFlowEvent(&Event), 1);
    WINDIVERT_ADDRESS addr{};
    EXPECT_TRUE(Driver.Recv(handle, nullptr, 0, nullptr, &addr));
    return addr;
  }

  size_t QueueSizes(uint32_t ProcessId, bool Outbound) {
    TLockGuard guard(*World.Table);
    TProcessItem* process = World.Table->GetItem(ProcessId);
    return process == nullptr ? 0 : (Outbound ? process->SendLane() : process->RecvLane()).Size();
  }
  size_t PassQueueSize() {
    TLockGuard guard(*World.Table);
    return World.Table->PassQueue(guard).size();
  }

  // Gives the process a delay that keeps its packets queued (an unshaped process's
  // packets are sent on at once).
  void DelayAll(uint32_t ProcessId) {
    TLockGuard guard(*World.Table);
    TShapingParams& params = World.Table->GetItem(ProcessId)->ShapingParams();
    params.SetCtrlType(ctDelayed);
    params.SetRecvDelay(1000000);
    params.SetSendDelay(1000000);
  }
};

// ---------------------------------------------------------------------------
// Flow thread

class FlowEvents : public CaptureTest, public ::testing::WithParamInterface<TConnectionCase> {};

TEST_P(FlowEvents, AnEstablishedFlowBecomesAConnectionUnderThePacketsKey) {
  const TConnectionCase& Case = GetParam();
  World.Run(AppId);
  TFlowThread flow(World.Environment());
  flow.Start();
  const QVSimFlowEvent established = FlowEvent(Case, WINDIVERT_EVENT_FLOW_ESTABLISHED, AppId);
  ASSERT_EQ(Sim.InjectFlowEvent(&established), 1);

  // The key a packet of the flow carries, in either direction.
  TEnqueueThread enqueue(World.Environment(), false);
  const TBytes packet = PacketOf(Case, true);
  ASSERT_TRUE(Eventually([&] {
    TLockGuard guard(*World.Table);
    return World.Table->FlowHash(guard).Count() == 1;
  }));
  {
    TLockGuard guard(*World.Table);
    const uint64_t key = World.Table->FlowHash(guard).Keys()[0];
    EXPECT_EQ(World.Table->FlowHash(guard).GetItem(key), AppId);
    TProcessItem* process = World.Table->GetItem(AppId);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->FileName(), "/usr/bin/app1234");
    TConnectionItem* connection = process->Connections().GetItem(key);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Local().Addr().ToString(), TIPAddr::FromString(Case.Local).ToString());
    EXPECT_EQ(connection->Remote().Addr().ToString(), TIPAddr::FromString(Case.Remote).ToString());
    EXPECT_EQ(connection->Local().Port(), Case.LocalPort);
    EXPECT_EQ(connection->Remote().Port(), Case.RemotePort);
    EXPECT_EQ(connection->Protocol(), Case.Protocol);
    EXPECT_EQ(connection->Outbound(), Case.Outbound);
  }
  // Both directions of the flow's packets land in its process's queues (delayed, so
  // that they wait there).
  DelayAll(AppId);
  Receive(enqueue, {PacketOf(Case, true), PacketOf(Case, false)}, {true, false});
  EXPECT_EQ(QueueSizes(AppId, true), 1u);
  EXPECT_EQ(QueueSizes(AppId, false), 1u);
  EXPECT_EQ(PassQueueSize(), 0u);

  const QVSimFlowEvent deleted = FlowEvent(Case, WINDIVERT_EVENT_FLOW_DELETED, AppId);
  ASSERT_EQ(Sim.InjectFlowEvent(&deleted), 1);
  ASSERT_TRUE(Eventually([&] {
    TLockGuard guard(*World.Table);
    return World.Table->FlowHash(guard).Count() == 0 && World.Table->GetItem(AppId)->Connections().Count() == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(Families, FlowEvents, ::testing::Values(TcpV4, UdpV6),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(CaptureTest, FlowEventsOfTheSystemAndOfTheServiceItselfAreIgnored) {
  for (const uint32_t processId : {SystemProcessId, TCaptureWorld::ServiceProcessId}) {
    Establish(TcpV4, processId);
    TLockGuard guard(*World.Table);
    EXPECT_EQ(World.Table->GetItem(processId), nullptr) << processId;
    EXPECT_EQ(World.Table->FlowHash(guard).Count(), 0);
  }
}

TEST_F(CaptureTest, TheAddressFilterLeavesLocalFlowsUntracked) {
  struct TCase {
    const char* Name;
    bool FilterUsed;
    TConnectionCase Connection;
    bool Tracked;
  };
  const TCase cases[] = {
      {"two private addresses", true, {"", false, "10.0.0.5", "192.168.1.9", 1000, 80, ProtoTcp, true}, false},
      {"one IPv6 /64", true, {"", true, "2001:db8:5::1", "2001:db8:5::2", 1000, 80, ProtoTcp, true}, false},
      {"private to global", true, {"", false, "10.0.0.5", "198.51.100.7", 1001, 80, ProtoTcp, true}, true},
      {"IPv6 of two prefixes", true, {"", true, "2001:db8:5::1", "2001:db8:6::2", 1002, 80, ProtoTcp, true}, true},
      {"filter off", false, {"", false, "10.0.0.5", "192.168.1.9", 1003, 80, ProtoTcp, true}, true},
  };
  uint32_t processId = 100;
  for (const TCase& Case : cases) {
    {
      TLockGuard guard(World.Settings);
      World.Settings.SetFilterUsed(Case.FilterUsed);
    }
    Establish(Case.Connection, ++processId);
    TLockGuard guard(*World.Table);
    TProcessItem* process = World.Table->GetItem(processId);
    ASSERT_NE(process, nullptr) << Case.Name << ": the process is known even when its flow is not tracked";
    EXPECT_EQ(process->Connections().Count(), Case.Tracked ? 1 : 0) << Case.Name;
  }
}

TEST_F(CaptureTest, TheBaseFilterExcludesEachExemptRangeWhileTheAddressFilterIsOn) {
  EXPECT_EQ(TDivertThread::BaseFilter(World.Settings), "!loopback && (tcp || udp)");
  {
    TLockGuard guard(World.Settings);
    World.Settings.SetFilterUsed(true);
  }
  const std::string filter = TDivertThread::BaseFilter(World.Settings);
  EXPECT_EQ(filter.rfind("!loopback && (tcp || udp) && (remoteAddr < 224.0.0.0 || remoteAddr > 224.0.0.255)", 0), 0u)
      << filter;
  size_t clauses = 0;
  for (size_t at = filter.find("remoteAddr <"); at != std::string::npos; at = filter.find("remoteAddr <", at + 1))
    ++clauses;
  EXPECT_EQ(clauses, 8u);

  // The three handles open with their layers, priorities, flags and filters.
  TFlowThread flow(World.Environment());
  TEnqueueThread enqueue(World.Environment(), false);
  TDequeueThread dequeue(World.Environment(), true);
  ASSERT_EQ(Sim.HandleCount(), 3u);
  QVSimHandleInfo info{};
  const struct {
    uint32_t Layer;
    int16_t Priority;
    uint64_t Flags;
    std::string Filter;
  } expected[] = {
      {WINDIVERT_LAYER_FLOW, 1, 1 + 4 + 16, filter},
      {WINDIVERT_LAYER_NETWORK, 0, 16, "!impostor && " + filter},
      {WINDIVERT_LAYER_NETWORK, -1, 1 + 8 + 16, filter},
  };
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(Sim.GetHandleInfo(i, &info));
    // Copies: the fields of the packed record cannot be bound to references.
    EXPECT_EQ(uint32_t{info.Layer}, expected[i].Layer) << i;
    EXPECT_EQ(int16_t{info.Priority}, expected[i].Priority) << i;
    EXPECT_EQ(uint64_t{info.Flags}, expected[i].Flags) << i;
    EXPECT_EQ(std::string(info.Filter), expected[i].Filter) << i;
  }
}

TEST_F(CaptureTest, AHandleThatCannotBeOpenedRaisesTheLibrarysError) {
  Sim.FailNextOpen(WINDIVERT_ERROR_ACCESS_DENIED);
  try {
    TFlowThread flow(World.Environment());
    FAIL() << "no failure";
  } catch (const EOSError& Error) {
    EXPECT_EQ(Error.ErrorCode(), WINDIVERT_ERROR_ACCESS_DENIED);
  }
}

TEST_F(CaptureTest, AReceiveThatKeepsFailingDoesNotSpin) {
  const auto cpuSeconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  TFlowThread flow(World.Environment());
  TEnqueueThread enqueue(World.Environment(), false);
  // The handles go away under the threads: every receive fails at once from now on.
  Driver.Close(flow.Handle());
  Driver.Close(enqueue.Handle());
  const double before = cpuSeconds();
  flow.Start();
  enqueue.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Spinning threads would take most of the 300 ms; a sanitizer's own background work
  // counts against the process as well.
  const double bound = SanitizedBuild ? 0.2 : 0.05;
  EXPECT_LT(cpuSeconds() - before, bound) << "the threads spun on their failing receives";
}

// A flow receive that fails at once, over and over, rests 10 ms between tries: it must
// not write an event row each time (the manual clock stands still, so the minute's
// summary never comes due).
TEST_F(CaptureTest, AFlowReceiveThatKeepsFailingIsLoggedTenTimesWithinAMinute) {
  TLogger logger(World.Database);
  TPublishedComponent published(GLogger, logger);
  TFlowThread flow(World.Environment());
  Driver.Close(flow.Handle());
  TRawFile file(World.Database.FileName());
  const auto logged = [&] {
    logger.Flush();
    return file.Column("SELECT ID FROM EVENT WHERE MESSAGE_TEXT LIKE 'Recv() failed%'").size();
  };
  flow.Start();
  ASSERT_TRUE(Eventually([&] { return logged() >= 10; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // some 30 failures more
  EXPECT_EQ(logged(), 10u);
}

// ---------------------------------------------------------------------------
// Enqueue thread

TEST_F(CaptureTest, PacketsAreHeldDroppedOrPassedByTheirProcessesControl) {
  Establish(TcpV4);
  TEnqueueThread enqueue(World.Environment(), false);
  const TBytes outbound = PacketOf(TcpV4, true);

  // A blocked process's packets are dropped.
  {
    TLockGuard guard(*World.Table);
    World.Table->GetItem(AppId)->ShapingParams().SetCtrlType(ctBlocked);
  }
  Receive(enqueue, outbound, true, 3);
  EXPECT_EQ(QueueSizes(AppId, true), 0u);
  EXPECT_EQ(PassQueueSize(), 0u);

  // A skipped process's packets pass unshaped.
  {
    TLockGuard guard(*World.Table);
    World.Table->GetItem(AppId)->ShapingParams().SetCtrlType(ctRegular);
    World.Table->GetItem(AppId)->SetSkipped(true);
  }
  Receive(enqueue, outbound, true, 2);
  EXPECT_EQ(PassQueueSize(), 2u);

  // A packet whose key is 0 (a tuple equal to its mirror) goes to the pass queue.
  const TConnectionCase mirror{"", false, "192.0.2.1", "192.0.2.1", 7, 7, ProtoUdp, true};
  Receive(enqueue, PacketOf(mirror, true), true);
  EXPECT_EQ(PassQueueSize(), 3u);
}

TEST_F(CaptureTest, TheQueuesCapsDropThe1001stAndThe5001stPacket) {
  Establish(TcpV4);
  DelayAll(AppId);
  TEnqueueThread enqueue(World.Environment(), false);
  const TBytes outbound = PacketOf(TcpV4, true, 10);
  const TBytes inbound = PacketOf(TcpV4, false, 10);
  // A flow that is not followed (the service's own) goes through the pass queue.
  const TConnectionCase untracked{"", false, "192.0.2.99", "198.51.100.99", 1, 2, ProtoUdp, true};
  Establish(untracked, TCaptureWorld::ServiceProcessId);
  const TBytes unknown = PacketOf(untracked, true, 10);
  std::vector<TBytes> batch(250, outbound);
  for (int i = 0; i < 5; ++i)
    Receive(enqueue, batch, std::vector<bool>(batch.size(), true));
  batch.assign(250, inbound);
  for (int i = 0; i < 5; ++i)
    Receive(enqueue, batch, std::vector<bool>(batch.size(), false));
  batch.assign(250, unknown);
  for (int i = 0; i < 21; ++i)
    Receive(enqueue, batch, std::vector<bool>(batch.size(), true));
  EXPECT_EQ(QueueSizes(AppId, true), 1000u);
  EXPECT_EQ(QueueSizes(AppId, false), 1000u);
  EXPECT_EQ(PassQueueSize(), 5000u);
}

TEST_F(CaptureTest, AnIPv6PacketWithExtensionHeadersTravelsThroughThePassQueue) {
  Establish(UdpV6);
  TEnqueueThread enqueue(World.Environment(), false);
  const TBytes withExtension =
      IPv6(UdpV6.Local, UdpV6.Remote, 0, Concat(Extension(ProtoUdp), Udp(5353, 53, TBytes(20))));
  Receive(enqueue, withExtension, true);
  EXPECT_EQ(QueueSizes(AppId, true), 0u);
  EXPECT_EQ(PassQueueSize(), 1u);
}

// ---------------------------------------------------------------------------
// Packets that come before their flow's event, or after its end

size_t HeldCount(TCaptureWorld& World) {
  TLockGuard guard(*World.Table);
  return World.Table->PendingFlows(guard).HeldCount();
}

TEST_F(CaptureTest, PacketsBeforeTheFlowEventWaitForItAndLandOnTheProcess) {
  struct TCase {
    const char* Name;
    TCtrlType Control;
    size_t QueuedEachWay; // of the two held in each direction
  };
  const TCase cases[] = {{"free", ctRegular, 2}, {"blocked", ctBlocked, 0}};
  uint16_t port = 3000;
  for (const TCase& Case : cases) {
    const TConnectionCase connection{"", false, "192.0.2.10", "198.51.100.7", ++port, 443, ProtoTcp, true};
    const uint32_t processId = port;
    // The block comes with the flow event: the executable is blocked when first seen.
    if (Case.Control == ctBlocked) {
      TLockGuard guard(*World.Table);
      World.Table->AutoBlock(guard).Add(std::make_unique<TAutoBlockItem>("/usr/bin/app" + std::to_string(processId)));
    }
    TEnqueueThread enqueue(World.Environment(), false);
    const TBytes first = PacketOf(connection, true, 0);
    const TBytes outbound = PacketOf(connection, true, 300);
    const TBytes inbound = PacketOf(connection, false, 700);
    const size_t passedBefore = PassQueueSize();
    Receive(enqueue, {first, inbound, outbound, inbound, outbound}, {true, false, true, false, true});
    // Connection tracking tells of a flow only after its first packet went on.
    EXPECT_EQ(PassQueueSize(), passedBefore + 1) << Case.Name;
    EXPECT_EQ(HeldCount(World), 4u) << Case.Name;
    EXPECT_EQ(QueueSizes(processId, true), 0u) << Case.Name;

    Establish(connection, processId);
    EXPECT_EQ(HeldCount(World), 0u) << Case.Name;
    EXPECT_EQ(QueueSizes(processId, true), Case.QueuedEachWay) << Case.Name;
    EXPECT_EQ(QueueSizes(processId, false), Case.QueuedEachWay) << Case.Name;
    // Later packets go straight to the process, after the held ones.
    Receive(enqueue, outbound, true);
    EXPECT_EQ(QueueSizes(processId, true), Case.Control == ctBlocked ? 0u : 3u) << Case.Name;
    TLockGuard guard(*World.Table);
    TProcessItem& process = *World.Table->GetItem(processId);
    EXPECT_EQ(process.SendFlow().ByteCount(), first.size()) << Case.Name << ": the passed first packet counts";
    EXPECT_EQ(process.Connections().Item(0).SendFlow().ByteCount(), first.size()) << Case.Name;
    World.Table->PassQueue(guard).clear();
  }
}

// "ip netns exec blocked-program" or "sh -c '...; exec blocked-program'": the process
// got its item while it ran the launcher, whose program nothing blocks, and its first
// connection comes before the exec watcher or a scan has told the table of the exec.
// Its packets never leave: the flow event finds the program it runs now.
TEST_F(CaptureTest, AConnectionMadeRightAfterAnExecIsTheNewProgramsUnderItsControls) {
  constexpr uint32_t Launcher = 4321;
  const TConnectionCase connection{"", false, "192.0.2.10", "198.51.100.7", 4321, 443, ProtoTcp, true};
  World.Run(Launcher, "/usr/bin/ip");
  ASSERT_EQ(World.Process(Launcher).FileName(), "/usr/bin/ip");
  {
    TLockGuard guard(*World.Table);
    World.Table->AutoBlock(guard).Add(std::make_unique<TAutoBlockItem>("/opt/blocked/*"));
  }
  World.Processes.Exec(Launcher, {"/opt/blocked/program"});
  TEnqueueThread enqueue(World.Environment(), false);
  const TBytes outbound = PacketOf(connection, true, 300);
  Receive(enqueue, {PacketOf(connection, true, 0), outbound}, {true, true});
  ASSERT_EQ(HeldCount(World), 1u);

  const WINDIVERT_ADDRESS established = AddressOf(FlowEvent(connection, WINDIVERT_EVENT_FLOW_ESTABLISHED, Launcher));
  TFlowThread flow(World.Environment());
  flow.HandleFlowEvent(established);
  const uint32_t sentBefore = Sim.SentCount();
  Receive(enqueue, outbound, true, 3);
  EXPECT_EQ(Sim.SentCount(), sentBefore) << "a packet of the blocked program was sent on";
  EXPECT_EQ(QueueSizes(Launcher, true), 0u);
  EXPECT_EQ(HeldCount(World), 0u);
  TLockGuard guard(*World.Table);
  const TProcessItem& process = *World.Table->GetItem(Launcher);
  EXPECT_EQ(process.FileName(), "/opt/blocked/program");
  EXPECT_EQ(process.ShapingParams().CtrlType(), ctBlocked);
  EXPECT_TRUE(process.Connections().ContainsKey(FlowKeyOf(established)));
}

TEST_F(CaptureTest, PacketsOfAFlowWhoseEventNeverComesPassAfterTheWait) {
  const TConnectionCase connection{"", false, "192.0.2.10", "198.51.100.7", 4000, 443, ProtoTcp, true};
  TEnqueueThread enqueue(World.Environment(), false);
  const TBytes packet = PacketOf(connection, true);
  Receive(enqueue, packet, true, 3);
  EXPECT_EQ(PassQueueSize(), 1u);
  // A reset (here the answer of a closed port) carries nothing and never waits.
  TBytes reset = PacketOf(connection, false, 0);
  reset[20 + 13] = 0x04;
  Receive(enqueue, reset, false);
  EXPECT_EQ(PassQueueSize(), 2u);
  World.Clock.Advance(TPendingFlows::WaitLimitMs - 1);
  Receive(enqueue, packet, true);
  EXPECT_EQ(PassQueueSize(), 2u) << "the wait is not over yet";
  World.Clock.Advance(1);
  Receive(enqueue, packet, true);
  EXPECT_EQ(PassQueueSize(), 6u) << "the held packets, then the new one, in order";
  EXPECT_EQ(HeldCount(World), 0u);
  Receive(enqueue, packet, true);
  EXPECT_EQ(PassQueueSize(), 7u) << "from now on the flow's packets pass at once";
}

// A TCP connection opened while the service watches is always reported, but on a busy
// computer its event may come long after its first packet: its answer waits for it.
// Were the answer let go after the short wait of an unreported flow, the program would
// have connected before its block came with the event.
TEST_F(CaptureTest, ANewConnectionWaitsForItsLateEventSoThatABlockedProgramNeverConnects) {
  struct TCase {
    const char* Name;
    bool Blocked;
  };
  const TCase cases[] = {{"blocked", true}, {"whose event never comes", false}};
  uint16_t port = 4500;
  for (const TCase& Case : cases) {
    const TConnectionCase connection{"", false, "192.0.2.10", "198.51.100.7", ++port, 443, ProtoTcp, true};
    const uint32_t processId = port;
    if (Case.Blocked) {
      TLockGuard guard(*World.Table);
      World.Table->AutoBlock(guard).Add(std::make_unique<TAutoBlockItem>("/usr/bin/app" + std::to_string(processId)));
    }
    TEnqueueThread enqueue(World.Environment(), false);
    constexpr size_t TcpFlags = 20 + 13;
    TBytes syn = PacketOf(connection, true, 0);
    syn[TcpFlags] = 0x02;
    TBytes synAck = PacketOf(connection, false, 0);
    synAck[TcpFlags] = 0x12;
    const size_t passedBefore = PassQueueSize();
    Receive(enqueue, {syn, synAck}, {true, false});
    ASSERT_EQ(PassQueueSize(), passedBefore + 1) << Case.Name << ": the SYN goes on for the kernel to report it";
    // Far longer than an unreported flow waits; the answer comes again.
    World.Clock.Advance(TPendingFlows::OpeningWaitLimitMs - 1);
    Receive(enqueue, synAck, false);
    EXPECT_EQ(PassQueueSize(), passedBefore + 1) << Case.Name << ": an answer went on before the event";
    EXPECT_EQ(HeldCount(World), 2u) << Case.Name;
    if (Case.Blocked) {
      Establish(connection, processId);
      Receive(enqueue, synAck, false);
      EXPECT_EQ(PassQueueSize(), passedBefore + 1) << Case.Name << ": an answer went on after the event";
      EXPECT_EQ(QueueSizes(processId, false), 0u) << Case.Name;
    } else {
      // A connection whose owner could not be found is not reported: it is made late, but made.
      World.Clock.Advance(1);
      Receive(enqueue, synAck, false);
      EXPECT_EQ(PassQueueSize(), passedBefore + 4) << Case.Name << ": the held answers, then the new one";
    }
    EXPECT_EQ(HeldCount(World), 0u) << Case.Name;
  }
}

// A connection on the addresses and ports of one that was let come as short copies comes
// short from its first packet; before its process is known nothing of it may go on, or a
// blocked program would connect.
TEST_F(CaptureTest, AShortCopyOfAFlowNotYetKnownGoesNoFurther) {
  TEnqueueThread enqueue(World.Environment(), false);
  constexpr size_t TcpFlags = 20 + 13;
  TBytes syn = PacketOf(TcpV4, true, 0);
  syn[TcpFlags] = 0x02;
  WINDIVERT_ADDRESS addr{};
  addr.SetLayer(WINDIVERT_LAYER_NETWORK);
  addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, true);
  addr.SetFlag(WINDIVERT_ADDRESS_SHORT_COPY, true);
  addr.PacketLength = static_cast<uint32_t>(syn.size());
  const uint32_t sentBefore = Sim.SentCount();
  const size_t passedBefore = PassQueueSize();
  const QVDRIVER_PACKET packet{syn.data(), static_cast<uint32_t>(syn.size())};
  enqueue.ProcessBatch(&packet, &addr, 1);
  EXPECT_EQ(Sim.SentCount(), sentBefore) << "the short copy was sent on";
  EXPECT_EQ(PassQueueSize(), passedBefore);
  EXPECT_EQ(HeldCount(World), 0u) << "a short copy cannot wait: its bytes are not at hand";
}

TEST_F(CaptureTest, InSniffModeCopiesBeforeTheFlowEventAndJustAfterItsEndCount) {
  TEnqueueThread enqueue(World.Environment(), true);
  const TBytes outbound = PacketOf(TcpV4, true, 300);
  const TBytes inbound = PacketOf(TcpV4, false, 700);
  Receive(enqueue, {outbound, inbound}, {true, false});
  // Nothing is held: on a busy computer the event may come long after the copies.
  World.Clock.Advance(TPendingFlows::NoteLimitMs - 1);
  Receive(enqueue, inbound, false);
  Establish(TcpV4);
  const auto counts = [&] {
    TLockGuard guard(*World.Table);
    const TProcessItem& process = *World.Table->GetItem(AppId);
    return std::pair{process.SendFlow().ByteCount(), process.RecvFlow().ByteCount()};
  };
  EXPECT_EQ(counts(), std::pair(uint64_t{outbound.size()}, uint64_t{2 * inbound.size()}));
  {
    TLockGuard guard(*World.Table);
    const TConnectionItem& connection = World.Table->GetItem(AppId)->Connections().Item(0);
    EXPECT_EQ(connection.SendFlow().ByteCount(), outbound.size());
    EXPECT_EQ(connection.RecvFlow().ByteCount(), 2 * inbound.size());
  }
  // The flow ends before its last copies arrive: they still count for a moment.
  {
    const WINDIVERT_ADDRESS deleted = AddressOf(FlowEvent(TcpV4, WINDIVERT_EVENT_FLOW_DELETED, AppId));
    TFlowThread flow(World.Environment());
    flow.HandleFlowEvent(deleted);
  }
  World.Clock.Advance(TPendingFlows::EndedGraceMs - 1);
  Receive(enqueue, inbound, false);
  EXPECT_EQ(counts().second, 3 * inbound.size());
  World.Clock.Advance(1);
  Receive(enqueue, inbound, false);
  EXPECT_EQ(counts().second, 3 * inbound.size()) << "a copy long after the end is no longer the process's";
}

TEST_F(CaptureTest, InSniffModeCopiesAreCountedAndNeverQueued) {
  Establish(TcpV4);
  TEnqueueThread enqueue(World.Environment(), true);
  auto newPacket = OpenNamedEvent(std::string(NewPacketAddedEventName));
  newPacket->Reset();
  enqueue.Start();
  const TBytes outbound = PacketOf(TcpV4, true, 100);
  const TBytes inbound = PacketOf(TcpV4, false, 200);
  const QVSimPacket arrival[] = {{outbound.data(), static_cast<uint32_t>(outbound.size()), WINDIVERT_ADDRESS_OUTBOUND},
                                 {inbound.data(), static_cast<uint32_t>(inbound.size()), 0},
                                 {inbound.data(), static_cast<uint32_t>(inbound.size()), 0}};
  ASSERT_EQ(Sim.InjectPackets(arrival, 3), 3);
  ASSERT_TRUE(Eventually([&] {
    TLockGuard guard(*World.Table);
    return World.Table->GetItem(AppId)->RecvFlow().ByteCount() == 2 * inbound.size();
  }));
  TLockGuard guard(*World.Table);
  TProcessItem& process = *World.Table->GetItem(AppId);
  EXPECT_EQ(process.SendFlow().ByteCount(), outbound.size());
  const TConnectionItem& connection = process.Connections().Item(0);
  EXPECT_EQ(connection.SendFlow().ByteCount(), outbound.size());
  EXPECT_EQ(connection.RecvFlow().ByteCount(), 2 * inbound.size());
  EXPECT_TRUE(process.SendQueue().empty());
  EXPECT_TRUE(process.RecvQueue().empty());
  EXPECT_TRUE(World.Table->PassQueue(guard).empty());
  EXPECT_FALSE(newPacket->Wait(std::chrono::milliseconds(0))) << "sniff mode woke the dequeue thread";
  EXPECT_EQ(Sim.Stats().Passed, 3u) << "the originals went on";
}

TEST_F(CaptureTest, TheSniffDecisionSeesStoredControlsAndControlsHeldOnlyInMemory) {
  const auto sniff = [&] { return TQueueThread::IsSniffMode(*World.Table, World.Database); };
  EXPECT_TRUE(sniff());

  // A process without a row (its image cannot be read) given a limit.
  World.Run(50, "");
  TProcessItem& rowless = World.Process(50);
  ASSERT_EQ(rowless.RowId(), 0u);
  {
    TLockGuard guard(*World.Table);
    rowless.ShapingParams().SetCtrlType(ctLimited);
  }
  EXPECT_FALSE(sniff());
  {
    TLockGuard guard(*World.Table);
    rowless.ShapingParams().SetCtrlType(ctRegular);
    rowless.SetPriority(prLow);
  }
  EXPECT_FALSE(sniff());
  {
    TLockGuard guard(*World.Table);
    rowless.SetPriority(prNormal);
  }
  EXPECT_TRUE(sniff());

  // Stored controls: a process row and the computer-wide row.
  World.Run(51);
  TProcessItem& stored = World.Process(51);
  {
    TLockGuard guard(*World.Table);
    stored.SetPriority(prHigh);
    stored.UpdateProcessParams();
  }
  EXPECT_FALSE(sniff());
  TDequeueThread dequeue(World.Environment(), true);
  EXPECT_TRUE(dequeue.SniffModeChanged());
  {
    TLockGuard guard(*World.Table);
    stored.SetPriority(prNormal);
    stored.UpdateProcessParams();
    World.Table->ShapingParams().SetCtrlType(ctDelayed);
    World.Table->UpdateShapingParams();
  }
  EXPECT_FALSE(sniff());
}

// ---------------------------------------------------------------------------
// Fairness

TEST(Fairness, TheClassesShareAWindowInTheRatiosOfTheRule) {
  struct TCase {
    TPriorityStats Stats; // Normal, High, Low
    bool Normal;
    bool Low;
  };
  const TCase cases[] = {
      {{0, 0, 0}, true, true},        // a new window serves everyone
      {{1000, 0, 1000}, true, false}, // no High: Low gets a fifth of Normal
      {{1000, 0, 199}, true, true},   {{1000, 0, 200}, true, false},
      {{199, 1000, 0}, true, true},                                // High flows: Normal gets a fifth
      {{200, 1000, 0}, false, true},  {{0, 1000, 99}, true, true}, // Low gets a tenth of High
      {{0, 1000, 100}, true, false},  {{5000, 0, 0}, true, true},  // Normal alone is never held back
  };
  for (const TCase& Case : cases) {
    EXPECT_TRUE(CanServePriority(Case.Stats, prHigh));
    EXPECT_EQ(CanServePriority(Case.Stats, prNormal), Case.Normal)
        << Case.Stats[0] << "/" << Case.Stats[1] << "/" << Case.Stats[2];
    EXPECT_EQ(CanServePriority(Case.Stats, prLow), Case.Low)
        << Case.Stats[0] << "/" << Case.Stats[1] << "/" << Case.Stats[2];
  }
}

// ---------------------------------------------------------------------------
// Dequeue thread

class DequeueTest : public CaptureTest {
protected:
  void SetUp() override {
    CaptureTest::SetUp();
    Enqueue = std::make_unique<TEnqueueThread>(World.Environment(), false);
    Dequeue = std::make_unique<TDequeueThread>(World.Environment(), false);
  }

  // Queues Count packets of a process's connection (established first), as the
  // enqueue thread queues the packets of a shaped process.
  void Hold(uint32_t ProcessId, const TConnectionCase& Case, bool Outbound, size_t Count, size_t PayloadSize = 100) {
    if (World.Find(ProcessId) == nullptr || World.Find(ProcessId)->Connections().Count() == 0)
      Establish(Case, ProcessId);
    const uint64_t key = FlowKeyOf(AddressOf(FlowEvent(Case, WINDIVERT_EVENT_FLOW_ESTABLISHED, ProcessId)));
    TBytes packet = PacketOf(Case, Outbound, PayloadSize);
    WINDIVERT_ADDRESS addr{};
    addr.SetLayer(WINDIVERT_LAYER_NETWORK);
    addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, Outbound);
    addr.SetFlag(WINDIVERT_ADDRESS_IPV6, Case.IPv6);
    TLockGuard guard(*World.Table);
    TProcessItem& process = *World.Table->GetItem(ProcessId);
    for (size_t i = 0; i < Count; ++i) {
      // Each TCP segment carries bytes of its own, as a real stream's do: a limited
      // queue drops copies of bytes it holds already.
      if (Case.Protocol == ProtoTcp) {
        NumberSegment(packet, NextSeq);
        NextSeq += static_cast<uint32_t>(PayloadSize);
      }
      (Outbound ? process.SendQueue() : process.RecvQueue())
          .push_back(TDataBuffer::Create(addr, packet.data(), static_cast<int32_t>(packet.size()), key,
                                         World.Clock.MultimediaTime()));
    }
  }

  // One collection and send, as one wake-up of the thread does. Returns the packets sent.
  size_t Pass(bool Unshaped = false) {
    const uint32_t before = Sim.SentCount();
    Dequeue->CollectPackets(Packets, Addresses, Unshaped);
    if (Packets.Size() != 0) Dequeue->SendBatch(Packets, Addresses, Unshaped);
    Packets.Clear();
    Addresses.Clear();
    return Sim.SentCount() - before;
  }

  uint64_t Sent(uint32_t ProcessId, bool Outbound) {
    TLockGuard guard(*World.Table);
    TProcessItem* process = World.Table->GetItem(ProcessId);
    return (Outbound ? process->SendFlow() : process->RecvFlow()).ByteCount();
  }

  void Control(uint32_t ProcessId, const std::function<void(TProcessItem&)>& Change) {
    TLockGuard guard(*World.Table);
    Change(*World.Table->GetItem(ProcessId));
  }

  std::unique_ptr<TEnqueueThread> Enqueue;
  std::unique_ptr<TDequeueThread> Dequeue;
  uint32_t NextSeq = 0; // of the next segment held
  TMemoryStreamEx Packets;
  TMemoryStreamEx Addresses;
};

TConnectionCase Connection(uint16_t LocalPort) {
  return {"", false, "192.0.2.10", "198.51.100.7", LocalPort, 443, ProtoTcp, true};
}

TEST_F(DequeueTest, ABatchEndsAt255PacketsAndLeavesThePassQueueForLater) {
  Hold(10, Connection(1010), false, 253);
  Hold(20, Connection(1020), false, 5);
  Hold(20, Connection(1020), true, 5);
  const TConnectionCase untracked{"", false, "192.0.2.99", "198.51.100.99", 1, 2, ProtoUdp, true};
  Establish(untracked, TCaptureWorld::ServiceProcessId);
  const TBytes unknown = PacketOf(untracked, true);
  Receive(*Enqueue, unknown, true, 3);

  EXPECT_EQ(Pass(), 255u) << "the second process adds one packet in each direction at 253";
  EXPECT_EQ(PassQueueSize(), 3u) << "a full batch carries no pass-queue packet";
  EXPECT_EQ(Sent(10, false), 253u * PacketOf(Connection(1010), false).size());
  EXPECT_EQ(Pass(), 8u + 3u) << "what the processes leave goes to the pass queue";
  EXPECT_EQ(PassQueueSize(), 0u);

  // The packets leave unchanged, with their address records.
  uint8_t buffer[2048];
  uint32_t length = 0;
  WINDIVERT_ADDRESS addr{};
  ASSERT_TRUE(Sim.TakeSent(buffer, sizeof(buffer), &length, &addr));
  const TBytes first = PacketOf(Connection(1010), false);
  EXPECT_EQ(TBytes(buffer, buffer + length), first);
  EXPECT_FALSE(addr.Outbound());
}

// A packet of a process that nothing shapes, while no priority contest is on, is counted
// and sent on at once; anything that shapes its direction, or any process's priority
// other than Normal, makes it wait in its queue. The steps run in turn over one table, so
// that the next packet after each change (and after each change taken back) follows it.
TEST_F(DequeueTest, APacketGoesOnAtOnceExactlyWhileNothingShapesItAndNoPriorityContestIsOn) {
  // What a step may change: the new packet's process, the table, under the held table lock.
  struct TScene {
    TProcessItem& Process;
    TProcessDictionary& Table;
    const TLockGuard<TProcessDictionary>& Held;
  };
  struct TStep {
    const char* Name;
    std::function<void(const TScene&)> Change;
    bool AtOnce;
  };
  const uint32_t other = 99, joining = 97;
  Establish(Connection(1099), other);
  World.Run(joining);
  const TStep steps[] = {
      {"nothing shapes it", [](const TScene&) {}, true},
      {"its limit on the other direction",
       [](const TScene& Scene) {
         Scene.Process.ShapingParams().SetCtrlType(ctLimited);
         Scene.Process.ShapingParams().SetRecvLimit(100);
       },
       true},
      {"the computer's limit on the other direction",
       [](const TScene& Scene) {
         Scene.Table.ShapingParams().SetCtrlType(ctLimited);
         Scene.Table.ShapingParams().SetRecvLimit(100);
       },
       true},
      {"its limit on its direction",
       [](const TScene& Scene) {
         Scene.Process.ShapingParams().SetCtrlType(ctLimited);
         Scene.Process.ShapingParams().SetSendLimit(100);
       },
       false},
      {"the computer's limit on its direction",
       [](const TScene& Scene) {
         Scene.Table.ShapingParams().SetCtrlType(ctLimited);
         Scene.Table.ShapingParams().SetSendLimit(100);
       },
       false},
      {"the computer's limits lifted", [](const TScene& Scene) { Scene.Table.ShapingParams().SetCtrlType(ctRegular); },
       true},
      {"its delay",
       [](const TScene& Scene) {
         Scene.Process.ShapingParams().SetCtrlType(ctDelayed);
         Scene.Process.ShapingParams().SetSendDelay(50);
       },
       false},
      {"its batch on the way back",
       [](const TScene& Scene) { Scene.Process.SetReinjectionBatch(Scene.Table.ReinjectedBatches() + 1); }, false},
      {"another process gets Low", [&](const TScene& Scene) { Scene.Table.GetItem(other)->SetPriority(prLow); }, false},
      {"it goes back to Normal", [&](const TScene& Scene) { Scene.Table.GetItem(other)->SetPriority(prNormal); }, true},
      {"a process of High priority joins the table",
       [&](const TScene& Scene) {
         std::unique_ptr<TProcessItem> item = Scene.Table.CreateProcessItem(joining);
         item->SetPriority(prHigh);
         Scene.Table.AddProcess(Scene.Held, std::move(item));
       },
       false},
      {"it leaves the table", [&](const TScene& Scene) { Scene.Table.RemoveProcess(Scene.Held, joining); }, true},
      {"its own priority", [](const TScene& Scene) { Scene.Process.SetPriority(prHigh); }, false},
  };
  uint16_t port = 1100;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    const uint32_t processId = ++port;
    const TConnectionCase connection = Connection(port);
    Establish(connection, processId);
    {
      TLockGuard guard(*World.Table);
      step.Change({*World.Table->GetItem(processId), *World.Table, guard});
    }
    const TBytes packet = PacketOf(connection, true, 300);
    const uint32_t sentBefore = Sim.SentCount();
    Receive(*Enqueue, packet, true);
    EXPECT_EQ(Sim.SentCount() - sentBefore, step.AtOnce ? 1u : 0u);
    EXPECT_EQ(QueueSizes(processId, true), step.AtOnce ? 0u : 1u);
    if (step.AtOnce) {
      // Counted as the dequeue thread counts what it sends.
      EXPECT_EQ(Sent(processId, true), packet.size());
      TLockGuard guard(*World.Table);
      EXPECT_EQ(World.Table->GetItem(processId)->Connections().Item(0).SendFlow().ByteCount(), packet.size());
    }
  }
}

// Packets that go at once leave from the received batch itself (all of it, or the ones
// gathered from among packets that wait or are dropped): each once, whole, in the batch's
// order, with its address record; a packet that waits keeps its bytes in its queue.
TEST_F(DequeueTest, ABatchsFreePacketsLeaveInOrderAndTheOthersWaitWhole) {
  const uint32_t free = 1301, delayed = 1302, blocked = 1303;
  const TConnectionCase freeConnection = Connection(1301), delayedConnection = Connection(1302),
                        blockedConnection = Connection(1303);
  Establish(freeConnection, free);
  Establish(delayedConnection, delayed);
  Establish(blockedConnection, blocked);
  DelayAll(delayed);
  Control(blocked, [](TProcessItem& Process) { Process.ShapingParams().SetCtrlType(ctBlocked); });
  struct TCase {
    const char* Name;
    std::vector<std::pair<const TConnectionCase*, size_t>> Batch; // connection, payload size
  };
  const TCase cases[] = {
      {"every packet free", {{&freeConnection, 10}, {&freeConnection, 1400}, {&freeConnection, 30}}},
      {"free among waiting and dropped",
       {{&freeConnection, 10},
        {&delayedConnection, 20},
        {&freeConnection, 30},
        {&blockedConnection, 40},
        {&freeConnection, 50},
        {&delayedConnection, 60}}},
      {"none free", {{&delayedConnection, 70}, {&blockedConnection, 80}}},
  };
  for (const bool inPlace : {false, true})
    for (const TCase& Case : cases) {
      SCOPED_TRACE(std::string(Case.Name) + (inPlace ? ", in place" : ", back to back"));
      std::vector<TBytes> batch;
      std::vector<TBytes> expectedSent, expectedQueued;
      for (const auto& [connection, payload] : Case.Batch) {
        batch.push_back(PacketOf(*connection, true, payload));
        if (connection == &freeConnection) expectedSent.push_back(batch.back());
        if (connection == &delayedConnection) expectedQueued.push_back(batch.back());
      }
      const uint32_t sentBefore = Sim.SentCount();
      Receive(*Enqueue, batch, std::vector<bool>(batch.size(), true), inPlace);
      EXPECT_EQ(Sim.SentCount() - sentBefore, expectedSent.size());
      std::vector<TBytes> sent;
      uint8_t buffer[2048];
      uint32_t length = 0;
      WINDIVERT_ADDRESS addr{};
      while (Sim.TakeSent(buffer, sizeof(buffer), &length, &addr)) {
        sent.emplace_back(buffer, buffer + length);
        EXPECT_TRUE(addr.Outbound());
      }
      EXPECT_EQ(sent, expectedSent);
      TLockGuard guard(*World.Table);
      TPacketQueue& queue = World.Table->GetItem(delayed)->SendQueue();
      std::vector<TBytes> queued;
      for (const auto& block : queue)
        queued.emplace_back(block->Data, block->Data + block->Size);
      queue.clear();
      EXPECT_EQ(queued, expectedQueued);
      EXPECT_TRUE(World.Table->GetItem(blocked)->SendQueue().empty());
    }
}

TEST_F(DequeueTest, AnAcknowledgementSortedOutAheadOfTheDataStillKeepsLaterPacketsWaiting) {
  const uint32_t processId = 1200;
  const TConnectionCase connection = Connection(1200);
  Establish(connection, processId);
  Hold(processId, connection, true, 1, 0); // a pure acknowledgement
  {
    TLockGuard guard(*World.Table);
    TProcessQueue& lane = World.Table->GetItem(processId)->SendLane();
    lane.SortArrivals();
    ASSERT_TRUE(lane.Arrivals().empty());
    ASSERT_EQ(lane.Size(), 1u);
  }
  const uint32_t sentBefore = Sim.SentCount();
  Receive(*Enqueue, PacketOf(connection, true, 300), true);
  EXPECT_EQ(Sim.SentCount() - sentBefore, 0u);
  EXPECT_EQ(QueueSizes(processId, true), 2u) << "the acknowledgement, and the data behind it";
}

TEST_F(DequeueTest, APacketSentAtOnceNeverOvertakesItsProcesssPacketsBeingSentBack) {
  // Held packets of the process, say of a connection its flow event has just named.
  const TConnectionCase connection = Connection(1200);
  Hold(AppId, connection, true, 2, 10);
  Dequeue->CollectPackets(Packets, Addresses, false);
  // The batch is on its way: a later packet waits for it.
  Receive(*Enqueue, PacketOf(connection, true, 20), true);
  EXPECT_EQ(QueueSizes(AppId, true), 1u);
  Dequeue->SendBatch(Packets, Addresses, false);
  Packets.Clear();
  Addresses.Clear();
  EXPECT_EQ(Pass(), 1u);
  // Nothing of it is queued or on its way any more: the next one leaves at once.
  Receive(*Enqueue, PacketOf(connection, true, 30), true);
  EXPECT_EQ(QueueSizes(AppId, true), 0u);
  std::vector<size_t> order;
  uint8_t buffer[2048];
  uint32_t length = 0;
  WINDIVERT_ADDRESS addr{};
  while (Sim.TakeSent(buffer, sizeof(buffer), &length, &addr))
    order.push_back(length);
  const size_t headers = PacketOf(connection, true, 0).size();
  EXPECT_EQ(order, (std::vector<size_t>{headers + 10, headers + 10, headers + 20, headers + 30}));
  EXPECT_EQ(Sent(AppId, true), 4 * headers + 70);
}

TEST_F(DequeueTest, AHighProcessLeavesANormalOneAFifthOfItsBytesPerWindow) {
  struct TCase {
    const char* Name;
    TPriority First;
    TPriority Second;
    uint64_t Ratio;
  };
  const TCase cases[] = {
      {"High/Normal", prHigh, prNormal, 5}, {"Normal/Low", prNormal, prLow, 5}, {"High/Low", prHigh, prLow, 10}};
  uint32_t processId = 10;
  for (const TCase& Case : cases) {
    const uint32_t first = ++processId;
    const uint32_t second = ++processId;
    Hold(first, Connection(static_cast<uint16_t>(2000 + first)), false, 1);
    Hold(second, Connection(static_cast<uint16_t>(2000 + second)), false, 1);
    Control(first, [&](TProcessItem& Process) { Process.SetPriority(Case.First); });
    Control(second, [&](TProcessItem& Process) { Process.SetPriority(Case.Second); });
    World.Clock.Advance(TDequeueThread::FairnessWindowMs); // a fresh window
    Pass();
    const uint64_t firstBefore = Sent(first, false);
    const uint64_t secondBefore = Sent(second, false);
    // Both keep sending, 20 packets per wake-up each, for one window.
    for (int wake = 0; wake < 50; ++wake) {
      Hold(first, Connection(static_cast<uint16_t>(2000 + first)), false, 20);
      Hold(second, Connection(static_cast<uint16_t>(2000 + second)), false, 20);
      Pass();
    }
    const uint64_t firstBytes = Sent(first, false) - firstBefore;
    const uint64_t secondBytes = Sent(second, false) - secondBefore;
    const uint64_t packet = PacketOf(Connection(1), false).size();
    EXPECT_GT(secondBytes, 0u) << Case.Name;
    // The share is checked before each packet: at most one packet beyond it.
    EXPECT_LE(secondBytes, firstBytes / Case.Ratio + 2 * packet) << Case.Name;
    EXPECT_GE(secondBytes + 2 * packet, firstBytes / Case.Ratio) << Case.Name << ": held back too much";
    // Drain what the second class left queued before the next case.
    World.Clock.Advance(TDequeueThread::FairnessWindowMs);
    while (Pass(true) > 0) {
    }
  }
}

// Under a computer-wide limit the classes draw on one bucket and still share it in
// the ratios of the rule, whatever the sizes of their packets: a lower class's small
// packets do not use each refill before a higher class's larger ones fit, and a
// higher class does not take every refill before a lower class's head fits.
TEST_F(DequeueTest, UnderAComputerWideLimitTheClassesShareTheBucketInTheRatiosOfTheRule) {
  struct TCase {
    const char* Name;
    TPriority Higher;
    TPriority Lower;
    size_t HigherPayload;
    size_t LowerPayload;
  };
  const TCase cases[] = {{"High/Normal", prHigh, prNormal, 1400, 1400},
                         {"Normal/Low", prNormal, prLow, 1400, 1400},
                         {"High/Normal, small lower packets", prHigh, prNormal, 1400, 60},
                         {"High/Normal, small higher packets", prHigh, prNormal, 60, 1400}};
  uint32_t processId = 10;
  for (const TCase& Case : cases) {
    const uint32_t higher = ++processId;
    const uint32_t lower = ++processId;
    const TConnectionCase higherConnection = Connection(static_cast<uint16_t>(3000 + higher));
    const TConnectionCase lowerConnection = Connection(static_cast<uint16_t>(3000 + lower));
    // Both keep their queues full: neither ever runs dry.
    const auto keepQueued = [&] {
      if (QueueSizes(higher, false) < 20) Hold(higher, higherConnection, false, 20, Case.HigherPayload);
      if (QueueSizes(lower, false) < 20) Hold(lower, lowerConnection, false, 20, Case.LowerPayload);
    };
    keepQueued();
    Control(higher, [&](TProcessItem& Process) { Process.SetPriority(Case.Higher); });
    Control(lower, [&](TProcessItem& Process) { Process.SetPriority(Case.Lower); });
    {
      TLockGuard guard(*World.Table);
      World.Table->ShapingParams().SetCtrlType(ctLimited);
      World.Table->ShapingParams().SetRecvLimit(1000);
    }
    World.Clock.Advance(TDequeueThread::FairnessWindowMs); // a fresh window
    Pass();
    const uint64_t higherBefore = Sent(higher, false);
    const uint64_t lowerBefore = Sent(lower, false);
    for (int tick = 0; tick < 1000; ++tick) {
      World.Clock.Advance(1);
      World.Timer->Fire();
      Pass();
      keepQueued();
    }
    const double higherBytes = static_cast<double>(Sent(higher, false) - higherBefore);
    const double lowerBytes = static_cast<double>(Sent(lower, false) - lowerBefore);
    EXPECT_GE(higherBytes, 4 * lowerBytes) << Case.Name << ": the lower class took more than its share";
    EXPECT_LE(higherBytes, 6 * lowerBytes) << Case.Name << ": the lower class got less than its share";
    // 1,024 bytes a millisecond: the waits for each other's head waste no refill.
    EXPECT_GE(higherBytes + lowerBytes, 0.95 * 1024000) << Case.Name;
    {
      TLockGuard guard(*World.Table);
      World.Table->ShapingParams().SetCtrlType(ctRegular);
    }
    World.Clock.Advance(TDequeueThread::FairnessWindowMs);
    while (Pass(true) > 0) {
    }
  }
}

// The network stack hands over segments that its offloads joined. Under a small limit
// such a segment leaves in pieces as the tokens come, not at once with a debt that
// holds the direction back for many seconds.
TEST_F(DequeueTest, ALimitedProcesssLargeSegmentsLeaveInPiecesAsTheTokensCome) {
  Hold(10, Connection(1010), false, 1, 20000);
  Control(10, [](TProcessItem& Process) {
    Process.ShapingParams().SetCtrlType(ctLimited);
    Process.ShapingParams().SetRecvLimit(1);
  });
  for (int tick = 0; tick < 3000; ++tick) {
    World.Clock.Advance(1);
    World.Timer->Fire();
    Pass();
  }
  // 1 byte a millisecond: a full frame at 1.5 s and another at 3 s.
  EXPECT_EQ(Sent(10, false), 3000u);
  uint8_t buffer[65536];
  uint32_t length = 0;
  WINDIVERT_ADDRESS addr{};
  size_t pieces = 0;
  while (Sim.TakeSent(buffer, sizeof(buffer), &length, &addr)) {
    EXPECT_EQ(length, 1500u);
    ++pieces;
  }
  EXPECT_EQ(pieces, 2u);
}

// A limited direction carries a program's data and the acknowledgements of what it
// receives the other way: those must not wait for the tokens of the data before them.
TEST_F(DequeueTest, AcknowledgementsOfALimitedDirectionGoAheadOfItsData) {
  Hold(10, Connection(1010), true, 20, 1400);
  Hold(10, Connection(1010), true, 1, 0); // a pure acknowledgement
  Hold(10, Connection(1010), true, 1, 1400);
  Control(10, [](TProcessItem& Process) {
    Process.ShapingParams().SetCtrlType(ctLimited);
    Process.ShapingParams().SetSendLimit(10);
  });
  for (int tick = 0; tick < 10; ++tick)
    World.Timer->Fire(); // 100 bytes of tokens
  World.Clock.Advance(10);
  EXPECT_EQ(Pass(), 1u);
  EXPECT_EQ(Sent(10, true), 40u) << "the acknowledgement, not 1,440 bytes of data";
  EXPECT_EQ(QueueSizes(10, true), 21u);
}

TEST_F(DequeueTest, WithoutHighTrafficANormalProcessIsUnrestricted) {
  Hold(10, Connection(1010), false, 200);
  Hold(11, Connection(1011), false, 5);
  Control(11, [](TProcessItem& Process) { Process.SetPriority(prLow); });
  World.Clock.Advance(TDequeueThread::FairnessWindowMs);
  EXPECT_EQ(Pass(), 205u) << "every class is served at the start of a window";
  Hold(10, Connection(1010), false, 200);
  EXPECT_EQ(Pass(), 200u);
}

TEST_F(DequeueTest, ALimitOf10KiBPerSecondReleasesAbout10000BytesPerSecond) {
  Hold(10, Connection(1010), false, 900, 60); // 100-byte packets
  const uint64_t packetSize = PacketOf(Connection(1010), false, 60).size();
  ASSERT_EQ(packetSize, 100u);
  Control(10, [](TProcessItem& Process) {
    Process.ShapingParams().SetCtrlType(ctLimited);
    Process.ShapingParams().SetRecvLimit(10);
  });
  for (int tick = 0; tick < 1000; ++tick) {
    World.Clock.Advance(1);
    World.Timer->Fire();
    Pass();
  }
  // 10.24 bytes per millisecond: the first second brings 10240 bytes of tokens.
  EXPECT_EQ(Sent(10, false), 10200u);
  // Idle, the bucket fills to one second's worth; then a burst of at most 10240 bytes.
  Control(10, [](TProcessItem& Process) { Process.ShapingParams().SetRecvLimit(0); });
  Control(10, [](TProcessItem& Process) { Process.ShapingParams().SetRecvLimit(10); });
  const uint64_t before = Sent(10, false);
  for (int tick = 0; tick < 2000; ++tick)
    World.Timer->Fire(); // no wake-ups in between
  World.Clock.Advance(2000);
  Pass();
  EXPECT_EQ(Sent(10, false) - before, 10200u) << "102 packets fit into 10240 bytes of tokens";
}

TEST_F(DequeueTest, ADelayed_processsPacketsLeaveAtTheFirstWakeUpAfterTheirDelay) {
  Hold(10, Connection(1010), true, 3);
  Control(10, [](TProcessItem& Process) {
    Process.ShapingParams().SetCtrlType(ctDelayed);
    Process.ShapingParams().SetSendDelay(100);
  });
  World.Clock.Advance(99);
  EXPECT_EQ(Pass(), 0u);
  World.Clock.Advance(1);
  EXPECT_EQ(Pass(), 3u);
}

TEST_F(DequeueTest, SendFailuresDropTheBatchAndAreLoggedTenTimesAtMost) {
  TLogger logger(World.Database);
  TPublishedComponent published(GLogger, logger);
  Sim.SetSendMode(QVSIM_SEND_FAIL, 31);
  for (int i = 0; i < 12; ++i) {
    Hold(10, Connection(1010), false, 2);
    EXPECT_EQ(Pass(), 0u);
    EXPECT_EQ(Dequeue->PendingCount(), 2u) << "a failed batch's blocks wait for the next send";
  }
  Sim.SetSendMode(QVSIM_SEND_COMPLETE, 0);
  Hold(10, Connection(1010), false, 1);
  EXPECT_EQ(Pass(), 1u);
  EXPECT_EQ(Dequeue->PendingCount(), 0u);
  logger.Flush();
  TRawFile file(World.Database.FileName());
  EXPECT_EQ(file.Column("SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT = 'SendEx() failed (31)'").size(), 10u);
}

TEST_F(DequeueTest, AnOverlappedSendIsAwaitedBeforeTheNextBatch) {
  Sim.SetSendMode(QVSIM_SEND_PENDING, 20);
  Hold(10, Connection(1010), true, 30);
  const auto start = std::chrono::steady_clock::now();
  Dequeue->CollectPackets(Packets, Addresses, false);
  Dequeue->SendBatch(Packets, Addresses, false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
  EXPECT_EQ(Sim.SentCount(), 30u);
  EXPECT_EQ(Dequeue->PendingCount(), 0u);
}

// ---------------------------------------------------------------------------
// The threads running

TEST_F(CaptureTest, HeldPacketsAreSentBackCountedAndAllLeaveUnshapedCountedAtStop) {
  Establish(TcpV4);
  {
    TLockGuard guard(*World.Table);
    TProcessItem& process = *World.Table->GetItem(AppId);
    process.ShapingParams().SetCtrlType(ctLimited);
    process.ShapingParams().SetSendLimit(1); // holds back all but the first 1500 bytes a second
  }
  auto enqueue = std::make_unique<TEnqueueThread>(World.Environment(), false);
  auto dequeue = std::make_unique<TDequeueThread>(World.Environment(), false);
  enqueue->Start();
  dequeue->Start();
  const TBytes inbound = PacketOf(TcpV4, false, 500);
  // Segments of a stream: each with bytes of its own.
  std::vector<TBytes> outbound(300, PacketOf(TcpV4, true, 500));
  for (size_t i = 0; i < outbound.size(); ++i)
    NumberSegment(outbound[i], static_cast<uint32_t>(i * 500));
  std::vector<QVSimPacket> arrival;
  for (int i = 0; i < 10; ++i)
    arrival.push_back({inbound.data(), static_cast<uint32_t>(inbound.size()), 0});
  for (const TBytes& packet : outbound)
    arrival.push_back({packet.data(), static_cast<uint32_t>(packet.size()), WINDIVERT_ADDRESS_OUTBOUND});
  ASSERT_EQ(Sim.InjectPackets(arrival.data(), static_cast<uint32_t>(arrival.size())), 310);
  ASSERT_TRUE(Sim.WaitSent(10, 5000)) << "the unlimited direction goes on at once";
  ASSERT_TRUE(Eventually([&] { return QueueSizes(AppId, true) == 300; }));

  enqueue.reset();
  dequeue.reset(); // the last pass: batch after batch, unshaped, until nothing is held
  EXPECT_EQ(Sim.SentCount(), 10u + 300u);
  EXPECT_EQ(QueueSizes(AppId, true), 0u);
  TLockGuard guard(*World.Table);
  TProcessItem& process = *World.Table->GetItem(AppId);
  EXPECT_EQ(process.RecvFlow().ByteCount(), 10 * inbound.size());
  EXPECT_EQ(process.SendFlow().ByteCount(), 300 * outbound[0].size());
  EXPECT_EQ(process.Connections().Item(0).SendFlow().ByteCount(), 300 * outbound[0].size());
}

TEST_F(CaptureTest, InSniffModeTheDequeueThreadEndsAtOnceAndSendsNothing) {
  Establish(TcpV4);
  DelayAll(AppId);
  auto dequeue = std::make_unique<TDequeueThread>(World.Environment(), true);
  {
    TEnqueueThread enqueue(World.Environment(), false);
    Receive(enqueue, PacketOf(TcpV4, true), true, 5);
  }
  dequeue->Start();
  OpenNamedEvent(std::string(NewPacketAddedEventName))->Set();
  dequeue.reset();
  EXPECT_EQ(Sim.SentCount(), 0u);
  EXPECT_EQ(QueueSizes(AppId, true), 5u);
}

// The diverting threads are replaced (sniff mode comes, or the address filter changes)
// while every queue is full. The library lets the held packets go with the capture
// thread's handle: the last pass sends every one, each counted once, and threads that
// divert again later neither send nor count any of it.
TEST_F(CaptureTest, PacketsHeldWhenTheDivertingThreadsEndAllLeaveCountedOnce) {
  Establish(TcpV4);
  DelayAll(AppId);
  const TConnectionCase untracked{"", false, "192.0.2.99", "198.51.100.99", 1, 2, ProtoUdp, true};
  Establish(untracked, TCaptureWorld::ServiceProcessId);
  auto dequeue = std::make_unique<TDequeueThread>(World.Environment(), false);
  constexpr size_t PayloadSize = 1000;
  {
    TEnqueueThread enqueue(World.Environment(), false); // batches handed to it here
    Receive(enqueue, PacketOf(TcpV4, true, PayloadSize), true, TProcessQueue::Limit);
    Receive(enqueue, PacketOf(TcpV4, false, PayloadSize), false, TProcessQueue::Limit);
    Receive(enqueue, PacketOf(untracked, true, PayloadSize), true, PassQueueLimit);
  }
  ASSERT_EQ(QueueSizes(AppId, true), TProcessQueue::Limit);
  ASSERT_EQ(QueueSizes(AppId, false), TProcessQueue::Limit);
  ASSERT_EQ(PassQueueSize(), PassQueueLimit);

  dequeue->Start();
  dequeue.reset(); // the last pass; passes before it send only pass-queue packets
  EXPECT_EQ(QueueSizes(AppId, true), 0u);
  EXPECT_EQ(QueueSizes(AppId, false), 0u);
  EXPECT_EQ(PassQueueSize(), 0u);
  EXPECT_EQ(Sim.SentCount(), 2 * TProcessQueue::Limit + PassQueueLimit);
  // The pass queue's packets belong to no process: they go uncounted.
  const uint64_t sentEachWay = TProcessQueue::Limit * PacketOf(TcpV4, true, PayloadSize).size();
  const auto counted = [&] {
    TLockGuard guard(*World.Table);
    const TProcessItem& process = *World.Table->GetItem(AppId);
    return std::vector<uint64_t>{process.RecvFlow().ByteCount(), process.SendFlow().ByteCount()};
  };
  EXPECT_EQ(counted(), (std::vector<uint64_t>{sentEachWay, sentEachWay}));

  // Diverting again, with nothing to hold the process back.
  const uint32_t sent = Sim.SentCount();
  {
    TLockGuard guard(*World.Table);
    World.Table->GetItem(AppId)->ShapingParams().SetCtrlType(ctRegular);
  }
  TEnqueueThread enqueue(World.Environment(), false);
  TDequeueThread again(World.Environment(), false);
  enqueue.Start();
  again.Start();
  OpenNamedEvent(std::string(NewPacketAddedEventName))->Set();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Sim.SentCount(), sent);
  EXPECT_EQ(counted(), (std::vector<uint64_t>{sentEachWay, sentEachWay}));
}

// Every queue holds its one bound, counting whatever is in it: a process's
// acknowledgements sorted out ahead of its data, and packets that waited for their flow's
// owner and go on through the pass queue.
TEST_F(CaptureTest, EveryQueueHoldsItsBoundCountingEverythingInIt) {
  Establish(TcpV4);
  {
    TLockGuard guard(*World.Table);
    TShapingParams& params = World.Table->GetItem(AppId)->ShapingParams();
    params.SetCtrlType(ctLimited);
    params.SetSendLimit(1); // no tokens yet: nothing leaves
  }
  TEnqueueThread enqueue(World.Environment(), false);
  TDequeueThread dequeue(World.Environment(), false);
  const TBytes acknowledgement = PacketOf(TcpV4, true, 0);
  Receive(enqueue, acknowledgement, true, TProcessQueue::Limit - 10);
  TMemoryStreamEx packets, addresses;
  dequeue.CollectPackets(packets, addresses, false); // sorts the acknowledgements out
  ASSERT_EQ(packets.Size(), 0u);
  Receive(enqueue, acknowledgement, true, 20);
  EXPECT_EQ(QueueSizes(AppId, true), TProcessQueue::Limit);

  // A flow whose owner is not known yet: its first packet passes, the next ones wait.
  const TConnectionCase untracked{"", false, "192.0.2.99", "198.51.100.99", 1, 2, ProtoUdp, true};
  const TConnectionCase unknown{"", false, "192.0.2.98", "198.51.100.98", 3, 4, ProtoUdp, true};
  Establish(untracked, TCaptureWorld::ServiceProcessId);
  Receive(enqueue, PacketOf(unknown, true), true, 1 + 100);
  Receive(enqueue, PacketOf(untracked, true), true, PassQueueLimit);
  ASSERT_EQ(PassQueueSize(), PassQueueLimit);
  // Its owner turns out to be a flow that is not followed: what waited goes on.
  Establish(unknown, TCaptureWorld::ServiceProcessId);
  EXPECT_EQ(PassQueueSize(), PassQueueLimit);
}

} // namespace
