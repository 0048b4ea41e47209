// The scheduler scans the computer's processes every second: DeleteZombies, then
// GetRunningProcesses. Every packet thread and the 1 ms shaping tick wait while a
// scan holds the process-table lock. With 1,000 real child processes (started and
// ended here) this times the scan pair, the first scan that adds them all, a burst
// of 200 new processes and the end of 200, and reports the longest table-lock hold
// that another thread saw in each (a probe thread that tries the lock without pause).
// It also reports the memory that the table holds for the 1,000 idle processes.
//
// Goals: no hold above 50 us per new process; a scan pair below 20 ms (with the exec
// watcher, as the service runs); under 40 MB resident with 1,000 idle processes in the table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include "Core.DB.h"
#include "Core.ProcessInfo.Linux.h"
#include "Core.ProcessTable.h"
#include "Support/ChildProcess.h"
#include "Support/FakeHighPerfTimer.h"
#include "Support/TempFolder.h"

namespace {

using TClock = std::chrono::steady_clock;
using qvtest::ChildProcess;

constexpr int ResidentChildren = 1000;
constexpr int BurstChildren = 200;
// The scanning thread and the probe run on cores of their own.
constexpr int ScanCpu = 2;
constexpr int ProbeCpu = 3;
constexpr double MiB = 1024.0 * 1024.0;
constexpr double IdleMemoryGoalMB = 40;

[[noreturn]] void Fail(const std::string& Message) {
  std::fprintf(stderr, "ProcessScanBench: %s\n", Message.c_str());
  std::exit(1);
}

const std::string& SleepProgram() {
  static const std::string path = std::filesystem::canonical("/bin/sleep").string();
  return path;
}

// Children that sleep, started at once; returns once each one runs sleep (so that its
// executable is what the scan will read).
std::vector<std::unique_ptr<ChildProcess>> StartChildren(int Count) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  children.reserve(static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i)
    children.push_back(std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"600"}));
  TLinuxProcessInfo info;
  const auto deadline = TClock::now() + std::chrono::seconds(30);
  for (const auto& child : children)
    while (info.GetImagePath(static_cast<uint32_t>(child->Pid())) != SleepProgram())
      if (TClock::now() > deadline)
        Fail("a child did not start sleep in time");
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return children;
}

// Real-time scheduling on one core for the calling thread while the object lives, so that the
// figures show what the code costs rather than how often a busy machine preempts the
// lock holder. Without the right to it, the thread stays as it was (and says so).
class TRealTimePriority {
public:
  explicit TRealTimePriority(int Cpu = ScanCpu) {
    pthread_getaffinity_np(pthread_self(), sizeof(FCpus), &FCpus);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(Cpu, &cpus);
    pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
    FApplied = pthread_getschedparam(pthread_self(), &FPolicy, &FParam) == 0;
    sched_param realTime{};
    realTime.sched_priority = 10;
    FApplied = FApplied && pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0;
  }
  ~TRealTimePriority() {
    if (FApplied) pthread_setschedparam(pthread_self(), FPolicy, &FParam);
    pthread_setaffinity_np(pthread_self(), sizeof(FCpus), &FCpus);
  }
  TRealTimePriority(const TRealTimePriority&) = delete;
  TRealTimePriority& operator=(const TRealTimePriority&) = delete;
  bool Applied() const { return FApplied; }

private:
  bool FApplied = false;
  int FPolicy = SCHED_OTHER;
  sched_param FParam{};
  cpu_set_t FCpus{};
};

