// Throughput of real traffic through the packet-diversion library, on one veth
// pair between two network namespaces: TCP with no rules, through a minimal
// passthrough (receive a batch, send it back), in sniff mode (copies, on the sending
// and on the receiving side), and the round trip the passthrough adds. One TCP run
// is noisy, so the configurations
// take turns over several rounds (each round in another order, so that drift of
// the machine hits all alike) and each figure is the median, with the ratio to
// the run without rules of the same round. Needs root; prints why it skips otherwise.
//
// Besides Gbit/s and ratio (median, min, max): recv_cpu, the share of a core the
// receiving thread used (it spins briefly before sleeping); per_batch, packets per
// received batch; seen_min, bytes handed out by the library over bytes the server
// read (below 1: packets or copies were lost, and the figures flatter); for the UDP
// round trip, lost: exchanges left unanswered (over all rounds) out of exchanges.
//
// A run that did not measure what it claims fails the program (exit status 1) with a
// line "FAILED: ..." after the figures: the library handed out fewer bytes than the
// server read (0: nothing was diverted, and the ratio would read near 1), or saw fewer
// than the two packets of every answered UDP exchange, or no exchange was answered.
//
// QV_BENCH_ROUNDS and QV_BENCH_SECONDS change the rounds (5) and the length of
// one TCP run (2 s).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QVDriver.h"
#include "Support/BenchRounds.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"

