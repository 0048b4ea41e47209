// The whole service program with the real packet-diversion library, in a network
// namespace of its own: real programs' traffic to a second namespace is counted,
// limited and blocked through the console's commands, the mode follows the controls,
// the address-filter switch replaces the packet threads, and the usage, start failures
// and a killed service come out as they should.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <httplib.h>
#include <sqlite3.h>

#include "Common.Base64.h"
#include "Common.Catalogue.h"
#include "Common.Shaping.h"
#include "Common.Streaming.h"
#include "ServiceCommands.h"
#include "SmallDisk.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceProcess.h"
#include "Support/TempFolder.h"
#include "Support/TrafficProbe.h"
#include "TcpServers.h"
#include "TrafficClient.h"

extern char** environ;

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

constexpr uint16_t DownloadPort = 6202;
constexpr uint16_t UploadPort = 6203;
constexpr uint16_t EchoPort = 6204;

// A download: the client waits Delay, then reads from the source for Duration.
class TDownload : public TTrafficClient {
public:
  TDownload(const TNamespacePair& Pair, std::chrono::milliseconds Duration, std::chrono::milliseconds Delay)
      : TTrafficClient(Pair, {"download", Pair.AddressB(), std::to_string(DownloadPort),
                              std::to_string(Duration.count()), std::to_string(Delay.count())}) {}
  // A download whose program stays Hold after it printed what it received.
  TDownload(const TNamespacePair& Pair, std::chrono::milliseconds Duration, std::chrono::milliseconds Delay,
            std::chrono::milliseconds Hold)
      : TTrafficClient(Pair,
                       {"download", Pair.AddressB(), std::to_string(DownloadPort), std::to_string(Duration.count()),
                        std::to_string(Hold.count()), std::to_string(Delay.count())}) {}
};

// A count's growth over a window, with the window's shortest and longest possible
// length: each count is taken at some moment while it is asked for (a command to the
// service, say), which a busy machine draws out.
struct TCountWindow {
  int64_t Growth = 0;
  double ShortestSeconds = 0;
  double LongestSeconds = 0;

  // The rate at most and at least: what a bound above or below the true rate is held to.
  double MostPerSecond() const { return static_cast<double>(Growth) / ShortestSeconds; }
  double LeastPerSecond() const { return static_cast<double>(Growth) / LongestSeconds; }
};

// Takes Count, waits Length, takes it again.
TCountWindow CountOver(const std::function<int64_t()>& Count, std::chrono::milliseconds Length) {
  using TClock = std::chrono::steady_clock;
  const auto seconds = [](TClock::duration Span) { return std::chrono::duration<double>(Span).count(); };
  const auto firstAsked = TClock::now();
  const int64_t first = Count();
  const auto firstTaken = TClock::now();
  std::this_thread::sleep_for(Length);
  const auto lastAsked = TClock::now();
  const int64_t last = Count();
  const auto lastTaken = TClock::now();
  return {last - first, seconds(lastAsked - firstTaken), seconds(lastTaken - firstAsked)};
}

// Keeps every processor busy at the ordinary priority while it lives.
class TProcessorBurner {
public:
  TProcessorBurner() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      FThreads.emplace_back([this] {
        volatile uint64_t sink = 0;
        while (!FStop.load(std::memory_order_relaxed))
          sink = sink + 1;
      });
  }
  ~TProcessorBurner() {
    FStop = true;
    for (std::thread& thread : FThreads)
      thread.join();
  }
  TProcessorBurner(const TProcessorBurner&) = delete;
  TProcessorBurner& operator=(const TProcessorBurner&) = delete;

private:
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

class ServiceNetworkTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string reason = NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    Pair = std::make_unique<TNamespacePair>();
    Source = std::make_unique<TBulkServer>(*Pair, DownloadPort, TBulkServer::Sends);
  }

  // Starts the service in namespace A and turns the address filter off, so that the
  // test's private addresses are watched.
  std::unique_ptr<TServiceProcess> StartService(const TServiceOptions& Options = {}) {
    return StartUnfilteredService(*Pair, Folder.Path(), Options);
  }

  TempFolder Folder;
  std::unique_ptr<TNamespacePair> Pair;
  std::unique_ptr<TBulkServer> Source;
};

