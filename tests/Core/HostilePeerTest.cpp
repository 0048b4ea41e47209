// The service program under attack: QVCore runs in a network namespace of its own and is
// attacked from a second one, while a console on the service's own computer keeps asking.
// Each case checks that the console is answered, that the attacker gets its refusal, that
// the service's memory stays bounded and that SIGTERM still stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "Core.DB.h"
#include "Core.Settings.h"
#include "Support/HostilePeers.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceClient.h"
#include "Support/ServiceProcess.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qvtest::IsStatus;
using qvtest::RunAttack;
using qvtest::THttpConnection;
using qvtest::TNamespaceScope;
using qvtest::TServiceProcess;

const std::string ConsolePassword = "right horse battery";
// What an attack may add to the memory the service holds once it has started and
// listed the computer's processes (however many those are), at its highest.
constexpr size_t MemoryGrowthBound = 64 * 1024 * 1024;
// The service's memory and processor time are checked in plain builds only.
using qvtest::SanitizedBuild;

// A counter of the kernel's UDP statistics ("InDatagrams", "OutDatagrams") in the network
// namespace of the calling thread.
uint64_t UdpCounter(const std::string& Name) {
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names))
    if (names.rfind("Udp: ", 0) == 0 && std::getline(snmp, values)) break;
  std::istringstream nameFields(names), valueFields(values);
  std::string name, value;
  while (nameFields >> name && valueFields >> value)
    if (name == Name) return std::stoull(value);
  return 0;
}

class HostilePeerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string reason = qvtest::NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    FNamespaces = std::make_unique<qvtest::TNamespacePair>();
    {
      TDatabase database(FFolder.Path() / "Quorvane.DB");
      TSettings settings(database);
      settings.LoadCommonParams();
      settings.SetPassword(ConsolePassword);
      settings.SaveCommonParams();
    }
    FService = std::make_unique<TServiceProcess>(QV_CORE_PROGRAM, FNamespaces->NameA(), FFolder.Path());
    ASSERT_TRUE(FService->WaitUntilListening(FNamespaces->AddressA(), qvtest::Widened(20s))) << FService->Output();
    // The console has logged in before the attack: its one key derivation lies behind it.
    TNamespaceScope inside(FNamespaces->NameA());
    THttpConnection console("127.0.0.1", TServiceProcess::Port);
    console.Send(qvtest::LoginRequest(ConsolePassword));
    ASSERT_TRUE(IsStatus(console.ReadReply(60s), 200));
    // Its first scan of the processes lies behind it once it lists itself.
    const std::string listing = qvtest::LoginRequest(
        ConsolePassword, "<root><command>XmlGetProcessTable</command><online>0</online><status/></root>");
    const std::string itself = "<pid>" + std::to_string(FService->Pid()) + "</pid>";
    const auto listsItself = [&] {
      console.Send(listing);
      const std::optional<std::string> reply = console.ReadReply(30s);
      return reply && reply->find(itself) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!listsItself())
      if (std::chrono::steady_clock::now() > deadline)
        FAIL() << "the service does not list itself";
      else
        std::this_thread::sleep_for(100ms);
    // What the start held for a moment (the first scan of a busy machine's processes
    // among it) is no part of what an attack may add.
    EXPECT_TRUE(FService->ResetPeakMemory());
    FStartFootprint = FService->Memory();
  }

  void TearDown() override {
    if (!FService) return;
    if (!SanitizedBuild && FStartFootprint != 0) {
      EXPECT_LT(FService->PeakMemory(), FStartFootprint + MemoryGrowthBound)
          << "footprint after the start: " << FStartFootprint;
    }
    // The stop waits for a running tick of the periodic work and closes the packet
    // threads' handles (their rules go) before the command server: on a busy machine
    // that takes seconds.
    EXPECT_TRUE(FService->Terminate(45s)) << "SIGTERM did not stop the service\n" << FService->Output();
  }

  // Runs Attack from the second namespace while a console asks; the console must be
  // answered every time.
  void UnderAttack(int Threads, std::chrono::milliseconds Duration,
                   const std::function<void(const std::atomic<bool>& Stop)>& Attack) {
    qvtest::TConsole console(FNamespaces->NameA(), "127.0.0.1", TServiceProcess::Port, ConsolePassword, 50ms);
    RunAttack(FNamespaces->NameB(), Threads, Duration, Attack);
    console.Stop();
    EXPECT_GT(console.Answered(), 0);
    EXPECT_EQ(console.Failed(), 0);
    if (console.Answered() > 0) {
      EXPECT_LT(console.Times().back(), 2s);
    }
  }

  std::string ServiceAddress() const { return FNamespaces->AddressA(); }

  qvtest::TempFolder FFolder;
  std::unique_ptr<qvtest::TNamespacePair> FNamespaces;
  std::unique_ptr<TServiceProcess> FService;
  size_t FStartFootprint = 0; // the service's memory once it has started
};

