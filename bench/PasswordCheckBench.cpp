// What a console's login costs the service: every request of every console carries the
// password, once a second per console.

#include <filesystem>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "Core.Settings.h"

namespace {

// A database in a temporary folder, removed afterwards.
class TScratchDatabase {
public:
  TScratchDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FFolder = pattern;
    FDatabase = std::make_unique<TDatabase>(FFolder / "Quorvane.DB");
  }
  ~TScratchDatabase() {
    FDatabase.reset();
    std::filesystem::remove_all(FFolder);
  }
  TDatabase& Database() { return *FDatabase; }

private:
  std::filesystem::path FFolder;
  std::unique_ptr<TDatabase> FDatabase;
};

// The first check of a password: one key derivation at the real iteration count.
void BM_PasswordDerivation(benchmark::State& State) {
  const std::string stored = HashPassword("operator password");
  for (auto _ : State)
    benchmark::DoNotOptimize(PasswordMatches(stored, "operator password"));
}
BENCHMARK(BM_PasswordDerivation)->Unit(benchmark::kMillisecond)->Iterations(5);

// Steady polling: the same accepted password again and again.
void BM_CheckPasswordRepeated(benchmark::State& State) {
  TScratchDatabase scratch;
  TSettings settings(scratch.Database());
  settings.LoadCommonParams();
  settings.SetPassword("operator password");
  settings.CheckPassword("operator password");
  for (auto _ : State)
    benchmark::DoNotOptimize(settings.CheckPassword("operator password"));
}
BENCHMARK(BM_CheckPasswordRepeated)->Unit(benchmark::kMicrosecond);

// Settings shared by the threaded run, made once, with an accepted password.
TSettings& SharedSettings() {
  static TScratchDatabase scratch;
  static TSettings settings(scratch.Database());
  static const bool prepared = [] {
    settings.SetPassword("operator password");
    return settings.CheckPassword("operator password");
  }();
  benchmark::DoNotOptimize(prepared);
  return settings;
}

// Steady polling from several connection threads at once.
void BM_CheckPasswordRepeatedThreaded(benchmark::State& State) {
  TSettings& settings = SharedSettings();
  for (auto _ : State)
    benchmark::DoNotOptimize(settings.CheckPassword("operator password"));
}
BENCHMARK(BM_CheckPasswordRepeatedThreaded)->Unit(benchmark::kMicrosecond)->Threads(4);

} // namespace

BENCHMARK_MAIN();
