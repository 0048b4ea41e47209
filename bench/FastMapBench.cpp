// Lookup, insertion and deletion in the sorted-array map at the sizes the flow
// hash reaches (100, 1,000 and 10,000 connections). Each figure is per operation.
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "Core.FastMap.h"

namespace {

using TFlowHash = TFastDictionary<uint64_t, uint32_t>;

constexpr int BatchSize = 64;

struct TFixture {
  TFlowHash Map;
  std::vector<uint64_t> Present;
  std::vector<uint64_t> Absent;

  explicit TFixture(int Size) {
    std::mt19937_64 random(42);
    while (Map.Count() < Size) {
      const uint64_t key = random();
      if (!Map.ContainsKey(key)) {
        Map.Add(key, static_cast<uint32_t>(key));
        Present.push_back(key);
      }
    }
    while (Absent.size() < 4096) {
      const uint64_t key = random();
      if (!Map.ContainsKey(key)) Absent.push_back(key);
    }
  }
};

void SetPerOperation(benchmark::State& State, int64_t Operations) {
  State.counters["per_op"] =
      benchmark::Counter(static_cast<double>(Operations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

// Looks present keys up in a random order much longer than the map, so that the
// branch predictor cannot learn the searches.
static void BM_MapLookup(benchmark::State& State) {
  TFixture fixture(static_cast<int>(State.range(0)));
  std::mt19937 random(7);
  std::vector<uint64_t> order(1 << 16);
  for (uint64_t& key : order)
    key = fixture.Present[random() % fixture.Present.size()];
  size_t next = 0;
  for (auto _ : State) {
    uint32_t value = 0;
    benchmark::DoNotOptimize(fixture.Map.TryGetValue(order[next], value));
    benchmark::DoNotOptimize(value);
    next = (next + 1) & (order.size() - 1);
  }
  SetPerOperation(State, static_cast<int64_t>(State.iterations()));
}
BENCHMARK(BM_MapLookup)->Arg(100)->Arg(1000)->Arg(10000);

// Times a batch of insertions of absent keys; the batch is removed again untimed.
static void BM_MapInsert(benchmark::State& State) {
  TFixture fixture(static_cast<int>(State.range(0)));
  size_t next = 0;
  for (auto _ : State) {
    const size_t first = next;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < BatchSize; ++i)
      fixture.Map.Add(fixture.Absent[next + i], 1);
    const auto stop = std::chrono::steady_clock::now();
    State.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (int i = 0; i < BatchSize; ++i)
      fixture.Map.Remove(fixture.Absent[first + i]);
    next = (next + BatchSize) % (fixture.Absent.size() - BatchSize);
  }
  SetPerOperation(State, static_cast<int64_t>(State.iterations()) * BatchSize);
}
BENCHMARK(BM_MapInsert)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

// Times a batch of deletions of present keys; they are put back untimed.
static void BM_MapDelete(benchmark::State& State) {
  TFixture fixture(static_cast<int>(State.range(0)));
  const size_t batch = std::min<size_t>(BatchSize, fixture.Present.size());
  size_t next = 0;
  for (auto _ : State) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch; ++i)
      fixture.Map.Remove(fixture.Present[(next + i) % fixture.Present.size()]);
    const auto stop = std::chrono::steady_clock::now();
    State.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (size_t i = 0; i < batch; ++i) {
      const uint64_t key = fixture.Present[(next + i) % fixture.Present.size()];
      fixture.Map.Add(key, static_cast<uint32_t>(key));
    }
    next = (next + batch) % fixture.Present.size();
  }
  SetPerOperation(State, static_cast<int64_t>(State.iterations() * batch));
}
BENCHMARK(BM_MapDelete)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

BENCHMARK_MAIN();
