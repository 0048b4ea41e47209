// Cost of the flow key, which the capture thread computes for every packet.
#include <benchmark/benchmark.h>

#include "Core.FastHash.h"

static void BM_HashFlowTuple4(benchmark::State& State) {
  TFlowTuple4 tuple{0x0100000A, 0x2208B85D, 0x50C3, 0xBB01, 6};
  for (auto _ : State) {
    benchmark::DoNotOptimize(HashFlowTuple(tuple));
    ++tuple.PortA; // a different flow each call
  }
}
BENCHMARK(BM_HashFlowTuple4);

static void BM_HashFlowTuple6(benchmark::State& State) {
  TFlowTuple6 tuple{};
  tuple.AddrA = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  tuple.AddrB = {0x2a, 0x00, 0x14, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x0e};
  tuple.PortA = 0x50C3;
  tuple.PortB = 0xBB01;
  tuple.Protocol = 6;
  for (auto _ : State) {
    benchmark::DoNotOptimize(HashFlowTuple(tuple));
    ++tuple.PortA;
  }
}
BENCHMARK(BM_HashFlowTuple6);

BENCHMARK_MAIN();