// Another thread that tries the table lock over and over and records every stretch
// during which it found it taken.
class TLockHoldProbe {
public:
  // Returns once the probe runs on its own core (it starts on its creator's, which it
  // could not leave while a real-time creator keeps that core busy).
  explicit TLockHoldProbe(TProcessDictionary& Table) : FTable(Table), FThread([this] { Run(); }) {
    while (!FStarted)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~TLockHoldProbe() { Stop(); }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  // While paused (the benchmark's own checks hold the lock) nothing is recorded.
  void Pause() { FPaused = true; }
  void Resume() { FPaused = false; }
  TLockHoldProbe(const TLockHoldProbe&) = delete;
  TLockHoldProbe& operator=(const TLockHoldProbe&) = delete;

  // Call once the table is idle.
  double LongestHoldMicroseconds() { return Percentile(1.0); }
  // The hold that this share of all holds stays within (0.99: all but the longest 1%).
  double Percentile(double Share) {
    std::lock_guard guard(FMutex);
    if (FHoldsNs.empty()) return 0;
    std::vector<int64_t> sorted = FHoldsNs;
    std::sort(sorted.begin(), sorted.end());
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(Share * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[index]) / 1000.0;
  }
  bool RealTime() const { return FRealTime; }
  size_t Holds() {
    std::lock_guard guard(FMutex);
    return FHoldsNs.size();
  }

private:
  void Run() {
    // A core of its own: at the same real-time priority on the scan's core, the
    // spinning probe would keep the lock holder from running.
    TRealTimePriority priority(ProbeCpu);
    FRealTime = priority.Applied();
    FStarted = true;
    std::optional<TClock::time_point> takenSince;
    while (!FStop) {
      if (FPaused) {
        takenSince.reset();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      const TClock::time_point now = TClock::now();
      if (FTable.TryLock()) {
        FTable.Unlock();
        if (takenSince) {
          const int64_t hold = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *takenSince).count();
          {
            std::lock_guard guard(FMutex);
            FHoldsNs.push_back(hold);
          }
          takenSince.reset();
        }
        // Leave the lock free for a while, so that the scan does not queue behind the probe.
        const auto until = TClock::now() + std::chrono::microseconds(1);
        while (TClock::now() < until) {
        }
      } else if (!takenSince) {
        takenSince = now;
      }
    }
  }

  TProcessDictionary& FTable;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FRealTime{false};
  std::mutex FMutex; // guards FHoldsNs
  std::vector<int64_t> FHoldsNs;
  std::thread FThread;
};

// A table over a database in a temporary folder and the real process facts.
struct TScanFixture {
  qvtest::TempFolder Folder;
  TDatabase Database{Folder.Path() / "Quorvane.DB"};
  TLinuxProcessInfo Info;
  std::unique_ptr<TProcessDictionary> Table;

  TScanFixture() { MakeTable(); }
  // As in the service, an exec watcher tells the table of every exec, unless ExecWatched
  // is false (a kernel that refuses the watcher): then every scan reads every program.
  void MakeTable(bool ExecWatched = true) {
    Table.reset();
    Table = std::make_unique<TProcessDictionary>(Database, Info, NoEndpointNaming,
                                                 [](THighPerfTimer::TNotifyEvent OnTimer) {
                                                   return std::make_unique<TFakeHighPerfTimer>(std::move(OnTimer), 1);
                                                 });
    Table->SetExecWatched(ExecWatched);
  }
  void Scan() {
    Table->DeleteZombies();
    Table->GetRunningProcesses();
  }
  int32_t Count() {
    TLockGuard guard(*Table);
    return Table->Count();
  }
  // Fails the benchmark unless every child is (or, Present false, none is) in the table.
  void Check(const std::vector<std::unique_ptr<ChildProcess>>& Children, bool Present) {
    TLockGuard guard(*Table);
    for (const auto& child : Children) {
      const TProcessItem* process = Table->GetItem(static_cast<uint32_t>(child->Pid()));
      if (Present && (process == nullptr || process->FileName() != SleepProgram()))
        Fail("child " + std::to_string(child->Pid()) + " is missing from the table or lacks its executable");
      if (!Present && process != nullptr)
        Fail("ended child " + std::to_string(child->Pid()) + " is still in the table");
    }
  }
};

// Bytes that the allocator has handed out and not taken back.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The calling process's resident set, in bytes.
size_t ResidentBytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) Fail("cannot read /proc/self/status");
  char line[256];
  size_t kilobytes = 0;
  while (std::fgets(line, sizeof(line), status) != nullptr)
    if (std::sscanf(line, "VmRSS: %zu kB", &kilobytes) == 1) break;
  std::fclose(status);
  if (kilobytes == 0) Fail("no VmRSS in /proc/self/status");
  return kilobytes * 1024;
}

std::vector<std::unique_ptr<ChildProcess>>& ResidentPool() {
  static std::vector<std::unique_ptr<ChildProcess>> pool = StartChildren(ResidentChildren);
  return pool;
}

void Report(benchmark::State& State, TLockHoldProbe& Probe, const TRealTimePriority& Priority, int32_t Processes) {
  // Every scan takes the lock: a probe that saw no hold measured nothing.
  if (Probe.Holds() == 0) Fail("the probe saw no hold of the table lock");
  State.counters["holds"] = static_cast<double>(Probe.Holds());
  State.counters["longest_hold_us"] = Probe.LongestHoldMicroseconds();
  State.counters["p99_hold_us"] = Probe.Percentile(0.99);
  State.counters["processes"] = Processes;
  State.counters["realtime"] = Priority.Applied() && Probe.RealTime() ? 1 : 0;
}

} // namespace

