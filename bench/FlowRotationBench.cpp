// Once a second the service rotates every history of every process and
// connection. This compares rotating 10,000 two-hour histories by moving all
// their samples one place (a block move) with moving the start of a ring, as
// TFlowInfo does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Common.Shaping.h"

namespace {

constexpr std::size_t HistoryCount = 10000;

// A history that keeps sample 0 at the front and moves the rest on rotation.
class TBlockMoveHistory {
public:
  TBlockMoveHistory() : FData(TFlowInfo::LargeSize, 0) {}
  void MoveThenSet(std::uint64_t Value) {
    std::memmove(FData.data() + 1, FData.data(), (FData.size() - 1) * sizeof(std::uint64_t));
    FData[0] = Value;
  }
  std::uint64_t Newest() const { return FData[0]; }

private:
  std::vector<std::uint64_t> FData;
};

void BM_RotateLargeHistoriesByBlockMove(benchmark::State& State) {
  std::vector<TBlockMoveHistory> Histories(HistoryCount);
  std::uint64_t Second = 0;
  for (auto _ : State) {
    ++Second;
    for (TBlockMoveHistory& History : Histories)
      History.MoveThenSet(Second);
    benchmark::DoNotOptimize(Histories.back().Newest());
  }
  State.SetItemsProcessed(State.iterations() * static_cast<std::int64_t>(HistoryCount));
  State.SetBytesProcessed(State.iterations() * static_cast<std::int64_t>(HistoryCount) * (TFlowInfo::LargeSize - 1) *
                          static_cast<std::int64_t>(sizeof(std::uint64_t)));
}

void BM_RotateLargeHistoriesByRing(benchmark::State& State) {
  std::vector<TFlowInfo> Histories(HistoryCount, TFlowInfo::CreateLarge());
  std::uint64_t Second = 0;
  for (auto _ : State) {
    ++Second;
    for (TFlowInfo& History : Histories)
      History.MoveThenSet(Second);
    benchmark::DoNotOptimize(Histories.back().GetItem(0));
  }
  State.SetItemsProcessed(State.iterations() * static_cast<std::int64_t>(HistoryCount));
}

} // namespace

BENCHMARK(BM_RotateLargeHistoriesByBlockMove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateLargeHistoriesByRing)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