TEST_F(ServiceNetworkTest, TrafficIsCountedLimitedAndBlockedWhileTheModeFollowsTheControls) {
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string& inA = Pair->NameA();
  EXPECT_FALSE(Diverts(inA)) << ServiceRules(inA);

  // Free: counted in sniff mode. The program stays after its download, as an ended
  // one leaves the table at the next scan, before a busy machine's test may ask.
  uint64_t freeBytes = 0;
  {
    TDownload free(*Pair, 2000ms, 0ms, 20s);
    EXPECT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, free.Pid()) > 0; }, 5s));
    ASSERT_TRUE(free.WaitForResult());
    freeBytes = free.Bytes();
    ASSERT_GT(freeBytes, 0u);
    int64_t shown = -1;
    EXPECT_TRUE(
        WaitFor([&] { return (shown = ShownRecvBytes(inA, free.Pid())) >= static_cast<int64_t>(freeBytes / 2); }, 5s))
        << shown << " of " << freeBytes << " bytes shown";
  } // ends the program

  // Limited to 100 KiB/s: the service diverts within about two seconds (a busy machine
  // gets five) and holds the program near its limit, as the table's count over two
  // seconds shows.
  constexpr auto LimitedStartDelay = 2500ms;
  const auto limitedStart = std::chrono::steady_clock::now() + LimitedStartDelay;
  // It lasts until the window below has ended also where the table's answers come slowly.
  TDownload limited(*Pair, Widened(6000ms), LimitedStartDelay);
  ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, limited.Pid()) >= 0; }, 10s));
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(limited.Pid(), ctLimited, 100)).Status);
  const auto switchStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return Diverts(inA); }, 5s));
  const auto switchEnd = std::chrono::steady_clock::now();
  const auto switchTime = std::chrono::duration_cast<std::chrono::milliseconds>(switchEnd - switchStart);
  // Seen diverting before the download began, the program was held from its first byte.
  const bool heldFromTheStart = switchEnd < limitedStart;
  ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, limited.Pid()) > 0; }, 10s));
  std::this_thread::sleep_for(1s);
  const TCountWindow window = CountOver([&] { return ShownRecvBytes(inA, limited.Pid()); }, 2s);
  const int64_t late = ShownRecvBytes(inA, limited.Pid());
  ASSERT_EQ(limited.Wait(), 0);
  std::printf("divert mode after %lld ms; free %llu bytes in 2 s, limited %.0f to %.0f bytes/s\n",
              static_cast<long long>(switchTime.count()), static_cast<unsigned long long>(freeBytes),
              window.LeastPerSecond(), window.MostPerSecond());
  EXPECT_GT(window.MostPerSecond(), 100 * 1024 / 4); // it still flows
  EXPECT_LT(window.LeastPerSecond(), 100 * 1024 * 2);
  if (heldFromTheStart)
    EXPECT_LT(limited.Bytes() * 10, freeBytes);
  else
    std::printf("the download began before diverting did (a busy machine): its total is not judged\n");

  // The stored control reaches the next run of the same program; clearing it returns
  // the service to sniff mode.
  TDownload cleared(*Pair, 3000ms, 1000ms);
  ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, cleared.Pid()) >= 0; }, 10s));
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(cleared.Pid(), ctRegular)).Status);
  EXPECT_TRUE(WaitFor([&] { return !Diverts(inA); }, 5s)) << ServiceRules(inA);

  // Blocked: the program's new connections fail, with the blocking stored for its next run.
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(cleared.Pid(), ctBlocked)).Status);
  EXPECT_TRUE(WaitFor([&] { return Diverts(inA); }, 5s));
  EXPECT_EQ(cleared.Wait(), 0); // its connection was made before
  // Nothing passes, also before the flow layer names the connection's owner.
  TDownload blocked(*Pair, 3000ms, 1500ms);
  blocked.Wait();
  EXPECT_EQ(blocked.Bytes(), 0u) << "the blocked program's download went on";

  // The stop writes the usage of the last minute.
  ASSERT_TRUE(service->Terminate(30s)) << service->Output();
  const std::string usage =
      QueryDatabase(Folder.Path(), "SELECT SUM(RECV_BYTES) FROM USAGE JOIN PROCESS ON PROCESS.ID = USAGE.PROCESS_ID "
                                   "WHERE PROCESS.FILE_NAME LIKE '%QVTrafficClient'");
  ASSERT_FALSE(usage.empty());
  EXPECT_GE(std::stoull(usage), freeBytes + static_cast<uint64_t>(late)) << usage;
  EXPECT_EQ(ServiceRules(inA), "");
}