// What the table holds for processes that never send a byte: the 1,000 children (and
// the machine's own), added by one scan. It runs first, before other tables have
// left freed memory in the resident set. The resident set is this whole program's, the
// service's own share of it above the table's.
static void BM_IdleProcessMemory(benchmark::State& State) {
  auto& children = ResidentPool();
  TScanFixture fixture;
  const size_t before = HeapInUse();
  for (auto _ : State)
    fixture.Scan();
  fixture.Check(children, true);
  const size_t after = HeapInUse();
  const int32_t processes = fixture.Count();
  // An allocator that reports nothing, or a table that holds nothing per process, is
  // not what this measures.
  if (after <= before) Fail("the heap did not grow while 1,000 processes were added");
  const double tableMB = static_cast<double>(after - before) / MiB;
  const double residentMB = static_cast<double>(ResidentBytes()) / MiB;
  State.counters["processes"] = processes;
  State.counters["table_MB"] = tableMB;
  State.counters["per_process_KB"] = static_cast<double>(after - before) / 1024.0 / processes;
  State.counters["resident_MB"] = residentMB;
  std::printf("Idle processes: %d in the table, table %.1f MB, resident %.1f MB (goal: under %.0f MB)%s\n", processes,
              tableMB, residentMB, IdleMemoryGoalMB, residentMB < IdleMemoryGoalMB ? "" : " ABOVE THE GOAL");
}
BENCHMARK(BM_IdleProcessMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Every second, with nothing new: the pair costs one listing each and a look-up per process,
// and reads the programs of a share of the processes (of all of them without an exec
// watcher: Arg 0).
static void BM_ScanPairSteady(benchmark::State& State) {
  auto& children = ResidentPool();
  TRealTimePriority priority;
  TScanFixture fixture;
  fixture.MakeTable(State.range(0) != 0);
  fixture.Scan();
  fixture.Check(children, true);
  TLockHoldProbe probe(*fixture.Table);
  for (auto _ : State)
    fixture.Scan();
  probe.Stop();
  fixture.Check(children, true);
  Report(State, probe, priority, fixture.Count());
}
BENCHMARK(BM_ScanPairSteady)->ArgName("exec_watcher")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(20);

// The service's first scan, which adds every running process (the 1,000 children and
// the machine's own). The holds are those of the last scan.
static void BM_FirstScan(benchmark::State& State) {
  auto& children = ResidentPool();
  TRealTimePriority priority;
  TScanFixture fixture;
  std::unique_ptr<TLockHoldProbe> probe;
  for (auto _ : State) {
    State.PauseTiming();
    probe.reset();
    fixture.MakeTable();
    probe = std::make_unique<TLockHoldProbe>(*fixture.Table);
    State.ResumeTiming();
    fixture.Scan();
  }
  if (!probe) {
    State.SkipWithError("the benchmark ran no scan");
    return;
  }
  probe->Stop();
  fixture.Check(children, true);
  Report(State, *probe, priority, fixture.Count());
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// 200 processes start within one second, beside the 1,000.
static void BM_BurstOfNewProcesses(benchmark::State& State) {
  auto& children = ResidentPool();
  TRealTimePriority priority;
  TScanFixture fixture;
  fixture.Scan();
  TLockHoldProbe probe(*fixture.Table);
  probe.Pause();
  for (auto _ : State) {
    State.PauseTiming();
    auto burst = StartChildren(BurstChildren);
    probe.Resume();
    State.ResumeTiming();
    fixture.Scan();
    State.PauseTiming();
    probe.Pause();
    fixture.Check(burst, true);
    burst.clear(); // killed and reaped
    fixture.Scan();
    fixture.Check(children, true);
    State.ResumeTiming();
  }
  Report(State, probe, priority, BurstChildren);
  State.counters["added_per_s"] = benchmark::Counter(BurstChildren, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BurstOfNewProcesses)->Unit(benchmark::kMillisecond)->Iterations(5);

// 200 processes end within one second: removed in one hold of the lock.
static void BM_EndOfProcesses(benchmark::State& State) {
  ResidentPool();
  TRealTimePriority priority;
  TScanFixture fixture;
  TLockHoldProbe probe(*fixture.Table);
  probe.Pause();
  for (auto _ : State) {
    State.PauseTiming();
    auto ending = StartChildren(BurstChildren);
    fixture.Scan();
    fixture.Check(ending, true);
    std::vector<std::unique_ptr<TProcessHandle>> handles;
    for (auto& child : ending) {
      handles.push_back(fixture.Info.OpenProcess(static_cast<uint32_t>(child->Pid())));
      child->Kill(); // exited, not reaped yet: only their handles tell
    }
    for (const auto& handle : handles)
      while (!handle->HasEnded())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    probe.Resume();
    State.ResumeTiming();
    fixture.Scan();
    State.PauseTiming();
    probe.Pause();
    fixture.Check(ending, false);
    State.ResumeTiming();
  }
  probe.Stop();
  Report(State, probe, priority, BurstChildren);
}
BENCHMARK(BM_EndOfProcesses)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
