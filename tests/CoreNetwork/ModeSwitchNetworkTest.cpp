// The whole service switches between copying and diverting while a program downloads at
// full speed: every byte the program received is counted, across the switch to diverting
// and the one back; and every datagram of a stream that waits in its program's queue when
// the service goes back to copying is counted once as it leaves. Needs root; skipped otherwise.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceCommands.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/TempFolder.h"
#include "Support/TrafficProbe.h"
#include "TcpServers.h"
#include "TrafficClient.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

constexpr uint16_t DownloadPort = 6311;
constexpr uint16_t StreamPort = 6312;

// Whose limit switches the service to diverting: another program's, which the download
// never feels (its packets go at once), or the download's own, high enough that it
// still moves fast (its packets wait in its queue and leave as its tokens allow).
struct TSwitchCase {
  const char* Name;
  bool OwnLimit;
  int32_t LimitKiB;
};

void PrintTo(const TSwitchCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ModeSwitchNetworkTest : public ::testing::TestWithParam<TSwitchCase> {};

TEST_P(ModeSwitchNetworkTest, EveryByteOfAFastDownloadCountsAcrossASwitchToDivertingAndBack) {
  if (const std::string reason = NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  TNamespacePair pair;
  TBulkServer source(pair, DownloadPort, TBulkServer::Sends);
  TempFolder folder;
  auto service = StartUnfilteredService(pair, folder.Path());
  ASSERT_TRUE(service);
  const std::string& inA = pair.NameA();
  // A program that only waits: its limit, which it never reaches, makes the service divert.
  TTrafficClient holder(pair, {"download", pair.AddressB(), std::to_string(DownloadPort), "10", "60000"});
  ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, holder.Pid()) >= 0; }, Widened(10s)));
  ASSERT_FALSE(Diverts(inA));
  // The download stays a while after its end, so that its count can still be read.
  TTrafficClient download(pair, {"download", pair.AddressB(), std::to_string(DownloadPort), "7000", "30000", "0"});
  const uint32_t limited = GetParam().OwnLimit ? download.Pid() : holder.Pid();
  if (GetParam().OwnLimit) {
    ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, limited) >= 0; }, Widened(10s)));
  }
  std::this_thread::sleep_for(2s);
  const int32_t limit = GetParam().LimitKiB;
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(limited, ctLimited, limit, limit)).Status);
  ASSERT_TRUE(WaitFor([&] { return Diverts(inA); }, Widened(5s))) << ServiceRules(inA);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(limited, ctRegular)).Status);
  ASSERT_TRUE(WaitFor([&] { return !Diverts(inA); }, Widened(5s))) << ServiceRules(inA);
  ASSERT_TRUE(download.WaitForResult());
  const auto payload = static_cast<int64_t>(download.Bytes());
  // Copies reach the service up to a flush time late.
  int64_t counted = 0;
  WaitFor([&] { return (counted = ShownRecvBytes(inA, download.Pid())) >= payload; }, 5s);
  std::printf("%s: counted %lld of %lld bytes received (%.4f) across a switch to diverting and back\n", GetParam().Name,
              static_cast<long long>(counted), static_cast<long long>(payload),
              static_cast<double>(counted) / static_cast<double>(payload));
  EXPECT_GE(counted, payload) << "bytes of the download went uncounted";
  // Headers add a few tenths of a percent with the kernel's large segments: more would be counted twice.
  EXPECT_LT(counted, payload + payload / 50);
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