// A shell downloads a little itself, then runs the traffic client in its place (exec),
// as a script that ends with "exec program" does: from its exec on, the process is the
// client in the table and in the usage, and what the shell received stays the shell's.
TEST_F(ServiceNetworkTest, AShellThatExecsAProgramIsThatProgramFromItsExecAndKeepsItsOwnBytes) {
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string& inA = Pair->NameA();
  const std::string shellProgram = std::filesystem::canonical("/bin/bash").string();
  const std::string script = "exec 3<>/dev/tcp/" + Pair->AddressB() + "/" + std::to_string(DownloadPort) +
                             " && read -r -N 20000 -u 3 data && exec 3<&- && sleep 1.5 && exec \"$0\" download " +
                             Pair->AddressB() + " " + std::to_string(DownloadPort) + " 3000 0";
  TTrafficClient shell(*Pair, TCommandLine{{shellProgram, "-c", script, QV_TRAFFIC_CLIENT}});
  ASSERT_TRUE(WaitFor([&] { return ShownName(inA, shell.Pid()) == shellProgram; }, 5s));
  ASSERT_TRUE(WaitFor([&] { return ImageOf(shell.Pid()) == QV_TRAFFIC_CLIENT; }, 10s));
  const auto exec = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return ShownName(inA, shell.Pid()) == QV_TRAFFIC_CLIENT; }, 3s));
  const auto shownAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - exec).count();
  EXPECT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, shell.Pid()) > 0; }, 3s));
  ASSERT_EQ(shell.Wait(), 0);
  const uint64_t clientBytes = shell.Bytes();
  std::printf("listed as the client %lld ms after its exec; the client received %llu bytes\n",
              static_cast<long long>(shownAfter), static_cast<unsigned long long>(clientBytes));

  ASSERT_TRUE(service->Terminate(30s)) << service->Output();
  const auto usage = [&](const std::string& Program) {
    const std::string sum = QueryDatabase(Folder.Path(), "SELECT TOTAL(RECV_BYTES) FROM USAGE JOIN PROCESS ON "
                                                         "PROCESS.ID = USAGE.PROCESS_ID WHERE PROCESS.FILE_NAME = '" +
                                                             Program + "'");
    return sum.empty() ? 0.0 : std::stod(sum);
  };
  const double shellUsage = usage(shellProgram);
  const double clientUsage = usage(QV_TRAFFIC_CLIENT);
  EXPECT_GE(shellUsage, 20000);
  EXPECT_LT(shellUsage, static_cast<double>(clientBytes) / 4) << "the client's bytes went to the shell";
  EXPECT_GE(clientUsage, static_cast<double>(clientBytes) / 2);
}

// The traffic client is blocked; runs of it through "ip netns exec" (directly, and
// through a shell that the scans see first) never get a byte, also while every
// processor is busy.
TEST_F(ServiceNetworkTest, ABlockedProgramStartedThroughIpNetnsExecNeverConnects) {
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string& inA = Pair->NameA();
  {
    TDownload first(*Pair, 1000ms, 1500ms);
    ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, first.Pid()) >= 0; }, 5s));
    ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(first.Pid(), ctBlocked)).Status);
    ASSERT_TRUE(WaitFor([&] { return Diverts(inA); }, 5s));
  }
  const std::vector<std::string> download = {
      QV_TRAFFIC_CLIENT, "download", Pair->AddressB(), std::to_string(DownloadPort), "500", "0"};
  std::vector<std::string> direct = {"ip", "netns", "exec", inA};
  direct.insert(direct.end(), download.begin(), download.end());
  std::string delayed = "sleep 1.2 && exec";
  for (const std::string& word : download)
    delayed += " " + word;
  const std::vector<std::string> throughShell = {"ip", "netns", "exec", inA, "sh", "-c", delayed};

  constexpr int Rounds = 4;
  constexpr int RunsPerKind = 5;
  int connected = 0;
  for (int round = 0; round < Rounds; ++round) {
    std::unique_ptr<TProcessorBurner> busy = round % 2 == 1 ? std::make_unique<TProcessorBurner>() : nullptr;
    std::vector<std::unique_ptr<TTrafficClient>> runs;
    for (int run = 0; run < RunsPerKind; ++run) {
      runs.push_back(std::make_unique<TTrafficClient>(*Pair, TCommandLine{direct}));
      runs.push_back(std::make_unique<TTrafficClient>(*Pair, TCommandLine{throughShell}));
    }
    for (size_t run = 0; run < runs.size(); ++run) {
      const int status = runs[run]->Wait();
      if (status != 2 || runs[run]->Bytes() != 0) {
        ++connected;
        ADD_FAILURE() << "round " << round << (busy ? " (busy)" : "") << ", "
                      << (run % 2 == 0 ? "directly" : "through a shell") << ": exit status " << status << ", "
                      << runs[run]->Bytes() << " bytes";
      }
    }
  }
  std::printf("%d of %d runs of the blocked program connected\n", connected, Rounds * RunsPerKind * 2);
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

