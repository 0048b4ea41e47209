// The service program under attack, in two parts; QVCore runs in a network namespace of
// its own each time. Needs root; prints why it cannot run otherwise.
//
// Mixed attack: a console's requests while another address attacks: 300 slow connections
// (a byte a second, re-opened when refused or cut off), 8 floods of chunked bodies without
// login and 8 password guessers, all at once, from a second namespace; the console on the
// service's own computer. Prints the console's time per request (median, 99th percentile,
// slowest), the service's peak memory and processor time, and what the attackers got
// (each kind from an address of its own); fails when the console or an attacker got
// nothing, as then the figures measure no attack. Goals: the console's 99th percentile
// below 50 ms, the peak memory below 100 MB (build Release for real figures).
// QV_BENCH_SECONDS changes the attack's length (15 s, so that the slow connections let in
// meet their deadline).
//
// Guessing from many addresses: 200 addresses (127.0.0.2 ... 127.0.0.201 on the service's
// loopback) guess passwords on kept-alive connections for QV_GUESS_SECONDS (25 s), while
// a right login on a fresh connection is tried every 250 ms from 127.0.0.1 and from an
// address nobody else uses (127.0.0.250), as a console that has just started would.
// Prints those logins' times during the attack and how long after it they are normal
// again (answered, within max(100 ms, 3 x the slowest before the attack), three times in
// a row). Goals: under 1 s during, normal within 2 s after. Fails when the guesses got no
// answer or the logins were not tried.
//
// Held slots: 800 connections from 200 addresses (127.0.0.2 ... 127.0.0.201, four each;
// half idle, half sending a request's first bytes a byte a second) are kept open, each
// opened again at once when the service closes it, for QV_SLOTS_SECONDS (15 s), while a
// right login on a fresh connection is tried every 250 ms from 127.0.0.1. Prints those
// logins' times and how often the holders had to open again. Goal: every login let in,
// under 1 s. Fails when the service did not hold as many connections as it has slots
// (the slots were never full) or the logins were not tried.
//
// First login after a start: the service starts with a password that no console has used
// yet, and 200 addresses guess from the moment it listens; a second later a console logs
// in from 127.0.0.1 with the right password, coming back after each 429 when told to.
// Prints how long that login took to be let in, and how many times it was turned away.
// Goal: within a derivation's time or two (well under 1 s). Fails when the guesses got no
// answer.
//
// QV_HOSTILE_PARTS picks parts by their letters ("mgsf" for all four); QV_BENCH_CORE
// names another QVCore program to measure (an earlier build, for figures before a change).

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Common.Format.h"
#include "Core.DB.h"
#include "Core.Http.Listener.h"
#include "Core.Settings.h"
#include "Support/BenchRounds.h"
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
    for (int wait = 0; wait < 10 && !Stop; ++wait)
      std::this_thread::sleep_for(100ms);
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

// The console's first login on the service in Namespace, which costs its key derivation;
// whether it was let in.
bool FirstConsoleLogin(const std::string& Namespace) {
  qvtest::TNamespaceScope inside(Namespace);
  THttpConnection console("127.0.0.1", TServiceProcess::Port);
  console.Send(qvtest::LoginRequest(ConsolePassword));
  return qvtest::IsStatus(console.ReadReply(60s), 200);
}

// The service program measured.
std::string CoreProgram() {
  const char* program = std::getenv("QV_BENCH_CORE");
  return program != nullptr && *program != '\0' ? program : QV_CORE_PROGRAM;
}

// A service database in Folder whose password is ConsolePassword, hashed as the service
// hashes it.
void SetConsolePassword(const qvtest::TempFolder& Folder) {
  TDatabase database(Folder.Path() / "Quorvane.DB");
  TSettings settings(database);
  settings.LoadCommonParams();
  settings.SetPassword(ConsolePassword);
  settings.SaveCommonParams();
}

