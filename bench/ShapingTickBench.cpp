// The shaping tick holds the process-table lock every millisecond, so every
// packet thread waits for it. On a table of 1,000 processes with 10,000
// connections this times the refill tick, the tick that closes a second (each
// counter rotates its histories when it is next touched), a read of every
// counter's rate after it, and, for comparison, a tick that rotates every history
// of every counter at once under the lock (as the tick did before). The
// contended runs drive the tick from a thread of its own every millisecond
// while a packet thread counts bytes under the lock and keeps its longest wait.
// A tick also sets the reinjection event after it releases the lock;
// BM_WakeReinjection gives that share.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <time.h>

#include <benchmark/benchmark.h>

#include "Common.Types.h"
#include "Core.ProcessTable.h"
#include "Support/FakeHighPerfTimer.h"

namespace {

using TClock = std::chrono::steady_clock;

// The time this thread has run: a tick timed by it does not count the time the
// thread was preempted on a busy machine.
TClock::duration ThreadTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

constexpr uint32_t ProcessCount = 1000;
constexpr int ConnectionsPerProcess = 10;
constexpr int TicksPerSecond = 1000;

// A table of ProcessCount processes whose timer has a period of 1 ms.
struct TTickFixture : TFakeTimedTable {
  TTickFixture() : TFakeTimedTable(1) {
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

  // The tick as it was before the histories were written in slices: the refill,
  // then on a rotation tick every history of every counter rotated under the lock.
  void EagerTick(bool Rotate) {
    TLockGuard guard(*Table);
    Table->ShapingParams().RaiseShapingTokens(1);
    for (int32_t i = 0; i < Table->Count(); ++i)
      Table->Item(i).ShapingParams().RaiseShapingTokens(1);
    if (!Rotate) return;
    for (int32_t i = 0; i < Table->Count(); ++i) {
      TProcessItem& process = Table->Item(i);
      process.RecvFlow().RotateFlow();
      process.SendFlow().RotateFlow();
      for (int32_t j = 0; j < process.Connections().Count(); ++j) {
        process.Connections().Item(j).RecvFlow().RotateFlow();
        process.Connections().Item(j).SendFlow().RotateFlow();
      }
    }
  }
};

void ReportTable(benchmark::State& State) {
  State.counters["processes"] = ProcessCount;
  State.counters["connections"] = ProcessCount * ConnectionsPerProcess;
}

void Fail(benchmark::State& State, const char* Message) {
  std::fprintf(stderr, "ShapingTickBench: %s\n", Message);
  State.SkipWithError(Message);
  std::exit(EXIT_FAILURE);
}

// The newest small-history sample of the last connection of the last process.
uint64_t NewestConnectionSample(TProcessDictionary& Table) {
  TLockGuard guard(Table);
  TProcessItem& process = Table.Item(Table.Count() - 1);
  return process.Connections().Item(process.Connections().Count() - 1).RecvFlow().SmallFlow().GetItem(0);
}

double Microseconds(TClock::duration Duration) { return std::chrono::duration<double, std::micro>(Duration).count(); }

} // namespace

static void BM_RefillTick(benchmark::State& State) {
  TTickFixture fixture;
  for (auto _ : State)
    fixture.Timer->Fire();
  ReportTable(State);
}
BENCHMARK(BM_RefillTick)->Unit(benchmark::kMicrosecond);

// Each iteration is one second of ticks, of which the tick that closes the second
// is timed (thread time).
static void BM_RotationTick(benchmark::State& State) {
  TTickFixture fixture;
  fixture.Timer->Fire(TicksPerSecond); // the first second takes the baselines
  uint64_t second = 0;
  for (auto _ : State) {
    TProcessItem& last = fixture.Table->Item(fixture.Table->Count() - 1);
    last.Connections().Item(ConnectionsPerProcess - 1).AddRecv(++second);
    fixture.Timer->Fire(TicksPerSecond - 1);
    const auto start = ThreadTime();
    fixture.Timer->Fire();
    State.SetIterationTime(std::chrono::duration<double>(ThreadTime() - start).count());
    if (NewestConnectionSample(*fixture.Table) != second)
      Fail(State, "the closed second's sample is not in the history");
  }
  ReportTable(State);
}
BENCHMARK(BM_RotationTick)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Where the rotation's work went: reading the rate of every counter once after a
// second was closed, as a handler that lists every process and connection does
// (each counter then rotates its histories), against the same read within a second.
static void BM_ReadEveryRateAfterRotation(benchmark::State& State) {
  TTickFixture fixture;
  const bool afterRotation = State.range(0) == 1;
  fixture.Timer->Fire(TicksPerSecond);
  uint64_t sum = 0;
  for (auto _ : State) {
    fixture.Timer->Fire(afterRotation ? TicksPerSecond : 1);
    const auto start = ThreadTime();
    TLockGuard guard(*fixture.Table);
    for (int32_t i = 0; i < fixture.Table->Count(); ++i) {
      const TProcessItem& process = fixture.Table->Item(i);
      sum += process.RecvFlow().SmallFlow().GetRate() + process.SendFlow().SmallFlow().GetRate();
      for (int32_t j = 0; j < process.Connections().Count(); ++j)
        sum += process.Connections().Item(j).RecvFlow().SmallFlow().GetRate() +
               process.Connections().Item(j).SendFlow().SmallFlow().GetRate();
    }
    State.SetIterationTime(std::chrono::duration<double>(ThreadTime() - start).count());
  }
  benchmark::DoNotOptimize(sum);
  ReportTable(State);
}
BENCHMARK(BM_ReadEveryRateAfterRotation)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("rotated")
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

static void BM_EagerRotationTick(benchmark::State& State) {
  TTickFixture fixture;
  fixture.EagerTick(true);
  for (auto _ : State)
    fixture.EagerTick(true);
  ReportTable(State);
}
BENCHMARK(BM_EagerRotationTick)->Unit(benchmark::kMicrosecond);

// Arg 0: the tick as it is; Arg 1: the eager tick for comparison. A packet thread
// takes the lock for one packet at a time, about every 5 microseconds, while the tick
// runs every millisecond for three seconds (three rotations).
static void BM_PacketWaitWhileTicking(benchmark::State& State) {
  const bool eager = State.range(0) == 1;
  constexpr int Seconds = 3;
  for (auto _ : State) {
    TTickFixture fixture;
    std::atomic<bool> ticking{true};
    TClock::duration longestTick{}; // thread time: without the ticker's preemptions
    int longestTickNumber = 0;
    TClock::duration longestRotationTick{};
    std::thread ticker([&] {
      auto due = TClock::now();
      for (int tick = 1; tick <= Seconds * TicksPerSecond; ++tick) {
        due += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(due);
        const auto start = ThreadTime();
        if (eager)
          fixture.EagerTick(tick % TicksPerSecond == 0);
        else
          fixture.Timer->Fire();
        const TClock::duration took = ThreadTime() - start;
        if (took > longestTick) {
          longestTick = took;
          longestTickNumber = tick;
        }
        if (tick % TicksPerSecond == 0) longestRotationTick = std::max(longestRotationTick, took);
      }
      ticking = false;
    });
    const auto runStart = TClock::now();
    TClock::duration longest{};
    uint64_t packets = 0;
    uint64_t waitsOver100us = 0;
    uint32_t pid = 4;
    while (ticking) {
      const auto start = TClock::now();
      {
        TLockGuard guard(*fixture.Table);
        const TClock::duration waited = TClock::now() - start;
        longest = std::max(longest, waited);
        if (waited > std::chrono::microseconds(100)) ++waitsOver100us;
        TProcessItem* process = fixture.Table->GetItem(pid);
        process->AddRecv(1500);
        process->Connections().Item(static_cast<int32_t>(packets % ConnectionsPerProcess)).AddRecv(1500);
      }
      ++packets;
      pid = pid % (ProcessCount * 4) + 4;
      // The rest of a packet's handling, outside the lock. Much shorter, and the
      // unfair mutex would starve the ticker, which then runs behind its seconds.
      const auto outside = TClock::now() + std::chrono::microseconds(5);
      while (TClock::now() < outside) {
      }
    }
    ticker.join();
    const double runSeconds = std::chrono::duration<double>(TClock::now() - runStart).count();
    if (runSeconds > 2 * Seconds) Fail(State, "the ticker fell far behind its millisecond periods");
    if (packets == 0) Fail(State, "the packet thread counted no packet");
    {
      TLockGuard guard(*fixture.Table);
      if (fixture.Table->Item(0).RecvFlow().SmallFlow().GetSum() == 0)
        Fail(State, "no second was closed while the packet thread ran");
    }
    State.counters["longest_wait_us"] = Microseconds(longest);
    State.counters["longest_tick_us"] = Microseconds(longestTick);
    State.counters["longest_tick_number"] = longestTickNumber;
    State.counters["longest_rotation_tick_us"] = Microseconds(longestRotationTick);
    State.counters["waits_over_100us"] = static_cast<double>(waitsOver100us);
    State.counters["packets"] = static_cast<double>(packets);
    State.counters["run_s"] = runSeconds;
  }
  ReportTable(State);
}
BENCHMARK(BM_PacketWaitWhileTicking)->Arg(0)->Arg(1)->ArgName("eager")->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_WakeReinjection(benchmark::State& State) {
  auto event = OpenNamedEvent(std::string(NewTokensAddedEventName));
  for (auto _ : State)
    event->Set();
}
BENCHMARK(BM_WakeReinjection);

BENCHMARK_MAIN();
