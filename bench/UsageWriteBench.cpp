// Once a minute the scheduler writes the usage of every process that moved, and once
// a second the pending log entries; both hold the database lock while they write, so
// every other user of the database waits that long. This measures both writes on a
// real database file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Common.Format.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.UsageQueue.h"

namespace {

// A database in a fresh temporary folder with Processes executables, removed at the end.
class TScratchDatabase {
public:
  explicit TScratchDatabase(int Processes) : FFolder(MakeFolder()), FDatabase(FFolder / "Quorvane.DB") {
    TLockGuard guard(FDatabase);
    TSQLiteTransaction transaction(FDatabase);
    for (int id = 1; id <= Processes; ++id)
      FDatabase.ExecSQL(Format("INSERT INTO PROCESS (ID, FILE_NAME) VALUES (%d, '/usr/bin/program%d')", id, id));
    transaction.Commit();
  }
  ~TScratchDatabase() {
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
  }

  TDatabase& Database() { return FDatabase; }

private:
  static std::filesystem::path MakeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  std::filesystem::path FFolder;
  TDatabase FDatabase;
};

// One minute's usage of N processes: every write after the first adds to existing rows.
void BM_UsageWrite(benchmark::State& State) {
  const int processes = static_cast<int>(State.range(0));
  TScratchDatabase scratch(processes);
  TUsageQueue queue(scratch.Database());
  for (auto _ : State) {
    State.PauseTiming();
    for (int id = 1; id <= processes; ++id)
      queue.Submit(static_cast<uint64_t>(id), 1500, 400);
    State.ResumeTiming();
    queue.DequeueDatabase();
  }
  State.SetItemsProcessed(State.iterations() * processes);
}
BENCHMARK(BM_UsageWrite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// One second's log entries.
void BM_LogFlush(benchmark::State& State) {
  const int entries = static_cast<int>(State.range(0));
  TScratchDatabase scratch(0);
  TLogger logger(scratch.Database());
  for (auto _ : State) {
    State.PauseTiming();
    for (int i = 0; i < entries; ++i)
      logger.WarningFmt("Process %d has no executable path", i);
    State.ResumeTiming();
    logger.Flush();
  }
  State.SetItemsProcessed(State.iterations() * entries);
}
BENCHMARK(BM_LogFlush)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
