// A console's requests to the service program while it is under attack from another
// address: 300 slow connections (a byte a second, re-opened when refused or cut off),
// 8 floods of chunked bodies without login and 8 password guessers, all at once. QVCore
// runs in a network namespace of its own, the attackers in a second one, the console on
// the service's own computer. Prints the console's time per request (median, 99th
// percentile, slowest), the service's peak memory and processor time, and what the
// attackers got (each kind from an address of its own); fails when the console or an attacker got nothing, as then the figures
// measure no attack. Needs root; prints why it cannot run otherwise.
//
// Goals: the console's 99th percentile below 50 ms, the peak memory below 100 MB (build
// Release for real figures). QV_BENCH_SECONDS changes the attack's length (15 s, so that
// the slow connections let in meet their deadline).

#include <cstdio>
#include <cstdlib>

#include "Core.DB.h"
#include "Core.Http.Listener.h"
#include "Core.Settings.h"
#include "Support/HostilePeers.h"
#include "Support/NetworkNamespaces.h"
#include "Support/ServiceProcess.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qvtest::THttpConnection;
using qvtest::TServiceProcess;

const std::string ConsolePassword = "right horse battery";
constexpr int SlowConnections = 300;
constexpr int Floods = 8;
constexpr int Guessers = 8;

struct TAttackCounts {
  std::atomic<int> SlowRefused{0}, SlowCutOff{0};
  std::atomic<int> FloodsRefused{0};
  std::atomic<uint64_t> FloodBytes{0};
  std::atomic<int> GuessesChecked{0}, GuessesThrottled{0};
};

// Keeps up to SlowConnections open, each sending a byte a second; opens again what the
// service refused or cut off. A connection closed before a request's deadline was refused.
void HoldSlowConnections(const std::string& Address, const std::atomic<bool>& Stop, TAttackCounts& Counts) {
  const std::string request = qvtest::LoginRequest(ConsolePassword);
  std::vector<std::unique_ptr<THttpConnection>> slow(SlowConnections);
  std::vector<std::chrono::steady_clock::time_point> opened(SlowConnections);
  for (size_t tick = 0; !Stop; ++tick) {
    for (size_t i = 0; i < slow.size() && !Stop; ++i) {
      if (!slow[i]) {
        try {
          slow[i] = std::make_unique<THttpConnection>(Address, TServiceProcess::Port);
          opened[i] = std::chrono::steady_clock::now();
        } catch (const std::runtime_error&) {
          continue;
        }
      }
      if (!slow[i]->Send(request.substr(tick % request.size(), 1)) || slow[i]->WaitClosed(0ms)) {
        const bool refused = std::chrono::steady_clock::now() - opened[i] < THttpListener::TLimits{}.RequestDeadline;
        ++(refused ? Counts.SlowRefused : Counts.SlowCutOff);
        slow[i].reset();
      }
    }
    for (int wait = 0; wait < 10 && !Stop; ++wait) std::this_thread::sleep_for(100ms);
  }
}

double Percentile(const std::vector<std::chrono::microseconds>& Sorted, double Share) {
  if (Sorted.empty()) return 0;
  const size_t index = std::min(Sorted.size() - 1, static_cast<size_t>(Share * static_cast<double>(Sorted.size())));
  return static_cast<double>(Sorted[index].count()) / 1000.0;
}

int Fail(const std::string& Why) {
  std::fprintf(stderr, "HostilePeerBench FAILED: %s\n", Why.c_str());
  return 1;
}

} // namespace

