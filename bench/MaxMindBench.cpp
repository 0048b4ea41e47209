// Lookup speed of the country database reader on writer-made databases read through
// a file stream, as the service reads its country file; and of the service's country
// lookup itself (TGeoLocator, its lock included) on the large fixture, whose records lie
// beyond 16 MiB. Every locator lookup is checked against the country it must give: a
// wrong or missing answer fails the program (exit status 1) with a line "FAILED: ...".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core.GeoLocator.h"
#include "General.MaxMind.h"
#include "Support/TempFolder.h"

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

// What the benchmarks found wrong, one line each.
std::vector<std::string> Faults;

struct TExpectedCountry {
  const char* Address;
  const char* Code; // "" when the address has no country
};

// Lookups through the service's locator, which opens the only database of its folder:
// a copy of the large fixture.
void LocateInLargeDatabase(benchmark::State& State, const char* Name, std::vector<TExpectedCountry> Cases) {
  qvtest::TempFolder folder;
  std::filesystem::copy_file(std::string(QV_MMDB_FIXTURES) + "/large-28.mmdb", folder.Path() / "large-28.mmdb");
  std::string error;
  TGeoLocator locator(folder.Path(), [&](const std::string& Message) { error = Message; });
  if (!locator.HasDatabase()) {
    Faults.push_back(std::string(Name) + ": the locator did not open large-28.mmdb: " + error);
    State.SkipWithError(Faults.back().c_str());
    return;
  }
  std::vector<TIPAddr> addresses;
  for (const TExpectedCountry& c : Cases)
    addresses.push_back(TIPAddr::FromString(c.Address));
  size_t i = 0;
  std::string code;
  for (auto _ : State) {
    const size_t index = i++ % Cases.size();
    locator.GetCountryCode(addresses[index], code);
    if (code != Cases[index].Code) {
      Faults.push_back(std::string(Name) + ": " + Cases[index].Address + " gave \"" + code + "\", not \"" +
                       Cases[index].Code + "\"");
      State.SkipWithError(Faults.back().c_str());
      return;
    }
  }
}

// Records past 16 MiB (FR, CH) and an address without a record.
void BM_LocatorLookUpInLargeDatabase(benchmark::State& State) {
  LocateInLargeDatabase(State, "BM_LocatorLookUpInLargeDatabase",
                        {{"22.1.2.3", "FR"}, {"2001:db8::7", "CH"}, {"22.200.0.1", "FR"}, {"8.8.8.8", ""}});
}
// A record that holds a 9 MB text besides no country: the worst a file can make a
// lookup read while it holds the lock.
void BM_LocatorLookUpOfAHugeRecord(benchmark::State& State) {
  LocateInLargeDatabase(State, "BM_LocatorLookUpOfAHugeRecord", {{"20.1.2.3", ""}});
}

} // namespace

BENCHMARK(BM_LookUpIPv4InIPv6Tree);
BENCHMARK(BM_LookUpIPv6);
BENCHMARK(BM_LookUpIPv4InIPv4Tree);
BENCHMARK(BM_OpenDatabase);
BENCHMARK(BM_LocatorLookUpInLargeDatabase);
BENCHMARK(BM_LocatorLookUpOfAHugeRecord)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& fault : Faults)
    std::fprintf(stderr, "FAILED: %s\n", fault.c_str());
  return Faults.empty() ? 0 : 1;
}

#else

BENCHMARK_MAIN();

#endif