// Checks that a program's short connections all count on it (the service in namespace
// A, the program in the PID namespace of PidNamespaceOf when one is named). The
// connections end within a millisecond or so, before anyone can look for their
// sockets: only the record made as each socket is created names their program.
void ExpectShortConnectionsCountOnTheirProgram(const TNamespacePair& Pair, pid_t PidNamespaceOf = 0) {
  const std::string& inA = Pair.NameA();
  ASSERT_FALSE(Diverts(inA));
  // The packet threads open their handles after the service answers: a program's one
  // connection shown on it says they are in place.
  ASSERT_TRUE(WaitFor(
      [&] {
        TTrafficClient probe(Pair, {"echo", Pair.AddressB(), std::to_string(EchoPort), "1", "100", "0"},
                             PidNamespaceOf);
        return probe.Wait() == 0 && WaitFor([&] { return ShownBytes(inA, probe.Pid()).first > 0; }, 1s);
      },
      20s))
      << "no connection of a program was counted on it";
  constexpr int Connections = 40;
  constexpr int64_t Size = 2000;
  // The program stays a while after its connections: the service lets a process go
  // within a second of its end.
  TTrafficClient client(Pair,
                        {"echo", Pair.AddressB(), std::to_string(EchoPort), std::to_string(Connections),
                         std::to_string(Size), "20000", "0"},
                        PidNamespaceOf);
  ASSERT_TRUE(client.WaitForResult());
  ASSERT_EQ(client.Bytes(), static_cast<uint64_t>(Connections * Size));
  // Each way the payload and, per connection, a handful of header-only packets.
  const int64_t payload = Connections * Size;
  const int64_t most = payload + Connections * 8 * 60;
  std::pair<int64_t, int64_t> shown;
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = ShownBytes(inA, client.Pid());
        return shown.first >= payload && shown.first <= most && shown.second >= payload && shown.second <= most;
      },
      5s))
      << "received " << shown.first << ", sent " << shown.second << " of " << payload;
}

