// Lookup speed of the country database reader on a writer-made database read through
// a file stream, as the service reads its country file.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "General.MaxMind.h"

#ifdef QV_MMDB_FIXTURES

namespace {

void LookUp(benchmark::State& State, const char* File, std::vector<std::string> Addresses) {
  std::ifstream stream(std::string(QV_MMDB_FIXTURES) + "/" + File, std::ios::binary);
  TMMDBReader reader(stream);
  size_t i = 0;
  for (auto _ : State) {
    TMMDBValue info;
    benchmark::DoNotOptimize(reader.Get(Addresses[i++ % Addresses.size()], info));
    benchmark::DoNotOptimize(info);
  }
}

const std::vector<std::string> kIPv4 = {"8.8.8.8", "1.1.1.1", "127.0.0.1", "81.2.69.160", "203.0.113.9"};
const std::vector<std::string> kIPv6 = {"2001:db8::1", "2a00:1450::200e", "::1", "2400:cb00::1", "fe80::1"};

void BM_LookUpIPv4InIPv6Tree(benchmark::State& State) { LookUp(State, "country-v6-24.mmdb", kIPv4); }
void BM_LookUpIPv6(benchmark::State& State) { LookUp(State, "country-v6-28.mmdb", kIPv6); }
void BM_LookUpIPv4InIPv4Tree(benchmark::State& State) { LookUp(State, "country-v4-32.mmdb", kIPv4); }
void BM_OpenDatabase(benchmark::State& State) {
  for (auto _ : State) {
    std::ifstream stream(std::string(QV_MMDB_FIXTURES) + "/country-v6-24.mmdb", std::ios::binary);
    TMMDBReader reader(stream);
    benchmark::DoNotOptimize(reader.NodeCount());
  }
}

} // namespace

BENCHMARK(BM_LookUpIPv4InIPv6Tree);
BENCHMARK(BM_LookUpIPv6);
BENCHMARK(BM_LookUpIPv4InIPv4Tree);
BENCHMARK(BM_OpenDatabase);

#endif

BENCHMARK_MAIN();