int MixedAttack() {
  const std::chrono::seconds duration(qvtest::BenchSetting("QV_BENCH_SECONDS", 15));

  qvtest::TempFolder folder;
  qvtest::TNamespacePair namespaces;
  SetConsolePassword(folder);
  TServiceProcess service(CoreProgram(), namespaces.NameA(), folder.Path());
  if (!service.WaitUntilListening(namespaces.AddressA(), 20s))
    return Fail("the service did not start\n" + service.Output());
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
    qvtest::RunAttack(namespaces.NameB(), 1, duration,
                      [&](const std::atomic<bool>& Stop) { HoldSlowConnections(address, Stop, counts); });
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
              static_cast<long long>(duration.count()), SlowConnections, counts.SlowRefused.load(),
              counts.SlowCutOff.load(), Floods, counts.FloodsRefused.load(),
              static_cast<double>(counts.FloodBytes.load()) / 1048576.0, Guessers, counts.GuessesChecked.load(),
              counts.GuessesThrottled.load());
  std::printf("console: %d requests answered, %d failed; per request median %.2f ms, 99th percentile %.2f ms "
              "(goal < 50), slowest %.2f ms\n",
              console.Answered(), console.Failed(), p50, p99,
              times.empty() ? 0.0 : static_cast<double>(times.back().count()) / 1000.0);
  std::printf("service: peak memory %.1f MB (goal < 100), processor %.2f s over the attack, SIGTERM %s\n",
              static_cast<double>(peak) / 1e6, processor, stopped ? "stopped it" : "did NOT stop it");

  if (console.Answered() == 0) return Fail("the console got no answer");
  if (counts.SlowRefused == 0 && counts.SlowCutOff == 0) return Fail("no slow connection was refused or cut off");
  if (counts.FloodsRefused == 0) return Fail("no flood was refused: the floods did not reach the service");
  if (counts.GuessesChecked + counts.GuessesThrottled == 0) return Fail("no guess was answered");
  if (!stopped) return Fail("SIGTERM did not stop the service");
  return 0;
}

using TLogins = std::vector<qvtest::TLoginProbe::TLogin>;
using TClock = qvtest::TLoginProbe::TClock;

double Milliseconds(std::chrono::microseconds Time) { return static_cast<double>(Time.count()) / 1000.0; }

// The logins sent within [From, To).
TLogins SentBetween(const TLogins& Logins, TClock::time_point From, TClock::time_point To) {
  TLogins within;
  std::copy_if(Logins.begin(), Logins.end(), std::back_inserter(within),
               [&](const auto& Login) { return Login.Sent >= From && Login.Sent < To; });
  return within;
}

// How long after End the logins were normal again: the first of Streak normal ones in a
// row; nothing when that never came.
std::optional<std::chrono::milliseconds> NormalAgainAfter(const TLogins& Logins, TClock::time_point End,
                                                          std::chrono::microseconds Normal, size_t Streak) {
  const TLogins after = SentBetween(Logins, End, TClock::time_point::max());
  size_t run = 0;
  for (size_t index = 0; index < after.size(); ++index) {
    run = after[index].LetIn && after[index].Took <= Normal ? run + 1 : 0;
    if (run == Streak)
      return std::chrono::duration_cast<std::chrono::milliseconds>(after[index + 1 - Streak].Sent - End);
  }
  return std::nullopt;
}

void PrintDuring(const char* Name, const TLogins& During) {
  std::vector<std::chrono::microseconds> letIn, refused;
  for (const auto& login : During)
    (login.LetIn ? letIn : refused).push_back(login.Took);
  std::sort(letIn.begin(), letIn.end());
  std::sort(refused.begin(), refused.end());
  auto median = [](const auto& Sorted) { return Sorted.empty() ? 0.0 : Milliseconds(Sorted[Sorted.size() / 2]); };
  auto slowest = [](const auto& Sorted) { return Sorted.empty() ? 0.0 : Milliseconds(Sorted.back()); };
  std::printf("right login from %s during the attack: %zu of %zu let in, in median %.1f ms, slowest %.1f ms "
              "(goal: all, < 1000)",
              Name, letIn.size(), During.size(), median(letIn), slowest(letIn));
  if (!refused.empty())
    std::printf("; the others failed after median %.1f ms, slowest %.1f ms", median(refused), slowest(refused));
  std::printf("\n");
}

