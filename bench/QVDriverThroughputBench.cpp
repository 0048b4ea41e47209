// Throughput of real traffic through the packet-diversion library, on one veth
// pair between two network namespaces: TCP with no rules, through a minimal
// passthrough (receive a batch, send it back), in sniff mode (copies), and the
// round trip the passthrough adds. Each figure is also given as a ratio to the
// run without rules. Needs root; prints why it skips otherwise.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "QVDriver.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"

namespace {

constexpr const char* ServiceFilter =
    "!impostor && !loopback && (tcp || udp) && (remoteAddr < 127.0.0.0 || remoteAddr > 127.255.255.255)";
constexpr auto Duration = std::chrono::milliseconds(1500);
constexpr int RoundTrips = 2000;

std::unique_ptr<qvtest::TNamespacePair> Pair;
double NoRuleRate = 0;
double NoRuleRoundTrip = 0;

// Receives batches on one handle and sends them back on another until stopped.
class TPassthrough {
public:
  TPassthrough(bool Sniff) : FSniff(Sniff) {
    qvtest::TNamespaceScope inA(Pair->NameA());
    uint64_t flags = WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_NO_INSTALL | (Sniff ? uint64_t{WINDIVERT_FLAG_SNIFF} : uint64_t{0});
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

private:
  void Run() {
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
      if (FSniff) continue;
      uint32_t sent = 0;
      WinDivertSendEx(FSender, packets.data(), received, &sent, 0, addresses.data(), addrLen, nullptr);
    }
  }

  bool FSniff;
  std::atomic<bool> FStop = false;
  WINDIVERT_HANDLE FReceiver = WINDIVERT_INVALID_HANDLE;
  WINDIVERT_HANDLE FSender = nullptr;
  std::thread FThread;
};

void Report(benchmark::State& State, double Rate) {
  State.counters["Gbit/s"] = Rate * 8 / 1e9;
  State.counters["ratio"] = NoRuleRate > 0 ? Rate / NoRuleRate : 0;
}

bool Prepared(benchmark::State& State) {
  if (Pair) return true;
  State.SkipWithError(qvtest::NamespacesUnavailable().empty() ? "no namespaces" : qvtest::NamespacesUnavailable().c_str());
  return false;
}

void BM_TcpNoRules(benchmark::State& State) {
  if (!Prepared(State)) return;
  for (auto _ : State) {
    NoRuleRate = qvtest::MeasureTcpThroughput(*Pair, Duration);
    State.SetIterationTime(std::chrono::duration<double>(Duration).count());
  }
  Report(State, NoRuleRate);
}

void BM_TcpPassthrough(benchmark::State& State) {
  if (!Prepared(State)) return;
  TPassthrough passthrough(false);
  if (!passthrough.Ready()) return State.SkipWithError("cannot open the library's handles");
  double rate = 0;
  for (auto _ : State) {
    rate = qvtest::MeasureTcpThroughput(*Pair, Duration);
    State.SetIterationTime(std::chrono::duration<double>(Duration).count());
  }
  Report(State, rate);
}

void BM_TcpSniff(benchmark::State& State) {
  if (!Prepared(State)) return;
  TPassthrough sniffer(true);
  if (!sniffer.Ready()) return State.SkipWithError("cannot open the library's handles");
  double rate = 0;
  for (auto _ : State) {
    rate = qvtest::MeasureTcpThroughput(*Pair, Duration);
    State.SetIterationTime(std::chrono::duration<double>(Duration).count());
  }
  Report(State, rate);
}

void BM_UdpRoundTripNoRules(benchmark::State& State) {
  if (!Prepared(State)) return;
  for (auto _ : State) NoRuleRoundTrip = qvtest::MeasureUdpRoundTrip(*Pair, RoundTrips);
  State.counters["us"] = NoRuleRoundTrip;
}

void BM_UdpRoundTripPassthrough(benchmark::State& State) {
  if (!Prepared(State)) return;
  TPassthrough passthrough(false);
  if (!passthrough.Ready()) return State.SkipWithError("cannot open the library's handles");
  double roundTrip = 0;
  for (auto _ : State) roundTrip = qvtest::MeasureUdpRoundTrip(*Pair, RoundTrips);
  State.counters["us"] = roundTrip;
  State.counters["added_us"] = roundTrip - NoRuleRoundTrip;
  State.counters["ratio"] = NoRuleRoundTrip > 0 ? roundTrip / NoRuleRoundTrip : 0;
}

BENCHMARK(BM_TcpNoRules)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpPassthrough)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpSniff)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpRoundTripNoRules)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpRoundTripPassthrough)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (qvtest::NamespacesUnavailable().empty()) {
    try {
      Pair = std::make_unique<qvtest::TNamespacePair>();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
    }
  } else {
    std::fprintf(stderr, "Skipped: %s\n", qvtest::NamespacesUnavailable().c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Pair.reset();
  return 0;
}