TEST_F(ServiceNetworkTest, AProgramsShortConnectionsCountOnItWhileTheServiceOnlyCopies) {
  // Started through "ip netns exec", the service sees a /sys of its own without the
  // cgroup hierarchy where connections are tied to their programs as they are made.
  TEchoServer echo([&] {
    TNamespaceScope inB(Pair->NameB());
    return ListenTcp(Pair->AddressB(), EchoPort);
  }());
  auto service = StartService();
  ASSERT_TRUE(service);
  ExpectShortConnectionsCountOnTheirProgram(*Pair);
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

TEST_F(ServiceNetworkTest, AServiceInAPidNamespaceOfItsOwnCountsProgramsUnderTheIdsItSees) {
  // As in a container: the service and the programs it watches know each other by the
  // ids of their own PID namespace, which the kernel's numbering does not match.
  TEchoServer echo([&] {
    TNamespaceScope inB(Pair->NameB());
    return ListenTcp(Pair->AddressB(), EchoPort);
  }());
  TServiceOptions options;
  options.OwnPidNamespace = true;
  TServiceProcess service(QV_CORE_PATH, Pair->NameA(), Folder.Path(), options);
  ASSERT_TRUE(service.WaitUntilListening("127.0.0.1", Widened(20s))) << service.Output();
  ASSERT_GT(service.ServicePid(), 0);
  ASSERT_EQ(PidInOwnNamespace(service.ServicePid()), 1);
  ASSERT_TRUE(SendCommand(Pair->NameA(), XmlSetSettings, Settings(false)).Status);
  ExpectShortConnectionsCountOnTheirProgram(*Pair, service.ServicePid());
  EXPECT_TRUE(service.Terminate(30s)) << service.Output();
}

TEST_F(ServiceNetworkTest, FlippingTheAddressFilterReplacesThePacketThreadsOnce) {
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string& inA = Pair->NameA();
  // The chains of the network layer's handles, named after their queue or log group.
  const std::regex handleNumber("(QVD[A-BD-Z][0-9]+)[IO]\\b");
  const auto handles = [&] {
    std::set<std::string> numbers;
    const std::string rules = ServiceRules(inA);
    for (std::sregex_iterator match(rules.begin(), rules.end(), handleNumber), end; match != end; ++match)
      numbers.insert((*match)[1]);
    return numbers;
  };
  const std::string unfiltered = ServiceRules(inA);
  ASSERT_EQ(unfiltered.find("iprange"), std::string::npos) << unfiltered;
  ASSERT_FALSE(handles().empty());
  ASSERT_TRUE(SendCommand(inA, XmlSetSettings, Settings(false)).Status); // unchanged
  EXPECT_EQ(ServiceRules(inA), unfiltered);
  // On: the new threads' filters pass the exempt ranges by.
  ASSERT_TRUE(SendCommand(inA, XmlSetSettings, Settings(true)).Status);
  const std::string filtered = ServiceRules(inA);
  EXPECT_NE(filtered.find("--src-range 10.0.0.0-10.255.255.255 -j RETURN"), std::string::npos) << filtered;
  EXPECT_EQ(handles().size(), 1u) << filtered; // one network handle: no thread was left over
  ASSERT_TRUE(SendCommand(inA, XmlSetSettings, Settings(false)).Status);
  EXPECT_EQ(ServiceRules(inA), unfiltered);
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

TEST_F(ServiceNetworkTest, AStartWithTheCommandPortTakenFailsAndLeavesOnlyTheStopInTheLog) {
  TSocket taken;
  {
    TNamespaceScope inA(Pair->NameA());
    sockaddr_storage local{};
    const socklen_t length = MakeAddress("0.0.0.0", TServiceProcess::Port, local);
    taken = TSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(taken.Get(), reinterpret_cast<sockaddr*>(&local), length), 0);
    ASSERT_EQ(listen(taken.Get(), 1), 0);
  }
  TServiceProcess service(QV_CORE_PATH, Pair->NameA(), Folder.Path());
  EXPECT_FALSE(service.WaitUntilListening("10.0.0.1", 20s)); // ends first
  EXPECT_NE(service.Output().find("Unexpected startup error occurred. Error message: "), std::string::npos)
      << service.Output();
  EXPECT_FALSE(service.Terminate(100ms)); // already ended, with a status other than 0
  EXPECT_EQ(QueryDatabase(Folder.Path(), "SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID"),
            "Quorvane engine has stopped\n");
  EXPECT_EQ(ServiceRules(Pair->NameA()), "");
}

TEST_F(ServiceNetworkTest, AKilledServiceLeavesTrafficFlowingAndItsRulesGoAtTheNextStart) {
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string& inA = Pair->NameA();
  TDownload running(*Pair, 4000ms, 0ms);
  ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, running.Pid()) >= 0; }, 10s));
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(running.Pid(), ctLimited, 50000)).Status);
  ASSERT_TRUE(WaitFor([&] { return Diverts(inA); }, 15s));
  const std::string pid = std::to_string(service->Pid());
  kill(service->Pid(), SIGKILL);
  service.reset();
  EXPECT_EQ(running.Wait(), 0);
  TDownload meanwhile(*Pair, 1000ms, 0ms);
  EXPECT_EQ(meanwhile.Wait(), 0);
  EXPECT_GT(meanwhile.Bytes(), 100000u);

  service = std::make_unique<TServiceProcess>(QV_CORE_PATH, Pair->NameA(), Folder.Path());
  ASSERT_TRUE(service->WaitUntilListening("127.0.0.1", Widened(20s))) << service->Output();
  EXPECT_EQ(ServiceRules(inA).find("qvdriver:" + pid + ":"), std::string::npos) << ServiceRules(inA);
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