int GuessingFromManyAddresses() {
  constexpr int Addresses = 200;
  constexpr int FirstAddress = 2;
  const std::string unusedAddress = "127.0.0.250";
  constexpr auto ProbeInterval = 250ms;
  constexpr auto ProbeTimeout = 10s;
  constexpr size_t NormalStreak = 3;
  // Long enough to see the service of an earlier version come back (minutes).
  constexpr auto LongestRecovery = 300s;
  const std::chrono::seconds duration(qvtest::BenchSetting("QV_GUESS_SECONDS", 25));

  qvtest::TempFolder folder;
  qvtest::TNamespace network;
  SetConsolePassword(folder);
  TServiceProcess service(CoreProgram(), network.Name(), folder.Path());
  if (!service.WaitUntilListening("127.0.0.1", 20s)) return Fail("the service did not start\n" + service.Output());

  // Before the attack: the console's first login costs its key derivation; then what a
  // right login takes on a quiet service.
  if (!FirstConsoleLogin(network.Name())) return Fail("the first right login is not let in\n" + service.Output());
  std::chrono::microseconds quietSlowest{0};
  {
    qvtest::TLoginProbe loopback(network.Name(), "127.0.0.1", TServiceProcess::Port, ConsolePassword, 100ms,
                                 ProbeTimeout);
    qvtest::TLoginProbe unused(network.Name(), unusedAddress, TServiceProcess::Port, ConsolePassword, 100ms,
                               ProbeTimeout);
    std::this_thread::sleep_for(2s);
    loopback.Stop();
    unused.Stop();
    for (const auto* probe : {&loopback, &unused}) {
      const TLogins logins = probe->Logins();
      if (logins.empty() || !std::all_of(logins.begin(), logins.end(), [](const auto& L) { return L.LetIn; }))
        return Fail("right logins are not let in even without attack\n" + service.Output());
      for (const auto& login : logins)
        quietSlowest = std::max(quietSlowest, login.Took);
    }
  }
  const std::chrono::microseconds normal = std::max<std::chrono::microseconds>(100ms, 3 * quietSlowest);

  std::atomic<int> checked{0}, throttled{0};
  const double processorBefore = service.ProcessorSeconds();
  qvtest::TLoginProbe loopback(network.Name(), "127.0.0.1", TServiceProcess::Port, ConsolePassword, ProbeInterval,
                               ProbeTimeout);
  qvtest::TLoginProbe unused(network.Name(), unusedAddress, TServiceProcess::Port, ConsolePassword, ProbeInterval,
                             ProbeTimeout);
  const auto attackStart = TClock::now();
  qvtest::RunAttack(network.Name(), 1, duration, [&](const std::atomic<bool>& Stop) {
    qvtest::GuessFromManyAddresses(network.Name(), TServiceProcess::Port, FirstAddress, Addresses, Stop, checked,
                                   throttled, 5ms);
  });
  const auto attackEnd = TClock::now();
  const double processorDuring = service.ProcessorSeconds() - processorBefore;
  const std::string closeWait = qvtest::RunCapturing(
      {"ip", "netns", "exec", network.Name(), "ss", "-Htn", "state", "close-wait", "sport", "=", ":8702"});
  const auto waitingToClose = std::count(closeWait.begin(), closeWait.end(), '\n');

  // After it, until both are normal again (or the longest wait has passed).
  std::optional<std::chrono::milliseconds> loopbackAgain, unusedAgain;
  while (TClock::now() < attackEnd + LongestRecovery) {
    loopbackAgain = NormalAgainAfter(loopback.Logins(), attackEnd, normal, NormalStreak);
    unusedAgain = NormalAgainAfter(unused.Logins(), attackEnd, normal, NormalStreak);
    if (loopbackAgain && unusedAgain) break;
    std::this_thread::sleep_for(100ms);
  }
  loopback.Stop();
  unused.Stop();
  const double processorAfter = service.ProcessorSeconds() - processorBefore - processorDuring;
  const bool stopped = service.Terminate(30s);

  std::printf("guessing: %d addresses for %lld s; guesses checked %d, refused unchecked %d; service processor %.1f s "
              "during the attack, %.1f s after it; %ld connections waiting to be closed at its end\n",
              Addresses, static_cast<long long>(duration.count()), checked.load(), throttled.load(), processorDuring,
              processorAfter, static_cast<long>(waitingToClose));
  const TLogins loopbackDuring = SentBetween(loopback.Logins(), attackStart, attackEnd);
  const TLogins unusedDuring = SentBetween(unused.Logins(), attackStart, attackEnd);
  PrintDuring("127.0.0.1", loopbackDuring);
  PrintDuring(unusedAddress.c_str(), unusedDuring);
  auto again = [&](const std::optional<std::chrono::milliseconds>& Time) {
    return Time ? Format("%.2f s", static_cast<double>(Time->count()) / 1000.0)
                : Format("more than %lld s", static_cast<long long>(LongestRecovery.count()));
  };
  std::printf("right logins normal (within %.0f ms, %zu in a row) again after the attack: 127.0.0.1 %s, %s %s "
              "(goal < 2 s)\n",
              Milliseconds(normal), NormalStreak, again(loopbackAgain).c_str(), unusedAddress.c_str(),
              again(unusedAgain).c_str());

  if (checked + throttled == 0) return Fail("no guess was answered: the attack did not reach the service");
  if (loopbackDuring.size() < 4 || unusedDuring.size() < 4)
    return Fail("too few right logins were tried during the attack");
  if (!stopped) return Fail("SIGTERM did not stop the service");
  return 0;
}

