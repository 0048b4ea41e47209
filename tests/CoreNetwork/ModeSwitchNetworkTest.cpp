// The whole service switches between copying and diverting while a program downloads at
// full speed: every byte the program received is counted, across the switch to diverting
// and the one back. Needs root; skipped otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "ServiceCommands.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/TempFolder.h"
#include "TcpServers.h"
#include "TrafficClient.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

constexpr uint16_t DownloadPort = 6311;

// Whose limit switches the service to diverting: another program's, which the download
// never feels (its packets go at once), or the download's own, high enough that it
// still moves fast (its packets wait in its queue and leave as its tokens allow).
struct TSwitchCase {
  const char* Name;
  bool OwnLimit;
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
  constexpr int32_t LimitKiB = 200 * 1024; // 200 MiB/s
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(limited, ctLimited, LimitKiB, LimitKiB)).Status);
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
                         ::testing::Values(TSwitchCase{"AnotherProgramsLimit", false},
                                           TSwitchCase{"ItsOwnLimit", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