// The modes of the database's folder, file and journals, as "folder file wal shm".
std::string DatabaseModes(const std::filesystem::path& Folder) {
  std::string text;
  for (const auto& path : {Folder, Folder / "Quorvane.DB", Folder / "Quorvane.DB-wal", Folder / "Quorvane.DB-shm"}) {
    struct stat status {};
    char mode[8] = "none";
    if (stat(path.c_str(), &status) == 0) std::snprintf(mode, sizeof(mode), "%04o", status.st_mode & 07777);
    text += (text.empty() ? "" : " ") + std::string(mode);
  }
  return text;
}

TEST_F(ServiceNetworkTest, AFullDiskLeavesTrafficCountedAndShapedAndItsUsageIsWrittenWhenSpaceReturns) {
  // The folder starts open to everyone, as an earlier version left it.
  const TSmallDisk disk(Folder.Path() / "data", "size=2m,mode=0755");
  TServiceOptions options;
  options.DataFolder = Folder.Path() / "data";
  options.UsageInterval = 3;
  auto service = StartService(options);
  ASSERT_TRUE(service);
  const std::string& inA = Pair->NameA();
  EXPECT_EQ(DatabaseModes(options.DataFolder), "0700 0600 0600 0600");

  // A first run makes the program's row and gets a limit of 100 KiB/s, kept for its
  // next runs; it reads only later (a busy machine may take seconds to list it).
  TDownload first(*Pair, 300ms, 10000ms);
  ASSERT_TRUE(WaitFor([&] { return ShownRecvBytes(inA, first.Pid()) >= 0; }, 10s));
  ASSERT_TRUE(SendCommand(inA, XmlSetProcessLimit, Control(first.Pid(), ctLimited, 100)).Status);
  // Diverting before the next run starts, which is then held from its first byte.
  ASSERT_TRUE(WaitFor([&] { return Diverts(inA); }, 15s)) << ServiceRules(inA);

  const size_t filled = disk.Fill(options.DataFolder / "filler");
  // The next usage write finds the disk full: the service says so once and goes on
  // counting and shaping. The download lasts until the test ends it.
  TDownload during(*Pair, 600000ms, 0ms);
  ASSERT_TRUE(WaitFor([&] { return service->Output().find("Cannot write to the database") != std::string::npos; }, 60s))
      << service->Output();
  EXPECT_NE(service->Output().find("Insertion failed because database is full"), std::string::npos)
      << service->Output();
  const TCountWindow window = CountOver([&] { return ShownRecvBytes(inA, during.Pid()); }, 2s);
  std::printf("filled %zu bytes; limited to 100 KiB/s on the full disk: %.0f to %.0f bytes/s\n", filled,
              window.LeastPerSecond(), window.MostPerSecond());
  EXPECT_GT(window.MostPerSecond(), 100 * 1024 / 4);  // it flows
  EXPECT_LT(window.LeastPerSecond(), 100 * 1024 * 2); // and is held near its limit

  // What the service counted for the program over the full period reaches USAGE once
  // space returns (here at the stop, which writes everything).
  std::filesystem::remove(options.DataFolder / "filler");
  const int64_t counted = ShownRecvBytes(inA, during.Pid());
  ASSERT_TRUE(service->Terminate(30s)) << service->Output();
  EXPECT_NE(service->Output().find("can be written again"), std::string::npos) << service->Output();
  const std::string usage =
      QueryDatabase(options.DataFolder, "SELECT SUM(RECV_BYTES) FROM USAGE JOIN PROCESS ON PROCESS.ID = "
                                        "USAGE.PROCESS_ID WHERE PROCESS.FILE_NAME LIKE '%QVTrafficClient'");
  ASSERT_FALSE(usage.empty());
  std::printf("counted %lld bytes in the full period, USAGE holds %s", static_cast<long long>(counted), usage.c_str());
  EXPECT_GE(std::stoll(usage), counted);
}

// How the run of the service before the one under test ended, if there was one.
enum class TEarlierRun { None, Stopped, Killed };

struct TRestartCase {
  const char* Name;
  TEarlierRun Earlier;
  bool EarlierDiverted; // the earlier run held the program to a limit when it ended
  bool Upload;          // the program sends (else it receives)
};