// Keeps Count connections from From open in Namespace, odd ones sending a request's first
// bytes a byte a second; opens again at once each one the service closed, counting it.
void HoldConnections(const std::string& From, int Count, const std::atomic<bool>& Stop, std::atomic<int>& Reopened) {
  const std::string request = qvtest::LoginRequest(ConsolePassword);
  std::vector<std::unique_ptr<THttpConnection>> held(static_cast<size_t>(Count));
  auto nextByte = TClock::now();
  for (size_t sent = 0; !Stop;) {
    const bool trickle = TClock::now() >= nextByte;
    for (size_t i = 0; i < held.size(); ++i) {
      try {
        if (held[i] && held[i]->WaitClosed(0ms)) {
          held[i].reset();
          ++Reopened;
        }
        if (!held[i]) held[i] = std::make_unique<THttpConnection>("127.0.0.1", TServiceProcess::Port, From);
        if (trickle && i % 2 == 1) held[i]->Send(request.substr(sent % request.size(), 1));
      } catch (const std::runtime_error&) {
        held[i].reset();
      }
    }
    if (trickle) {
      ++sent;
      nextByte += 1s;
    }
    std::this_thread::sleep_for(10ms);
  }
}

int HeldSlots() {
  constexpr int Addresses = 200, PerAddress = 4, FirstAddress = 2, Holders = 8;
  constexpr auto ProbeInterval = 250ms;
  constexpr auto ProbeTimeout = 10s;
  const std::chrono::seconds duration(qvtest::BenchSetting("QV_SLOTS_SECONDS", 15));

  qvtest::TempFolder folder;
  qvtest::TNamespace network;
  SetConsolePassword(folder);
  TServiceProcess service(CoreProgram(), network.Name(), folder.Path());
  if (!service.WaitUntilListening("127.0.0.1", 20s)) return Fail("the service did not start\n" + service.Output());
  // The console's one key derivation lies behind it: what is measured is the slots.
  if (!FirstConsoleLogin(network.Name())) return Fail("the first right login is not let in");

  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::vector<std::thread> holders;
  for (int holder = 0; holder < Holders; ++holder)
    holders.emplace_back([&, holder] {
      qvtest::TNamespaceScope inside(network.Name());
      std::vector<std::thread> addresses;
      for (int address = holder; address < Addresses; address += Holders)
        addresses.emplace_back([&, address] {
          HoldConnections("127.0.0." + std::to_string(FirstAddress + address), PerAddress, stop, reopened);
        });
      for (auto& thread : addresses)
        thread.join();
    });
  // The slots fill before the logins start.
  std::this_thread::sleep_for(2s);
  std::string established = qvtest::RunCapturing(
      {"ip", "netns", "exec", network.Name(), "ss", "-Htn", "state", "established", "sport", "=", ":8702"});
  const long open = static_cast<long>(std::count(established.begin(), established.end(), '\n'));
  qvtest::TLoginProbe probe(network.Name(), "127.0.0.1", TServiceProcess::Port, ConsolePassword, ProbeInterval,
                            ProbeTimeout);
  std::this_thread::sleep_for(duration);
  probe.Stop();
  stop = true;
  for (auto& holder : holders)
    holder.join();
  // The kernel's events of every connection opened lie before the service's stop.
  const auto stopStart = TClock::now();
  const bool stopped = service.Terminate(180s);
  const std::chrono::duration<double> stopTook = TClock::now() - stopStart;

  const TLogins logins = probe.Logins();
  std::printf("held slots: %d connections from %d addresses for %lld s; %ld open at the service once they filled, "
              "opened again %d times after the service closed them; SIGTERM stopped it after %.1f s\n",
              Addresses * PerAddress, Addresses, static_cast<long long>(duration.count()), open, reopened.load(),
              stopTook.count());
  PrintDuring("127.0.0.1", logins);
  if (open < static_cast<long>(THttpListener::TLimits{}.MaxConnections))
    return Fail("the holders never filled the service's connection slots");
  if (logins.size() < 4) return Fail("too few right logins were tried while the slots were held");
  if (!stopped) return Fail("SIGTERM did not stop the service");
  return 0;
}