INSTANTIATE_TEST_SUITE_P(Limits, ModeSwitchNetworkTest,
                         ::testing::Values(TSwitchCase{"AnotherProgramsLimit", false, 200 * 1024},
                                           TSwitchCase{"ItsOwnLimit", true, 200 * 1024}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A control that holds a datagram stream in its program's queue: a limit far below the
// stream's rate, or a delay. The queue is full when the control goes.
struct THeldCase {
  const char* Name;
  int32_t SendLimitKiB;
  int32_t SendDelayMs;
};

void PrintTo(const THeldCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Namespace B's side: a UDP socket that counts the datagrams that arrive.
class TDatagramSink {
public:
  explicit TDatagramSink(const TNamespacePair& Pair) {
    TNamespaceScope inB(Pair.NameB());
    sockaddr_storage local{};
    const socklen_t length = MakeAddress(Pair.AddressB(), StreamPort, local);
    FSocket = TSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0) throw std::runtime_error("udp bind");
    // A shutdown wakes no receive of an unconnected socket: it looks at the stop now and then.
    const timeval wake{0, 100000};
    setsockopt(FSocket.Get(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof(wake));
    FThread = std::thread([this] {
      std::vector<uint8_t> datagram(65536);
      while (!FStop)
        if (recv(FSocket.Get(), datagram.data(), datagram.size(), 0) > 0) ++FDatagrams;
    });
  }
  ~TDatagramSink() {
    FStop = true;
    FThread.join();
  }
  TDatagramSink(const TDatagramSink&) = delete;
  TDatagramSink& operator=(const TDatagramSink&) = delete;

  uint64_t Datagrams() const { return FDatagrams; }

private:
  TSocket FSocket;
  std::atomic<uint64_t> FDatagrams = 0;
  std::atomic<bool> FStop = false;
  std::thread FThread; // last: it reads FSocket from its start
};

class HeldPacketsSwitchNetworkTest : public ::testing::TestWithParam<THeldCase> {};

TEST_P(HeldPacketsSwitchNetworkTest, EveryHeldDatagramThatLeavesAtTheSwitchBackToCopyingCountsOnce) {
  if (const std::string reason = NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  TNamespacePair pair;
  TDatagramSink sink(pair);
  TempFolder folder;
  auto service = StartUnfilteredService(pair, folder.Path());
  ASSERT_TRUE(service);
  const std::string& inA = pair.NameA();
  // 500 datagrams a second for 8 s, from 2 s after the start; the program stays a while
  // after its end, so that its count can still be read.
  constexpr int32_t DatagramSize = 1000;
  constexpr int64_t OnTheWire = DatagramSize + 28; // with its UDP and IPv4 headers
  TTrafficClient stream(pair, {"udpstream", pair.AddressB(), std::to_string(StreamPort), "8000",
                               std::to_string(DatagramSize), "30000", "2000"});
  ASSERT_TRUE(WaitFor([&] { return ShownBytes(inA, stream.Pid()).second >= 0; }, Widened(10s)));
  const THeldCase& held = GetParam();
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit,
                          Control(stream.Pid(), held.SendDelayMs > 0 ? ctDelayed : ctLimited, 0, held.SendLimitKiB, 0,
                                  held.SendDelayMs))
                  .Status);
  ASSERT_TRUE(WaitFor([&] { return Diverts(inA); }, Widened(5s))) << ServiceRules(inA);
  // Its queue fills (1,000 packets) within the stream's first 2 s.
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(stream.Pid(), ctRegular)).Status);
  ASSERT_TRUE(WaitFor([&] { return !Diverts(inA); }, Widened(5s))) << ServiceRules(inA);
  ASSERT_TRUE(stream.WaitForResult());
  const auto sent = static_cast<int64_t>(stream.Bytes());
  // Copies reach the service up to a flush time late, datagrams the sink a moment late.
  std::this_thread::sleep_for(1s);
  const int64_t arrived = static_cast<int64_t>(sink.Datagrams()) * OnTheWire;
  const int64_t counted = ShownBytes(inA, stream.Pid()).second;
  std::printf("%s: counted %lld bytes of %lld that arrived (%.4f), %lld sent\n", held.Name,
              static_cast<long long>(counted), static_cast<long long>(arrived),
              static_cast<double>(counted) / static_cast<double>(arrived), static_cast<long long>(sent * OnTheWire));
  EXPECT_GE(counted, arrived) << "datagrams that left went uncounted";
  EXPECT_LE(counted, sent * OnTheWire) << "datagrams were counted twice";
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

INSTANTIATE_TEST_SUITE_P(Controls, HeldPacketsSwitchNetworkTest,
                         ::testing::Values(THeldCase{"Limited", 64, 0}, THeldCase{"Delayed", 0, 3000}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