TEST_F(HostilePeerTest, SlowConnectionsAreRefusedBeyondTheirShareAndCutOffAtTheDeadline) {
  constexpr int Connections = 300;
  constexpr int Share = 32; // the connections one address may hold
  std::atomic<int> refused{0}, cutOff{0};
  UnderAttack(1, 14s, [&](const std::atomic<bool>& Stop) {
    std::vector<std::unique_ptr<THttpConnection>> slow;
    for (int i = 0; i < Connections; ++i)
      slow.push_back(std::make_unique<THttpConnection>(ServiceAddress(), TServiceProcess::Port));
    // The refusals come as the service accepts, which a busy machine delays; those let in
    // stay open until the request deadline, seconds later.
    const auto refusalsDue = std::chrono::steady_clock::now() + 4s;
    for (;;) {
      for (auto& connection : slow)
        if (connection && connection->WaitClosed(0ms)) {
          ++refused;
          connection.reset();
        }
      if (refused >= Connections - Share || std::chrono::steady_clock::now() > refusalsDue) break;
      std::this_thread::sleep_for(10ms);
    }
    // One byte a second on each that was let in: never a whole request.
    const std::string request = qvtest::LoginRequest(ConsolePassword);
    for (size_t sent = 0; !Stop; ++sent) {
      for (auto& connection : slow)
        if (connection &&
            (!connection->Send(request.substr(sent % request.size(), 1)) || connection->WaitClosed(1ms))) {
          ++cutOff;
          connection.reset();
        }
      std::this_thread::sleep_for(1s);
    }
  });
  EXPECT_GE(refused.load(), Connections - Share);
  EXPECT_EQ(refused.load() + cutOff.load(), Connections) << "a slow connection outlived the request deadline";
}

TEST_F(HostilePeerTest, FloodsOfChunksAndHeaderLinesAreRefusedWithinTheirCaps) {
  struct TFlood {
    std::string Name;
    std::string Head;
    std::string Repeated;
    int Status;
  };
  const TFlood floods[] = {
      {"chunked body", qvtest::ChunkedHead, qvtest::Chunk, 413},
      {"header lines", "POST / HTTP/1.1\r\n", "X-Line: 1\r\n", 431},
  };
  for (const TFlood& flood : floods) {
    std::atomic<int> refusals{0}, others{0};
    std::atomic<uint64_t> bytes{0};
    UnderAttack(8, 4s, [&](const std::atomic<bool>& Stop) {
      while (!Stop) {
        const auto reply =
            qvtest::FloodOnce(ServiceAddress(), TServiceProcess::Port, flood.Head, flood.Repeated, Stop, bytes);
        if (!reply) continue; // stopped, or the refusal was reset away
        ++(IsStatus(reply, flood.Status) ? refusals : others);
      }
    });
    EXPECT_GT(refusals.load(), 0) << flood.Name;
    EXPECT_EQ(others.load(), 0) << flood.Name;
  }
}

TEST_F(HostilePeerTest, PasswordGuessersAreThrottledAndCannotTakeTheProcessor) {
  std::atomic<int> checked{0}, throttled{0};
  const double before = FService->ProcessorSeconds();
  // 200 guesses a second each: what is measured is the key derivations, not the requests.
  UnderAttack(8, 6s, [&](const std::atomic<bool>& Stop) {
    qvtest::GuessPasswords(ServiceAddress(), TServiceProcess::Port, Stop, checked, throttled, 5ms);
  });
  const double used = FService->ProcessorSeconds() - before;
  // Unthrottled, eight guessers keep every core they can get busy with key derivations.
  // One derivation at a time, with a growing wait after each failure: 1 + 2 + 4 s.
  EXPECT_LE(checked.load(), 4);
  EXPECT_GT(throttled.load(), 100);
  // Unthrottled, the derivations alone keep at least two cores busy the whole time.
  if (!SanitizedBuild) {
    EXPECT_LT(used, 6.0) << "processor seconds used by the service during 6 s of guessing; " << checked << " checked, "
                         << throttled << " throttled";
  }
}