void PrintTo(const TRestartCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ServiceRestartTest : public ServiceNetworkTest, public ::testing::WithParamInterface<TRestartCase> {};

// A program's connection that stays open across a restart of the service is counted
// on it and held to a limit, just as one that was open before the service's first start.
TEST_P(ServiceRestartTest, AConnectionOpenBeforeTheStartIsCountedOnItsProgramAndHeldToItsLimit) {
  const TRestartCase& test = GetParam();
  const std::string& inA = Pair->NameA();
  TBulkServer sink(*Pair, UploadPort, TBulkServer::Reads);
  const TBulkServer& peer = test.Upload ? sink : *Source;
  TTrafficClient program(*Pair, {test.Upload ? "upload" : "download", Pair->AddressB(),
                                 std::to_string(test.Upload ? UploadPort : DownloadPort), "90000", "0"});
  ASSERT_TRUE(WaitFor([&] { return peer.Bytes() > 0; }, 5s));
  const auto shown = [&] {
    const auto [received, sent] = ShownBytes(inA, program.Pid());
    return test.Upload ? sent : received;
  };
  constexpr int32_t Limit = 100; // KiB/s
  const auto limit = [&] {
    return SendCommand(inA, XmlSetProcessLimit,
                       Control(program.Pid(), ctLimited, test.Upload ? 0 : Limit, test.Upload ? Limit : 0))
        .Status;
  };

  if (test.Earlier != TEarlierRun::None) {
    auto earlier = StartService();
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(WaitFor([&] { return shown() > 0; }, Widened(5s))) << "the earlier run did not count the connection";
    if (test.EarlierDiverted) {
      ASSERT_TRUE(limit());
      ASSERT_TRUE(WaitFor([&] { return Diverts(inA); }, Widened(10s))) << ServiceRules(inA);
    }
    if (test.Earlier == TEarlierRun::Stopped) {
      ASSERT_TRUE(earlier->Terminate(30s)) << earlier->Output();
    } else {
      kill(earlier->Pid(), SIGKILL);
      earlier.reset();
    }
    // The connection goes on unwatched for a while.
    const uint64_t before = peer.Bytes();
    ASSERT_TRUE(WaitFor([&] { return peer.Bytes() > before + 1000000; }, Widened(5s)));
  }

  auto service = StartService();
  ASSERT_TRUE(service);
  EXPECT_TRUE(WaitFor([&] { return shown() > 0; }, Widened(5s))) << "the connection is not counted on its program";

  ASSERT_TRUE(limit());
  ASSERT_TRUE(WaitFor([&] { return Diverts(inA); }, Widened(10s))) << ServiceRules(inA);
  // What the program gets through: sent, as the sink reads it; received, as the service
  // lets it go (the data in flight when the limit came waits in the service, so the
  // source stalls behind it for a while).
  const auto through = [&] { return test.Upload ? static_cast<int64_t>(sink.Bytes()) : shown(); };
  // The sink still reads what reached it before the limit: a sanitized sink on a busy
  // machine may lag seconds behind, so it gets longer to catch up there.
  std::this_thread::sleep_for(Widened(2s));
  const TCountWindow window = CountOver(through, 5s);
  std::printf("%s: %.0f to %.0f bytes/s under a limit of %d KiB/s\n", test.Name, window.LeastPerSecond(),
              window.MostPerSecond(), Limit);
  // A sanitized service may not keep up with the limit; it must still never exceed it.
  if (!SanitizedBuild) {
    EXPECT_GT(window.MostPerSecond(), 0.9 * Limit * 1024);
  }
  EXPECT_LT(window.LeastPerSecond(), 1.1 * Limit * 1024);
  EXPECT_TRUE(service->Terminate(30s)) << service->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ServiceRestartTest,
    ::testing::Values(TRestartCase{"FirstStartUpload", TEarlierRun::None, false, true},
                      TRestartCase{"FirstStartDownload", TEarlierRun::None, false, false},
                      TRestartCase{"AfterAStopUpload", TEarlierRun::Stopped, false, true},
                      TRestartCase{"AfterAStopDownload", TEarlierRun::Stopped, false, false},
                      TRestartCase{"AfterAKillUpload", TEarlierRun::Killed, false, true},
                      TRestartCase{"AfterAKillWhileLimitedDownload", TEarlierRun::Killed, true, false},
                      TRestartCase{"AfterAStopWhileLimitedUpload", TEarlierRun::Stopped, true, true}),
    [](const ::testing::TestParamInfo<TRestartCase>& Info) { return std::string(Info.param.Name); });

} // namespace