namespace {

constexpr const char* ServiceFilter =
    "!impostor && !loopback && (tcp || udp) && (remoteAddr < 127.0.0.0 || remoteAddr > 127.255.255.255)";
constexpr int RoundTrips = 2000;

const int Rounds = qvtest::BenchRounds();
const std::chrono::milliseconds Duration = qvtest::BenchRunLength();

std::unique_ptr<qvtest::TNamespacePair> Pair;

// CPU seconds a thread has used so far, read from outside it (costs the thread nothing).
double ThreadSeconds(std::thread& Thread) {
  clockid_t clock;
  timespec used{};
  if (pthread_getcpuclockid(Thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Receives batches on one handle and sends them back on another until stopped.
class TPassthrough {
public:
  // Namespace: where the handles are opened (the sending side A, or the receiving side B).
  TPassthrough(bool Sniff, const std::string& Namespace) : FSniff(Sniff) {
    qvtest::TNamespaceScope inside(Namespace);
    uint64_t flags =
        WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_NO_INSTALL | (Sniff ? uint64_t{WINDIVERT_FLAG_SNIFF} : uint64_t{0});
    FReceiver = WinDivertOpen(ServiceFilter, WINDIVERT_LAYER_NETWORK, 0, flags);
    if (!Sniff)
      FSender = WinDivertOpen(ServiceFilter, WINDIVERT_LAYER_NETWORK, -1,
                              WINDIVERT_FLAG_SEND_ONLY | WINDIVERT_FLAG_NO_INSTALL);
    if (FReceiver == WINDIVERT_INVALID_HANDLE || FSender == WINDIVERT_INVALID_HANDLE) {
      std::fprintf(stderr, "open failed: error %u\n", QVDriverGetLastError());
      return;
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TPassthrough() {
    FStop = true;
    if (FReceiver != WINDIVERT_INVALID_HANDLE) WinDivertShutdown(FReceiver, WINDIVERT_SHUTDOWN_RECV);
    if (FThread.joinable()) FThread.join();
    if (FReceiver != WINDIVERT_INVALID_HANDLE) WinDivertClose(FReceiver);
    if (FSender != WINDIVERT_INVALID_HANDLE && FSender) WinDivertClose(FSender);
  }
  bool Ready() const { return FThread.joinable(); }
  // CPU seconds the receiving thread has used so far.
  double CpuSeconds() { return ThreadSeconds(FThread); }
  uint64_t Batches() const { return FBatches.load(); }
  uint64_t Packets() const { return FPackets.load(); }
  uint64_t Bytes() const { return FBytes.load(); }

private:
  void Run() {
    pthread_setname_np(pthread_self(), FSniff ? "qv-sniff" : "qv-passthrough");
    std::vector<uint8_t> packets(381000);
    std::vector<WINDIVERT_ADDRESS> addresses(254);
    for (;;) {
      uint32_t received = 0;
      uint32_t addrLen = static_cast<uint32_t>(addresses.size() * sizeof(WINDIVERT_ADDRESS));
      if (!WinDivertRecvEx(FReceiver, packets.data(), static_cast<uint32_t>(packets.size()), &received, 0,
                           addresses.data(), &addrLen, nullptr)) {
        // The benchmark's program also carries the simulator's copy of the error
        // store, so the stop is told by a flag rather than by the error code.
        if (FStop) return;
        continue;
      }
      FBatches.fetch_add(1, std::memory_order_relaxed);
      FPackets.fetch_add(addrLen / sizeof(WINDIVERT_ADDRESS), std::memory_order_relaxed);
      FBytes.fetch_add(received, std::memory_order_relaxed);
      if (FSniff) continue;
      uint32_t sent = 0;
      WinDivertSendEx(FSender, packets.data(), received, &sent, 0, addresses.data(), addrLen, nullptr);
    }
  }

  bool FSniff;
  std::atomic<bool> FStop = false;
  std::atomic<uint64_t> FBatches = 0;
  std::atomic<uint64_t> FPackets = 0;
  std::atomic<uint64_t> FBytes = 0;
  WINDIVERT_HANDLE FReceiver = WINDIVERT_INVALID_HANDLE;
  WINDIVERT_HANDLE FSender = nullptr;
  std::thread FThread;
};

// Sniff copies the sending side's packets (the stream outbound), SniffInbound the
// receiving side's (the stream inbound, as a download).
enum TConfig { cfNoRules, cfPassthrough, cfSniff, cfSniffInbound, ConfigCount };
constexpr const char* ConfigNames[ConfigCount] = {"NoRules", "Passthrough", "Sniff", "SniffInbound"};

// The runs that did not measure what they claim, one line each.
std::vector<std::string> Faults;

void AddFault(const char* Kind, TConfig Config, int Round, const std::string& What) {
  Faults.push_back(std::string(Kind) + ConfigNames[Config] + ", round " + std::to_string(Round + 1) + ": " + What);
}

// What the runs of one configuration gave, a value per round.
struct TRuns {
  std::vector<double> Rates;      // bytes per second
  std::vector<double> Ratios;     // to the run without rules of the same round
  std::vector<double> CpuShares;  // the receiving thread's CPU time over the run's length
  std::vector<double> RoundTrips; // microseconds
  int Exchanges = 0;              // UDP exchanges tried, over all rounds
  int Lost = 0;                   // of those, left unanswered
  std::vector<double> BatchSizes; // packets per received batch
  std::vector<double> Seen;       // bytes received from the library over bytes the server read
};

struct TResults {
  bool Complete = false;
  std::array<TRuns, ConfigCount> Runs;
};

// One run of a configuration: TCP throughput, or the UDP round trip.
void RunOnce(TConfig Config, bool RoundTrip, int Round, TRuns& Runs) {
  std::unique_ptr<TPassthrough> passthrough;
  if (Config != cfNoRules) {
    const bool sniff = Config == cfSniff || Config == cfSniffInbound;
    passthrough = std::make_unique<TPassthrough>(sniff, Config == cfSniffInbound ? Pair->NameB() : Pair->NameA());
    if (!passthrough->Ready()) return;
  }
  if (RoundTrip) {
    uint64_t packetsBefore = passthrough ? passthrough->Packets() : 0;
    const qvtest::TRoundTrips trips = qvtest::MeasureUdpRoundTrip(*Pair, RoundTrips);
    Runs.RoundTrips.push_back(trips.MeanMicroseconds);
    Runs.Exchanges += RoundTrips;
    Runs.Lost += trips.Lost;
    if (trips.Answered == 0) AddFault("UdpRoundTrip", Config, Round, "no exchange was answered");
    // An answered exchange passed the library twice: the request out, the answer in.
    uint64_t seen = passthrough ? passthrough->Packets() - packetsBefore : 0;
    if (passthrough && seen < 2 * static_cast<uint64_t>(trips.Answered))
      AddFault("UdpRoundTrip", Config, Round,
               "the library saw " + std::to_string(seen) + " packets of " + std::to_string(trips.Answered) +
                   " answered exchanges (2 each)" + (seen == 0 ? ": nothing was diverted" : ""));
    return;
  }
  double cpuBefore = passthrough ? passthrough->CpuSeconds() : 0;
  uint64_t batchesBefore = passthrough ? passthrough->Batches() : 0;
  uint64_t packetsBefore = passthrough ? passthrough->Packets() : 0;
  uint64_t bytesBefore = passthrough ? passthrough->Bytes() : 0;
  uint64_t serverBytes = 0;
  auto start = std::chrono::steady_clock::now();
  Runs.Rates.push_back(qvtest::MeasureTcpThroughput(*Pair, Duration, 5201, &serverBytes));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (passthrough) {
    // Every packet must reach the caller (copies come a flush time late): fewer bytes than
    // the server read means lost packets, which would make the figures look better than they are.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double seen = serverBytes ? static_cast<double>(passthrough->Bytes() - bytesBefore) / serverBytes : 0;
    Runs.Seen.push_back(seen);
    if (serverBytes > 0 && seen < 1) {
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.3f", seen);
      AddFault("Tcp", Config, Round,
               std::string("the library handed out ") + ratio + " of the bytes the server read" +
                   (seen == 0 ? ": nothing was diverted" : ": packets or copies were lost"));
    }
  }
  if (serverBytes == 0) AddFault("Tcp", Config, Round, "the server read nothing");
  Runs.CpuShares.push_back(passthrough ? (passthrough->CpuSeconds() - cpuBefore) / seconds : 0);
  uint64_t batches = passthrough ? passthrough->Batches() - batchesBefore : 0;
  Runs.BatchSizes.push_back(batches ? static_cast<double>(passthrough->Packets() - packetsBefore) / batches : 0);
}

// Every configuration in turn, round after round; each round starts one further on.
const TResults& Results() {
  static TResults results = [] {
    TResults measured;
    for (int round = 0; round < Rounds; ++round) {
      for (int step = 0; step < ConfigCount; ++step) {
        auto config = static_cast<TConfig>((round + step) % ConfigCount);
        RunOnce(config, false, round, measured.Runs[config]);
        if (config == cfNoRules || config == cfPassthrough) RunOnce(config, true, round, measured.Runs[config]);
      }
      for (TRuns& runs : measured.Runs)
        if (runs.Rates.size() != static_cast<size_t>(round + 1)) {
          Faults.push_back("a run failed: cannot open the library's handles or connect");
          return measured;
        }
      double base = measured.Runs[cfNoRules].Rates.back();
      for (TRuns& runs : measured.Runs)
        runs.Ratios.push_back(base > 0 ? runs.Rates.back() / base : 0);
    }
    measured.Complete = true;
    return measured;
  }();
  return results;
}

using qvtest::Median;

double Min(const std::vector<double>& Values) {
  return Values.empty() ? 0 : *std::min_element(Values.begin(), Values.end());
}

double Max(const std::vector<double>& Values) {
  return Values.empty() ? 0 : *std::max_element(Values.begin(), Values.end());
}

const TResults* Prepared(benchmark::State& State) {
  if (!Pair) {
    State.SkipWithError(qvtest::NamespacesUnavailable().empty() ? "no namespaces"
                                                                : qvtest::NamespacesUnavailable().c_str());
    return nullptr;
  }
  const TResults& results = Results();
  if (!results.Complete) {
    State.SkipWithError("a run failed: cannot open the library's handles or connect");
    return nullptr;
  }
  return &results;
}

void BM_Tcp(benchmark::State& State, TConfig Config) {
  const TResults* results = Prepared(State);
  if (!results) return;
  const TRuns& runs = results->Runs[Config];
  for (auto _ : State)
    State.SetIterationTime(static_cast<double>(runs.Rates.size()) * std::chrono::duration<double>(Duration).count());
  State.counters["Gbit/s"] = Median(runs.Rates) * 8 / 1e9;
  State.counters["Gbit/s_min"] = Min(runs.Rates) * 8 / 1e9;
  State.counters["Gbit/s_max"] = Max(runs.Rates) * 8 / 1e9;
  if (Config == cfNoRules) return;
  State.counters["ratio"] = Median(runs.Ratios);
  State.counters["ratio_min"] = Min(runs.Ratios);
  State.counters["ratio_max"] = Max(runs.Ratios);
  State.counters["recv_cpu"] = Median(runs.CpuShares);
  State.counters["per_batch"] = Median(runs.BatchSizes);
  State.counters["seen_min"] = Min(runs.Seen);
}

void BM_UdpRoundTrip(benchmark::State& State, TConfig Config) {
  const TResults* results = Prepared(State);
  if (!results) return;
  const TRuns& runs = results->Runs[Config];
  for (auto _ : State)
    State.SetIterationTime(Median(runs.RoundTrips) * RoundTrips / 1e6);
  double roundTrip = Median(runs.RoundTrips);
  double base = Median(results->Runs[cfNoRules].RoundTrips);
  State.counters["us"] = roundTrip;
  State.counters["lost"] = runs.Lost;
  State.counters["exchanges"] = runs.Exchanges;
  if (Config == cfNoRules) return;
  State.counters["added_us"] = roundTrip - base;
  State.counters["ratio"] = base > 0 ? roundTrip / base : 0;
}

void Register() {
  auto tcp = [](const char* Name, TConfig Config) {
    benchmark::RegisterBenchmark(Name, BM_Tcp, Config)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  tcp("TcpNoRules", cfNoRules);
  tcp("TcpPassthrough", cfPassthrough);
  tcp("TcpSniff", cfSniff);
  tcp("TcpSniffInbound", cfSniffInbound);
  for (auto [name, config] :
       {std::pair{"UdpRoundTripNoRules", cfNoRules}, std::pair{"UdpRoundTripPassthrough", cfPassthrough}})
    benchmark::RegisterBenchmark(name, BM_UdpRoundTrip, config)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  if (qvtest::NamespacesUnavailable().empty()) {
    try {
      Pair = std::make_unique<qvtest::TNamespacePair>();
    } catch (const std::exception& error) {
      Faults.push_back(error.what());
    }
  } else {
    std::fprintf(stderr, "Skipped: %s\n", qvtest::NamespacesUnavailable().c_str());
  }
  std::fprintf(stderr, "%d rounds of %lld ms per configuration, in turns; medians (ratios per round)\n", Rounds,
               static_cast<long long>(Duration.count()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Pair.reset();
  for (const std::string& fault : Faults)
    std::fprintf(stderr, "FAILED: %s\n", fault.c_str());
  return Faults.empty() ? 0 : 1;
}