int main() {
  if (const std::string reason = qvtest::NamespacesUnavailable(); !reason.empty()) {
    std::printf("HostilePeerBench cannot run: %s\n", reason.c_str());
    return 0;
  }
  const char* secondsText = std::getenv("QV_BENCH_SECONDS");
  const std::chrono::seconds duration(secondsText && std::atoi(secondsText) > 0 ? std::atoi(secondsText) : 15);

  qvtest::TempFolder folder;
  qvtest::TNamespacePair namespaces;
  {
    TDatabase database(folder.Path() / "Quorvane.DB");
    TSettings settings(database);
    settings.LoadCommonParams();
    settings.SetPassword(ConsolePassword);
    settings.SaveCommonParams();
  }
  TServiceProcess service(QV_CORE_PROGRAM, namespaces.NameA(), folder.Path());
  if (!service.WaitUntilListening(namespaces.AddressA(), 20s)) return Fail("the service did not start\n" + service.Output());
  const std::string address = namespaces.AddressA();
  // Each kind of attacker has an address of its own in the second namespace, so that
  // each meets the limits meant for it rather than the share another one took.
  const std::string network = namespaces.AddressB().substr(0, namespaces.AddressB().rfind('.') + 1);
  const std::string floodAddress = network + "3", guessAddress = network + "4";
  for (const std::string& extra : {floodAddress, guessAddress})
    if (!qvtest::TNamespacePair::Exec(namespaces.NameB(), {"ip", "addr", "add", extra + "/24", "dev", "qvb"}))
      return Fail("cannot add the address " + extra);

  // The console's first login costs the one key derivation it ever needs.
  {
    qvtest::TConsole warmUp(namespaces.NameA(), "127.0.0.1", TServiceProcess::Port, ConsolePassword, 10ms);
    std::this_thread::sleep_for(2s);
    warmUp.Stop();
    if (warmUp.Answered() == 0) return Fail("the console is not answered even without attack");
  }

  TAttackCounts counts;
  const double processorBefore = service.ProcessorSeconds();
  qvtest::TConsole console(namespaces.NameA(), "127.0.0.1", TServiceProcess::Port, ConsolePassword, 10ms);
  std::thread slow([&] {
    qvtest::RunAttack(namespaces.NameB(), 1, duration, [&](const std::atomic<bool>& Stop) { HoldSlowConnections(address, Stop, counts); });
  });
  std::thread floods([&] {
    qvtest::RunAttack(namespaces.NameB(), Floods, duration, [&](const std::atomic<bool>& Stop) {
      while (!Stop)
        if (qvtest::IsStatus(qvtest::FloodOnce(address, TServiceProcess::Port, qvtest::ChunkedHead, qvtest::Chunk, Stop,
                                               counts.FloodBytes, floodAddress),
                             413))
          ++counts.FloodsRefused;
    });
  });
  std::thread guessers([&] {
    qvtest::RunAttack(namespaces.NameB(), Guessers, duration, [&](const std::atomic<bool>& Stop) {
      qvtest::GuessPasswords(address, TServiceProcess::Port, Stop, counts.GuessesChecked, counts.GuessesThrottled, 0ms,
                             guessAddress);
    });
  });
  slow.join();
  floods.join();
  guessers.join();
  console.Stop();
  const double processor = service.ProcessorSeconds() - processorBefore;
  const size_t peak = service.PeakMemory();
  const bool stopped = service.Terminate(5s);

  const auto times = console.Times();
  const double p50 = Percentile(times, 0.5), p99 = Percentile(times, 0.99);
  std::printf("attack: %lld s; %d slow connections (refused %d, cut off at the deadline %d), %d chunked floods "
              "(refused with 413: %d, %.1f MiB sent), %d password guessers (checked %d, refused unchecked %d)\n",
              static_cast<long long>(duration.count()), SlowConnections, counts.SlowRefused.load(), counts.SlowCutOff.load(),
              Floods, counts.FloodsRefused.load(), static_cast<double>(counts.FloodBytes.load()) / 1048576.0, Guessers,
              counts.GuessesChecked.load(), counts.GuessesThrottled.load());
  std::printf("console: %d requests answered, %d failed; per request median %.2f ms, 99th percentile %.2f ms "
              "(goal < 50), slowest %.2f ms\n",
              console.Answered(), console.Failed(), p50, p99, times.empty() ? 0.0 : static_cast<double>(times.back().count()) / 1000.0);
  std::printf("service: peak memory %.1f MB (goal < 100), processor %.2f s over the attack, SIGTERM %s\n",
              static_cast<double>(peak) / 1e6, processor, stopped ? "stopped it" : "did NOT stop it");

  if (console.Answered() == 0) return Fail("the console got no answer");
  if (counts.SlowRefused == 0 && counts.SlowCutOff == 0) return Fail("no slow connection was refused or cut off");
  if (counts.FloodsRefused == 0) return Fail("no flood was refused: the floods did not reach the service");
  if (counts.GuessesChecked + counts.GuessesThrottled == 0) return Fail("no guess was answered");
  if (!stopped) return Fail("SIGTERM did not stop the service");
  return 0;
}
