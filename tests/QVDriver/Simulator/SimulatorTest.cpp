/*
 * Runs the packet-diversion library against its simulator. In each TSimulatorTest test, Driver is
 * the loaded library driven the way the service drives it, and Sim injects traffic, inspects
 * handles and reads statistics. The service's three handles serve as the model: a sniffing,
 * receive-only flow handle, a receive-only capture handle whose filter adds !impostor, and a
 * send-only reinject handle at priority -1. Flow events and packets injected through Sim are
 * matched against each open handle's filter and queued for Recv or RecvEx, while sent packets are
 * kept for TakeSent. The tests cover binding, opening, flow delivery, batch limits, sniffing and
 * priority, shutdown and close of a blocked receive, and reinjection, both direct and overlapped.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "QVDriver/Support/PacketBuilder.h"
#include "QVDriver/Support/SimulatorControl.h"

using namespace qvtest;

namespace {

const std::string BaseFilter = "!loopback && (tcp || udp) && (remoteAddr < 10.0.0.0 || remoteAddr > 10.255.255.255)"
                               " && (remoteAddr < fe80:: || remoteAddr > febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff)";
const std::string CaptureFilter = "!impostor && " + BaseFilter;

// Each handle here is opened with WINDIVERT_FLAG_NO_INSTALL. A flow handle must also sniff and be
// receive-only, which the open tests enforce.
constexpr uint64_t FlowFlags = WINDIVERT_FLAG_SNIFF | WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_NO_INSTALL;
constexpr uint64_t CaptureFlags = WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_NO_INSTALL;
constexpr uint64_t ReinjectFlags = WINDIVERT_FLAG_SEND_ONLY | WINDIVERT_FLAG_NO_INSTALL;

// The address flags word carries only the outbound bit, or nothing for an inbound packet.
QVSimPacket Packet(const TBytes& Bytes, bool Outbound) {
  return {Bytes.data(), static_cast<uint32_t>(Bytes.size()), Outbound ? uint32_t{WINDIVERT_ADDRESS_OUTBOUND} : 0u};
}

// Local and Remote are taken to share one family, chosen by whether Local contains a colon, and
// inet_pton writes their network-order bytes. The other fields describe an outbound TCP flow from
// port 50000 to 443, which callers change as needed.
QVSimFlowEvent Flow(uint8_t Event, const std::string& Local, const std::string& Remote, uint32_t ProcessId) {
  QVSimFlowEvent Result{};
  Result.Event = Event;
  Result.IPv6 = Local.find(':') != std::string::npos;
  const int Family = Result.IPv6 ? AF_INET6 : AF_INET;
  inet_pton(Family, Local.c_str(), Result.LocalAddr);
  inet_pton(Family, Remote.c_str(), Result.RemoteAddr);
  Result.Outbound = 1;
  Result.ProcessId = ProcessId;
  Result.LocalPort = 50000;
  Result.RemotePort = 443;
  Result.Protocol = ProtoTcp;
  return Result;
}

// One received batch, as the capture thread sees it.
struct TBatch {
  bool Ok = false;
  uint32_t Error = 0;
  // The buffers are sized to the largest batch the capture side accepts, so the test's own buffers
  // never cut a receive short.
  std::vector<uint8_t> Packets = std::vector<uint8_t>(DivertPacketBufferSize);
  std::vector<WINDIVERT_ADDRESS> Addresses = std::vector<WINDIVERT_ADDRESS>(DivertBatchPackets);
  uint32_t Length = 0;
  // An in-out value: it goes in as the buffer size and comes back as the bytes of address records
  // written, which Count divides into a packet count.
  uint32_t AddressLength = DivertAddressBufferSize;

  uint32_t Count() const { return AddressLength / sizeof(WINDIVERT_ADDRESS); }
};

TBatch Receive(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle) {
  TBatch Batch;
  // Flags are zero and no overlapped structure is passed, so the call blocks until a batch arrives
  // or the handle stops receiving.
  Batch.Ok = Driver.RecvEx(Handle, Batch.Packets.data(), DivertPacketBufferSize, &Batch.Length, 0,
                           Batch.Addresses.data(), &Batch.AddressLength, nullptr);
  // The error is read straight after the failed call, on the same thread, before another call can
  // replace it.
  if (!Batch.Ok) Batch.Error = Driver.LastError();
  return Batch;
}

} // namespace

using DivertBinding = TSimulatorTest;
using SimulatorOpen = TSimulatorTest;
using SimulatorFlow = TSimulatorTest;
using SimulatorCapture = TSimulatorTest;
using SimulatorShutdown = TSimulatorTest;
using SimulatorSend = TSimulatorTest;

TEST_F(DivertBinding, BindsEveryOperationFromTheBuildTheVariableNames) {
  EXPECT_EQ(Driver.Path(), QV_DRIVER_SIM_PATH);
  EXPECT_EQ(DriverLibraryPath(), QV_DRIVER_SIM_PATH);
  EXPECT_NE(Driver.HelperParsePacket, nullptr);
  EXPECT_EQ(Driver.Symbol("NoSuchOperation"), nullptr);
}

TEST_F(DivertBinding, LooksBesideTheProgramWhenNoBuildIsNamed) {
  // With the variable empty, DriverLibraryPath must fall back to a path beside the running
  // program. The variable is set back before any assertion can end the test early.
  setenv(DriverLibraryVariable, "", 1);
  const std::string Path = DriverLibraryPath();
  setenv(DriverLibraryVariable, QV_DRIVER_SIM_PATH, 1);
  char Program[4096] = {};
  // The buffer is zeroed and one byte is held back, so the link text from readlink stays
  // null-terminated.
  ASSERT_GT(readlink("/proc/self/exe", Program, sizeof(Program) - 1), 0);
  EXPECT_EQ(Path, (std::filesystem::path(Program).parent_path() / "libQVDriver.so").string());
}

TEST_F(DivertBinding, ReportsALibraryThatCannotBeLoaded) {
  try {
    TWinDivertLibrary Missing("/nonexistent/libQVDriver.so");
    FAIL() << "loaded";
  } catch (const EDriverLoadError& Error) {
    EXPECT_NE(std::string(Error.what()).find("Cannot load the packet-diversion library /nonexistent/libQVDriver.so"),
              std::string::npos);
  }
}

TEST_F(SimulatorOpen, OpensTheThreeHandlesWithTheServicesParameters) {
  // Handles are numbered in the order they are opened, so GetHandleInfo index 0 is the flow
  // handle, 1 is capture and 2 is reinject.
  THandleGuard FlowHandle(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_FLOW, 1, FlowFlags));
  THandleGuard Capture(Driver, Driver.Open(CaptureFilter.c_str(), WINDIVERT_LAYER_NETWORK, 0, CaptureFlags));
  THandleGuard Reinject(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_NETWORK, -1, ReinjectFlags));
  ASSERT_NE(FlowHandle.Get(), WINDIVERT_INVALID_HANDLE);
  ASSERT_NE(Capture.Get(), WINDIVERT_INVALID_HANDLE);
  ASSERT_NE(Reinject.Get(), WINDIVERT_INVALID_HANDLE);

  ASSERT_EQ(Sim.HandleCount(), 3u);
  QVSimHandleInfo Info;
  ASSERT_TRUE(Sim.GetHandleInfo(1, &Info));
  EXPECT_EQ(Info.Layer, WINDIVERT_LAYER_NETWORK);
  EXPECT_EQ(Info.Priority, 0);
  EXPECT_EQ(uint64_t{Info.Flags}, CaptureFlags); // a copy: the packed field is not aligned
  EXPECT_EQ(std::string(Info.Filter), CaptureFilter);
  ASSERT_TRUE(Sim.GetHandleInfo(2, &Info));
  EXPECT_EQ(Info.Priority, -1);
}

TEST_F(SimulatorOpen, RefusesWhatItCannotOpenWithTheErrorCode) {
  struct TCase {
    const char* Name;
    std::string Filter;
    WINDIVERT_LAYER Layer;
    int16_t Priority;
    uint64_t Flags;
    uint32_t Error;
  };
  // Each row is refused before a handle exists, and its code is left in LastError. The flow layer
  // needs both sniff and receive-only. 30001 is above the highest priority. The unknown flag adds
  // the value WINDIVERT_FLAGS_ALL + 1.
  const TCase Cases[] = {
      {"filter outside the language", "tcp && outbound", WINDIVERT_LAYER_NETWORK, 0, CaptureFlags, 87},
      {"empty filter", "", WINDIVERT_LAYER_NETWORK, 0, CaptureFlags, 87},
      {"unknown flag", BaseFilter, WINDIVERT_LAYER_NETWORK, 0, CaptureFlags | (uint64_t{WINDIVERT_FLAGS_ALL} + 1), 87},
      {"receive only and send only", BaseFilter, WINDIVERT_LAYER_NETWORK, 0,
       WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_SEND_ONLY, 87},
      {"flow layer without sniff", BaseFilter, WINDIVERT_LAYER_FLOW, 1, WINDIVERT_FLAG_RECV_ONLY, 87},
      {"flow layer without receive only", BaseFilter, WINDIVERT_LAYER_FLOW, 1, WINDIVERT_FLAG_SNIFF, 87},
      {"priority above the highest", BaseFilter, WINDIVERT_LAYER_NETWORK, 30001, CaptureFlags, 87},
      {"another layer", BaseFilter, static_cast<WINDIVERT_LAYER>(1), 0, CaptureFlags, 50},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Driver.Open(Case.Filter.c_str(), Case.Layer, Case.Priority, Case.Flags), WINDIVERT_INVALID_HANDLE);
    EXPECT_EQ(Driver.LastError(), Case.Error);
  }
  // FailNextOpen makes the next, otherwise valid, open fail with the given code. RaiseLastError
  // turns that code into an EOSError carrying 5 and its system message.
  Sim.FailNextOpen(WINDIVERT_ERROR_ACCESS_DENIED);
  EXPECT_EQ(Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_NETWORK, 0, CaptureFlags), WINDIVERT_INVALID_HANDLE);
  try {
    Driver.RaiseLastError();
  } catch (const EOSError& Error) {
    EXPECT_EQ(Error.ErrorCode(), 5u);
    EXPECT_STREQ(Error.what(), "System error 5: Access is denied");
  }
  // None of the refused opens left a handle behind.
  EXPECT_EQ(Sim.HandleCount(), 0u);
}

TEST_F(SimulatorFlow, DeliversFlowEventsWithProcessTupleAndDirection) {
  THandleGuard Handle(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_FLOW, 1, FlowFlags));
  const QVSimFlowEvent V4 = Flow(WINDIVERT_EVENT_FLOW_ESTABLISHED, "192.168.1.20", "203.0.113.9", 4242);
  QVSimFlowEvent V6 = Flow(WINDIVERT_EVENT_FLOW_DELETED, "2001:db8::5", "2606:4700::1111", 77);
  V6.Outbound = 0;
  V6.Protocol = ProtoUdp;
  // The return is 1 here, with one flow handle open. It is 0 when the filter leaves the event out.
  ASSERT_EQ(Sim.InjectFlowEvent(&V4), 1);
  ASSERT_EQ(Sim.InjectFlowEvent(&V6), 1);

  WINDIVERT_ADDRESS Addr{};
  // Flow events carry no packet bytes, so the buffer is null with length zero and everything
  // arrives in the address record.
  ASSERT_TRUE(Driver.Recv(Handle, nullptr, 0, nullptr, &Addr));
  EXPECT_EQ(Addr.Layer(), WINDIVERT_LAYER_FLOW);
  EXPECT_EQ(Addr.Event(), WINDIVERT_EVENT_FLOW_ESTABLISHED);
  EXPECT_TRUE(Addr.Outbound());
  EXPECT_FALSE(Addr.IPv6());
  WINDIVERT_DATA_FLOW Data = Addr.Flow;
  EXPECT_EQ(Data.ProcessId, 4242u);
  EXPECT_EQ(Data.Tuple.LocalAddr[0], 0xC0A80114u);
  EXPECT_EQ(Data.Tuple.RemoteAddr[0], 0xCB007109u);
  EXPECT_EQ(Data.Tuple.LocalPort, 50000);
  EXPECT_EQ(Data.Tuple.RemotePort, 443);
  EXPECT_EQ(Data.Tuple.Protocol, ProtoTcp);

  ASSERT_TRUE(Driver.Recv(Handle, nullptr, 0, nullptr, &Addr));
  EXPECT_EQ(Addr.Event(), WINDIVERT_EVENT_FLOW_DELETED);
  EXPECT_FALSE(Addr.Outbound());
  EXPECT_TRUE(Addr.IPv6());
  Data = Addr.Flow;
  EXPECT_EQ(Data.ProcessId, 77u);
  EXPECT_EQ(Data.Tuple.RemoteAddr[3], 0x26064700u); // most significant word last
  // The low 32 bits, ::1111, sit in word 0.
  EXPECT_EQ(Data.Tuple.RemoteAddr[0], 0x00001111u);
  EXPECT_EQ(Data.Tuple.Protocol, ProtoUdp);
}

TEST_F(SimulatorFlow, LeavesOutFlowsTheFilterExcludes) {
  THandleGuard Handle(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_FLOW, 1, FlowFlags));
  QVSimFlowEvent Loopback = Flow(WINDIVERT_EVENT_FLOW_ESTABLISHED, "127.0.0.1", "127.0.0.1", 1);
  Loopback.Loopback = 1;
  const QVSimFlowEvent Exempt = Flow(WINDIVERT_EVENT_FLOW_ESTABLISHED, "192.168.1.2", "10.1.2.3", 1);
  const QVSimFlowEvent LinkLocal = Flow(WINDIVERT_EVENT_FLOW_ESTABLISHED, "fe80::1", "fe80::2", 1);
  EXPECT_EQ(Sim.InjectFlowEvent(&Loopback), 0);
  EXPECT_EQ(Sim.InjectFlowEvent(&Exempt), 0);
  EXPECT_EQ(Sim.InjectFlowEvent(&LinkLocal), 0);
}

TEST_F(SimulatorCapture, ReceivesTheSelectedPacketsOfAnArrivalAsOneBatchInOrder) {
  THandleGuard Capture(Driver, Driver.Open(CaptureFilter.c_str(), WINDIVERT_LAYER_NETWORK, 0, CaptureFlags));
  const TBytes Out = IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(50000, 443, Payload("GET /")));
  const TBytes Exempt = IPv4("192.168.1.20", "10.0.0.1", ProtoUdp, Udp(5353, 5353));
  const TBytes In = IPv6("2606:4700::1111", "2001:db8::5", ProtoUdp, Udp(443, 50001, Payload("quic")));
  const QVSimPacket Arrival[] = {Packet(Out, true), Packet(Exempt, true), Packet(In, false)};
  ASSERT_EQ(Sim.InjectPackets(Arrival, 3), 2);
  EXPECT_EQ(Sim.Stats().Passed, 1u);

  // Both selected packets come back from one call, in arrival order, with one address record each.
  const TBatch Batch = Receive(Driver, Capture);
  ASSERT_TRUE(Batch.Ok) << Batch.Error;
  ASSERT_EQ(Batch.Count(), 2u);
  EXPECT_EQ(Batch.Length, Out.size() + In.size());
  EXPECT_TRUE(Batch.Addresses[0].Outbound());
  EXPECT_FALSE(Batch.Addresses[0].IPv6());
  EXPECT_FALSE(Batch.Addresses[1].Outbound());
  EXPECT_TRUE(Batch.Addresses[1].IPv6());
  EXPECT_FALSE(Batch.Addresses[0].Sniffed());

  // Walked as the capture thread walks it.
  void* Next = nullptr;
  uint32_t NextLen = 0;
  WINDIVERT_UDPHDR* UdpHeader = nullptr;
  // The first call asks only for Next and NextLength, which steps past the IPv4 packet. The second
  // call reads the UDP header of the IPv6 packet and reports no further packet.
  ASSERT_TRUE(Driver.HelperParsePacket(Batch.Packets.data(), Batch.Length, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, &Next, &NextLen));
  ASSERT_TRUE(Driver.HelperParsePacket(Next, NextLen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &UdpHeader,
                                       nullptr, nullptr, &Next, &NextLen));
  EXPECT_EQ(ntohs(UdpHeader->DstPort), 50001);
  EXPECT_EQ(Next, nullptr);
}

TEST_F(SimulatorCapture, KeepsEachBatchWithin254PacketsAnd381000Bytes) {
  THandleGuard Capture(Driver, Driver.Open(CaptureFilter.c_str(), WINDIVERT_LAYER_NETWORK, 0, CaptureFlags));
  struct TCase {
    size_t PayloadSize;
    uint32_t Injected;
    std::vector<uint32_t> Batches;
  };
  // With 10 payload bytes a packet is 38 bytes, so the address array fills first: 300 packets
  // arrive as 254 and then 46. At 1600 bytes, 238 * 1600 = 380800 fits within the 381000-byte
  // limit, but 239 would need 382400, so 300 packets arrive as 238 and then 62.
  const TCase Cases[] = {
      {10, 300, {254, 46}},        // the address array is the limit
      {1600 - 28, 300, {238, 62}}, // 1600-byte packets: the buffer holds 238
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.PayloadSize);
    const TBytes Bytes = IPv4("192.168.1.20", "203.0.113.9", ProtoUdp, Udp(1, 2, TBytes(Case.PayloadSize, 'x')));
    const std::vector<QVSimPacket> Arrival(Case.Injected, Packet(Bytes, true));
    // Every packet is selected, so the return equals the number injected. The inner loop then
    // drains the queue batch by batch.
    ASSERT_EQ(Sim.InjectPackets(Arrival.data(), Case.Injected), static_cast<int32_t>(Case.Injected));
    for (uint32_t Expected : Case.Batches) {
      const TBatch Batch = Receive(Driver, Capture);
      ASSERT_TRUE(Batch.Ok);
      EXPECT_EQ(Batch.Count(), Expected);
      EXPECT_EQ(Batch.Length, Expected * Bytes.size());
      EXPECT_LE(Batch.Length, DivertPacketBufferSize);
    }
  }
}

TEST_F(SimulatorCapture, SniffingGetsCopiesWhileTheSendOnlyHandleGetsNothing) {
  THandleGuard Capture(
      Driver, Driver.Open(CaptureFilter.c_str(), WINDIVERT_LAYER_NETWORK, 0, CaptureFlags | WINDIVERT_FLAG_SNIFF));
  THandleGuard Reinject(
      Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_NETWORK, -1, ReinjectFlags | WINDIVERT_FLAG_SNIFF));
  const TBytes Bytes = IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(1, 2));
  const QVSimPacket Arrival[] = {Packet(Bytes, true)};
  // A sniffed packet is copied to the matching handle while the original passes on, which is why
  // Passed is 1.
  ASSERT_EQ(Sim.InjectPackets(Arrival, 1), 1);
  EXPECT_EQ(Sim.Stats().Passed, 1u); // the original went on

  const TBatch Batch = Receive(Driver, Capture);
  ASSERT_TRUE(Batch.Ok);
  EXPECT_TRUE(Batch.Addresses[0].Sniffed());
  QVSimHandleInfo Info;
  // Index 1 is the send-only reinject handle. Its filter matches the packet, yet nothing is queued
  // on it.
  ASSERT_TRUE(Sim.GetHandleInfo(1, &Info));
  EXPECT_EQ(Info.Queued, 0u);
  uint32_t Length = 0;
  WINDIVERT_ADDRESS Addr{};
  uint32_t AddrLen = sizeof(Addr);
  std::vector<uint8_t> Buffer(100);
  // A receive on a send-only handle is refused at once rather than blocking.
  EXPECT_FALSE(Driver.RecvEx(Reinject, Buffer.data(), 100, &Length, 0, &Addr, &AddrLen, nullptr));
  EXPECT_EQ(Driver.LastError(), WINDIVERT_ERROR_INVALID_PARAMETER);
}

TEST_F(SimulatorCapture, TheHigherPriorityHandleTakesThePacketFromTheLowerOne) {
  // Low is opened first and gets index 0, and High gets index 1. The packet goes only to the
  // higher-priority handle, and since neither handle sniffs, nothing passes on.
  THandleGuard Low(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_NETWORK, -5, CaptureFlags));
  THandleGuard High(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_NETWORK, 5, CaptureFlags));
  const TBytes Bytes = IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(1, 2));
  const QVSimPacket Arrival[] = {Packet(Bytes, true)};
  ASSERT_EQ(Sim.InjectPackets(Arrival, 1), 1);
  QVSimHandleInfo Info;
  ASSERT_TRUE(Sim.GetHandleInfo(0, &Info));
  EXPECT_EQ(Info.Queued, 0u);
  ASSERT_TRUE(Sim.GetHandleInfo(1, &Info));
  EXPECT_EQ(Info.Queued, 1u);
  EXPECT_EQ(Sim.Stats().Passed, 0u);
}

TEST_F(SimulatorCapture, RefusesToInjectWhatIsNotAWholeIPPacket) {
  // Four bytes of an IPv4 header claiming a total length of 40, then a whole packet with one byte
  // more than its total length. Both are refused with -1.
  const TBytes Truncated = TBytes{0x45, 0, 0, 40};
  TBytes Longer = IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(1, 2));
  Longer.push_back(0);
  const QVSimPacket Arrival[] = {Packet(Truncated, true), Packet(Longer, true)};
  EXPECT_EQ(Sim.InjectPackets(&Arrival[0], 1), -1);
  EXPECT_EQ(Sim.InjectPackets(&Arrival[1], 1), -1);
}

TEST_F(SimulatorShutdown, ABlockedReceiveReturnsNoDataAfterTheQueuedPacketsAreDrained) {
  // Not wrapped in THandleGuard, because the test closes the handle itself and then checks that a
  // second close fails.
  WINDIVERT_HANDLE Capture = Driver.Open(CaptureFilter.c_str(), WINDIVERT_LAYER_NETWORK, 0, CaptureFlags);
  ASSERT_NE(Capture, WINDIVERT_INVALID_HANDLE);
  // The receive runs on another thread and must still be blocked 50 ms later, since nothing has
  // been injected yet.
  auto Blocked = std::async(std::launch::async, [&] { return Receive(Driver, Capture); });
  EXPECT_EQ(Blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Shutting down the receive side wakes the blocked call, which fails with
  // WINDIVERT_ERROR_NO_DATA because the queue is empty.
  ASSERT_TRUE(Driver.Shutdown(Capture, WINDIVERT_SHUTDOWN_RECV));
  const TBatch Ended = Blocked.get();
  EXPECT_FALSE(Ended.Ok);
  EXPECT_EQ(Ended.Error, WINDIVERT_ERROR_NO_DATA);
  EXPECT_EQ(Receive(Driver, Capture).Error, WINDIVERT_ERROR_NO_DATA); // and every later receive

  // No packet reaches a handle whose receive side is shut down.
  const TBytes Bytes = IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(1, 2));
  const QVSimPacket Arrival[] = {Packet(Bytes, true)};
  EXPECT_EQ(Sim.InjectPackets(Arrival, 1), 0);

  EXPECT_TRUE(Driver.Close(Capture));
  // The statistics count the single receive shutdown and the single close, after which a second
  // Close finds no such handle.
  const QVSimStats Stats = Sim.Stats();
  EXPECT_EQ(Stats.RecvShutdowns, 1u);
  EXPECT_EQ(Stats.Closes, 1u);
  EXPECT_FALSE(Driver.Close(Capture));
  EXPECT_EQ(Driver.LastError(), WINDIVERT_ERROR_INVALID_HANDLE);
}

TEST_F(SimulatorShutdown, PacketsQueuedBeforeTheShutdownAreStillReceived) {
  THandleGuard Handle(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_FLOW, 1, FlowFlags));
  const QVSimFlowEvent Event = Flow(WINDIVERT_EVENT_FLOW_ESTABLISHED, "192.168.1.20", "203.0.113.9", 1);
  // The event is queued before the shutdown, so one receive still returns it and only the next one
  // reports no data.
  ASSERT_EQ(Sim.InjectFlowEvent(&Event), 1);
  ASSERT_TRUE(Driver.Shutdown(Handle, WINDIVERT_SHUTDOWN_RECV));
  WINDIVERT_ADDRESS Addr{};
  EXPECT_TRUE(Driver.Recv(Handle, nullptr, 0, nullptr, &Addr));
  EXPECT_FALSE(Driver.Recv(Handle, nullptr, 0, nullptr, &Addr));
  EXPECT_EQ(Driver.LastError(), WINDIVERT_ERROR_NO_DATA);
}

TEST_F(SimulatorShutdown, ClosingAHandleEndsABlockedReceive) {
  WINDIVERT_HANDLE Handle = Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_FLOW, 1, FlowFlags);
  // The lambda reads LastError on its own thread, right after the failed Recv, and returns 0 on
  // success.
  auto Blocked = std::async(std::launch::async, [&] {
    WINDIVERT_ADDRESS Addr{};
    return Driver.Recv(Handle, nullptr, 0, nullptr, &Addr) ? 0u : Driver.LastError();
  });
  EXPECT_EQ(Blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Unlike a receive shutdown, closing the handle ends the blocked call with
  // WINDIVERT_ERROR_OPERATION_ABORTED.
  ASSERT_TRUE(Driver.Close(Handle));
  EXPECT_EQ(Blocked.get(), WINDIVERT_ERROR_OPERATION_ABORTED);
}

TEST_F(SimulatorSend, ReinjectsAReceivedBatchUnchangedAndInOrder) {
  THandleGuard Capture(Driver, Driver.Open(CaptureFilter.c_str(), WINDIVERT_LAYER_NETWORK, 0, CaptureFlags));
  THandleGuard Reinject(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_NETWORK, -1, ReinjectFlags));
  std::vector<TBytes> Injected;
  // Five UDP packets with source ports 1 to 5 and payloads of 10 to 50 bytes, so each packet is
  // distinct and any reordering shows.
  for (uint16_t Port = 1; Port <= 5; ++Port)
    Injected.push_back(IPv4("192.168.1.20", "203.0.113.9", ProtoUdp, Udp(Port, 53, TBytes(Port * 10u, 'q'))));
  std::vector<QVSimPacket> Arrival;
  for (const TBytes& Bytes : Injected)
    Arrival.push_back(Packet(Bytes, Bytes.size() % 20 == 0));
  ASSERT_EQ(Sim.InjectPackets(Arrival.data(), static_cast<uint32_t>(Arrival.size())), 5);
  const TBatch Batch = Receive(Driver, Capture);
  ASSERT_TRUE(Batch.Ok);

  uint32_t SentLength = 0;
  // The received bytes and address records go back exactly as they came, with Batch.AddressLength
  // as the records length.
  ASSERT_TRUE(Driver.SendEx(Reinject, Batch.Packets.data(), Batch.Length, &SentLength, 0, Batch.Addresses.data(),
                            Batch.AddressLength, nullptr));
  EXPECT_EQ(SentLength, Batch.Length);
  ASSERT_EQ(Sim.SentCount(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    std::vector<uint8_t> Bytes(100);
    uint32_t Length = 0;
    WINDIVERT_ADDRESS Addr{};
    // Sent packets come out in send order. Each must match both the injected bytes and the address
    // record received for it.
    ASSERT_TRUE(Sim.TakeSent(Bytes.data(), 100, &Length, &Addr));
    Bytes.resize(Length);
    EXPECT_EQ(Bytes, Injected[i]);
    EXPECT_EQ(std::memcmp(&Addr, &Batch.Addresses[i], sizeof(Addr)), 0);
  }
}

TEST_F(SimulatorSend, AnOverlappedSendCanCompleteLaterAndSignalsItsEvent) {
  THandleGuard Reinject(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_NETWORK, -1, ReinjectFlags));
  const TBytes Bytes = Concat(IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(1, 2)),
                              IPv6("2001:db8::5", "2606:4700::1111", ProtoUdp, Udp(3, 4)));
  WINDIVERT_ADDRESS Addresses[2]{};
  // The second record is marked IPv6 to match the IPv6 packet in the batch.
  Addresses[1].SetFlag(WINDIVERT_ADDRESS_IPV6, true);
  // The overlapped send signals this eventfd when it completes, and poll below waits on it.
  const int Event = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(Event, 0);
  WINDIVERT_OVERLAPPED Overlapped{};
  Overlapped.Event = Event;

  // Long enough that a busy machine still finds the send pending right after the call.
  Sim.SetSendMode(QVSIM_SEND_PENDING, 1000);
  uint32_t SentLength = 0;
  // A pending send returns false with WINDIVERT_ERROR_IO_PENDING and keeps the overlapped status
  // at pending until it completes.
  EXPECT_FALSE(Driver.SendEx(Reinject, Bytes.data(), static_cast<uint32_t>(Bytes.size()), &SentLength, 0, Addresses,
                             sizeof(Addresses), &Overlapped));
  EXPECT_EQ(Driver.LastError(), WINDIVERT_ERROR_IO_PENDING);
  EXPECT_EQ(Overlapped.LoadStatus(), WINDIVERT_STATUS_PENDING);

  pollfd Poll{Event, POLLIN, 0};
  // Waits up to five seconds for the event. Completion sets the status to 0, sets Transferred to
  // the bytes of both packets and records both as sent.
  ASSERT_EQ(poll(&Poll, 1, 5000), 1);
  EXPECT_EQ(Overlapped.LoadStatus(), 0u);
  EXPECT_EQ(Overlapped.Transferred, Bytes.size());
  EXPECT_EQ(Sim.SentCount(), 2u);
  close(Event);
}

TEST_F(SimulatorSend, RefusesBatchesThatDoNotMatchTheirRecordsAndReportsSendFailures) {
  THandleGuard Capture(Driver, Driver.Open(CaptureFilter.c_str(), WINDIVERT_LAYER_NETWORK, 0, CaptureFlags));
  THandleGuard Reinject(Driver, Driver.Open(BaseFilter.c_str(), WINDIVERT_LAYER_NETWORK, -1, ReinjectFlags));
  const TBytes Two = Concat(IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(1, 2)),
                            IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(3, 4)));
  // Three zeroed records, of which the cases pass one, two or three. Two is the count that matches
  // the two packets.
  WINDIVERT_ADDRESS Addresses[3]{};
  WINDIVERT_ADDRESS FlowRecord{};
  FlowRecord.SetLayer(WINDIVERT_LAYER_FLOW);
  const WINDIVERT_ADDRESS WrongLayer[2] = {Addresses[0], FlowRecord};
  const auto Size = static_cast<uint32_t>(Two.size());
  struct TCase {
    const char* Name;
    WINDIVERT_HANDLE Handle;
    uint32_t Length;
    const WINDIVERT_ADDRESS* Records;
    uint32_t RecordsLength;
  };
  // Each batch must be refused with WINDIVERT_ERROR_INVALID_PARAMETER. The record count must equal
  // the packet count, the records length must be a whole number of records, and the packet bytes
  // must end on a packet boundary. A flow-layer record and a receive-only handle are refused too.
  const TCase Cases[] = {
      {"fewer records than packets", Reinject, Size, Addresses, sizeof(WINDIVERT_ADDRESS)},
      {"more records than packets", Reinject, Size, Addresses, 3 * sizeof(WINDIVERT_ADDRESS)},
      {"records length not whole", Reinject, Size, Addresses, 100},
      {"packets cut short", Reinject, Size - 1, Addresses, 2 * sizeof(WINDIVERT_ADDRESS)},
      {"a record of another layer", Reinject, Size, WrongLayer, sizeof(WrongLayer)},
      {"a receive-only handle", Capture, Size, Addresses, 2 * sizeof(WINDIVERT_ADDRESS)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    uint32_t SentLength = 0;
    EXPECT_FALSE(
        Driver.SendEx(Case.Handle, Two.data(), Case.Length, &SentLength, 0, Case.Records, Case.RecordsLength, nullptr));
    EXPECT_EQ(Driver.LastError(), WINDIVERT_ERROR_INVALID_PARAMETER);
  }
  // In fail mode the simulator rejects the send with the given code and keeps none of the packets.
  Sim.SetSendMode(QVSIM_SEND_FAIL, WINDIVERT_ERROR_ACCESS_DENIED);
  uint32_t SentLength = 0;
  EXPECT_FALSE(
      Driver.SendEx(Reinject, Two.data(), Size, &SentLength, 0, Addresses, 2 * sizeof(WINDIVERT_ADDRESS), nullptr));
  EXPECT_EQ(Driver.LastError(), WINDIVERT_ERROR_ACCESS_DENIED);
  EXPECT_EQ(Sim.SentCount(), 0u);
}
