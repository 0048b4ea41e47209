// The shaping tick holds the process-table lock every millisecond, so every
// packet thread waits for it. This times one tick on a table of 1,000 processes
// with 10,000 connections: the refill tick (999 of every 1,000) and the rotation
// tick (once a second, refill included). A tick also sets the reinjection event
// after it releases the lock; BM_WakeReinjection gives that share.
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "Common.Types.h"
#include "Core.ProcessTable.h"
#include "Support/FakeHighPerfTimer.h"

namespace {

constexpr uint32_t ProcessCount = 1000;
constexpr int ConnectionsPerProcess = 10;

// A table whose timer has the given period: 0 never reaches a second (refill
// only), 1000 reaches it on every tick (refill and rotation).
struct TTickFixture : TFakeTimedTable {
  explicit TTickFixture(uint32_t Period) : TFakeTimedTable(Period) {
    TLockGuard guard(*Table);
    Table->ShapingParams().SetCtrlType(ctLimited);
    Table->ShapingParams().SetRecvLimit(1000);
    for (uint32_t pid = 1; pid <= ProcessCount; ++pid) {
      auto process = std::make_unique<TProcessItem>();
      if (pid % 10 == 0) { // every tenth process has a limit of its own
        process->ShapingParams().SetCtrlType(ctLimited);
        process->ShapingParams().SetRecvLimit(100);
        process->ShapingParams().SetSendLimit(50);
      }
      for (int c = 0; c < ConnectionsPerProcess; ++c)
        process->Connections().Add(uint64_t{pid} * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(c),
                                   std::make_unique<TConnectionItem>());
      process->AddRecv(pid);
      Table->Add(pid * 4, std::move(process));
    }
  }
};

void ReportTable(benchmark::State& State) {
  State.counters["processes"] = ProcessCount;
  State.counters["connections"] = ProcessCount * ConnectionsPerProcess;
}

} // namespace

static void BM_RefillTick(benchmark::State& State) {
  TTickFixture fixture(0);
  for (auto _ : State)
    fixture.Timer->Fire();
  ReportTable(State);
}
BENCHMARK(BM_RefillTick)->Unit(benchmark::kMicrosecond);

static void BM_RotationTick(benchmark::State& State) {
  TTickFixture fixture(1000);
  for (auto _ : State)
    fixture.Timer->Fire();
  ReportTable(State);
}
BENCHMARK(BM_RotationTick)->Unit(benchmark::kMicrosecond);

static void BM_WakeReinjection(benchmark::State& State) {
  auto event = OpenNamedEvent(std::string(NewTokensAddedEventName));
  for (auto _ : State)
    event->Set();
}
BENCHMARK(BM_WakeReinjection);

BENCHMARK_MAIN();