TEST_F(HostilePeerTest, GuessersFromManyAddressesLockNoRightLoginOut) {
  // 200 addresses on the service's own loopback guess at once; a console that has just
  // started logs in with the right password from this computer and from an address
  // nobody else uses, during the guessing and after it. Each address's first guess needs
  // a key derivation: were the threads that serve requests to wait for them, the right
  // logins would wait behind 200 derivations (a minute and more).
  constexpr int Addresses = 200;
  // Far above what a login takes on a busy machine, far below a lock-out (a sanitized
  // build's key derivation takes seconds).
  constexpr auto Patience = qvtest::Widened(5s);
  std::atomic<int> checked{0}, throttled{0};
  qvtest::TLoginProbe loopback(FNamespaces->NameA(), "127.0.0.1", TServiceProcess::Port, ConsolePassword, 500ms,
                               Patience);
  qvtest::TLoginProbe unused(FNamespaces->NameA(), "127.0.0.250", TServiceProcess::Port, ConsolePassword, 500ms,
                             Patience);
  RunAttack(FNamespaces->NameA(), 1, 8s, [&](const std::atomic<bool>& Stop) {
    qvtest::GuessFromManyAddresses(FNamespaces->NameA(), TServiceProcess::Port, 2, Addresses, Stop, checked, throttled,
                                   50ms);
  });
  const auto attackEnd = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  loopback.Stop();
  unused.Stop();
  EXPECT_GT(checked.load(), 0);
  EXPECT_GT(throttled.load(), 0);
  for (const auto* probe : {&loopback, &unused}) {
    const auto logins = probe->Logins();
    EXPECT_GE(logins.size(), 8u);
    int afterwards = 0;
    for (const auto& login : logins) {
      EXPECT_TRUE(login.LetIn) << "a right login sent " << std::chrono::duration<double>(attackEnd - login.Sent).count()
                               << " s before the guessing ended, failed after "
                               << std::chrono::duration<double>(login.Took).count() << " s";
      afterwards += login.Sent > attackEnd ? 1 : 0;
    }
    EXPECT_GT(afterwards, 0);
  }
}

TEST_F(HostilePeerTest, DiscoveryNeverAnswersItselfAndLimitsAnswersToOneAddress) {
  // A datagram that seems to come from the service's own port, on a computer named like
  // the discovery word: an answer would be answered again, forever. The service's own
  // periodic work (the process scans of a busy machine) is measured first and left out.
  const double idleBefore = FService->ProcessorSeconds();
  std::this_thread::sleep_for(2s);
  const double idlePerSecond = (FService->ProcessorSeconds() - idleBefore) / 2;
  const auto start = std::chrono::steady_clock::now();
  const double before = FService->ProcessorSeconds();
  {
    TNamespaceScope inside(FNamespaces->NameA());
    const uint64_t received = UdpCounter("InDatagrams"), sent = UdpCounter("OutDatagrams");
    // Sent again until the kernel counts them in, as a busy machine may drop one.
    for (int attempt = 0; attempt < 5 && UdpCounter("InDatagrams") - received < 2; ++attempt) {
      for (const std::string& from : {std::string("127.0.0.1"), ServiceAddress()})
        qvtest::SendForgedDatagram(from, TServiceProcess::Port, from, TServiceProcess::Port, "Quorvane");
      std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(UdpCounter("InDatagrams") - received, 2u) << "the forged datagrams did not arrive";
    EXPECT_EQ(UdpCounter("OutDatagrams") - sent, 0u) << "the service answered its own port";
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!SanitizedBuild) {
    EXPECT_LT(FService->ProcessorSeconds() - before - idlePerSecond * elapsed.count(), 0.5)
        << "idle: " << idlePerSecond << " processor seconds a second";
  }

  // A flood from one address (as a forged victim would receive it): few answers. The
  // service answers one address 8 times at once and 4 times a second after that; on a
  // busy machine the 200 requests take longer than their second, which earns answers.
  std::atomic<int> answers{0};
  const auto floodStart = std::chrono::steady_clock::now();
  RunAttack(FNamespaces->NameB(), 1, 10ms, [&](const std::atomic<bool>&) {
    qvtest::TSocketHandle socket(::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in target = qvtest::LoopbackAddress(ServiceAddress(), TServiceProcess::Port);
    for (int i = 0; i < 200; ++i) {
      sendto(socket.Get(), "Quorvane", 8, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      std::this_thread::sleep_for(5ms);
    }
    char buffer[512];
    pollfd polled{socket.Get(), POLLIN, 0};
    while (poll(&polled, 1, 300) == 1 && recv(socket.Get(), buffer, sizeof buffer, 0) >= 0)
      ++answers;
  });
  const std::chrono::duration<double> flood = std::chrono::steady_clock::now() - floodStart;
  EXPECT_GT(answers.load(), 0);
  EXPECT_LE(answers.load(), 8 + static_cast<int>(4 * flood.count()) + 1)
      << "answers to 200 requests in " << flood.count() << " s";
}

} // namespace