int FirstLoginAfterStart() {
  constexpr int Addresses = 200, FirstAddress = 2;
  constexpr auto LoginAfter = 1s;
  constexpr auto GiveUp = 60s;

  qvtest::TempFolder folder;
  qvtest::TNamespace network;
  SetConsolePassword(folder);
  TServiceProcess service(CoreProgram(), network.Name(), folder.Path());
  if (!service.WaitUntilListening("127.0.0.1", 20s)) return Fail("the service did not start\n" + service.Output());

  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, throttled{0};
  std::thread guessing([&] {
    qvtest::GuessFromManyAddresses(network.Name(), TServiceProcess::Port, FirstAddress, Addresses, stop, checked,
                                   throttled, 5ms);
  });
  std::this_thread::sleep_for(LoginAfter);
  // A console that has just started: it comes back when a 429 tells it to.
  int attempts = 0, turnedAway = 0;
  bool letIn = false;
  const auto start = TClock::now();
  {
    qvtest::TNamespaceScope inside(network.Name());
    while (!letIn && TClock::now() < start + GiveUp) {
      ++attempts;
      std::optional<std::string> reply;
      try {
        THttpConnection console("127.0.0.1", TServiceProcess::Port);
        if (console.Send(qvtest::LoginRequest(ConsolePassword))) reply = console.ReadReply(30s);
      } catch (const std::runtime_error&) {
      }
      letIn = qvtest::IsStatus(reply, 200);
      if (letIn) break;
      ++turnedAway;
      const size_t field = reply ? reply->find("Retry-After: ") : std::string::npos;
      std::this_thread::sleep_for(
          field == std::string::npos ? 100ms : std::chrono::seconds(std::stoi(reply->substr(field + 13))));
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - start);
  stop = true;
  guessing.join();
  const bool stopped = service.Terminate(30s);

  std::printf("first login after a start: %d addresses guessing from the start (checked %d, refused unchecked %d); "
              "the right login %s after %.1f ms, %d attempt(s), turned away %d time(s) (goal: let in, < 1000 ms)\n",
              Addresses, checked.load(), throttled.load(), letIn ? "let in" : "NOT let in", Milliseconds(took),
              attempts, turnedAway);
  if (checked + throttled == 0) return Fail("no guess was answered: the attack did not reach the service");
  if (!stopped) return Fail("SIGTERM did not stop the service");
  return 0;
}

} // namespace

int main() {
  if (const std::string reason = qvtest::NamespacesUnavailable(); !reason.empty()) {
    std::printf("HostilePeerBench cannot run: %s\n", reason.c_str());
    return 0;
  }
  const char* chosen = std::getenv("QV_HOSTILE_PARTS");
  const std::string parts = chosen != nullptr && *chosen != '\0' ? chosen : "mgsf";
  int result = 0;
  const struct {
    char Letter;
    int (*Run)();
  } all[] = {{'m', MixedAttack}, {'g', GuessingFromManyAddresses}, {'s', HeldSlots}, {'f', FirstLoginAfterStart}};
  for (const auto& part : all)
    if (parts.find(part.Letter) != std::string::npos)
      if (const int status = part.Run(); status != 0 && result == 0) result = status;
  return result;
}
