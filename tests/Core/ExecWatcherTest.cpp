// The exec watcher with the kernel's real exec events, and the process table it tells:
// a real shell that ends by running another program becomes an item of that program
// without any scan.
#include "Core.ExecWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.ProcessInfo.Linux.h"
#include "Core.ProcessTable.h"
#include "Support/ChildProcess.h"
#include "Support/Eventually.h"
#include "Support/FakeHighPerfTimer.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono_literals;

std::string Canonical(const char* Path) { return std::filesystem::canonical(Path).string(); }

// The watcher, or null with the reason it cannot run here.
std::unique_ptr<TExecWatcher> MakeWatcher(TExecWatcher::TExecHandler OnExec, std::string& Reason) {
  try {
    return std::make_unique<TExecWatcher>(std::move(OnExec), [] { ADD_FAILURE() << "exec events were lost"; });
  } catch (const std::system_error& Error) {
    Reason = Error.what();
    return nullptr;
  }
}

// The processes that a handler was told of, from any thread.
class TToldProcesses {
public:
  TExecWatcher::TExecHandler Handler() {
    return [this](std::span<const uint32_t> ProcessIds) {
      std::lock_guard guard(FLock);
      FIds.insert(FIds.end(), ProcessIds.begin(), ProcessIds.end());
    };
  }
  size_t Times(uint32_t ProcessId) {
    std::lock_guard guard(FLock);
    return static_cast<size_t>(std::count(FIds.begin(), FIds.end(), ProcessId));
  }

private:
  std::mutex FLock;
  std::vector<uint32_t> FIds;
};

// A shell that waits for its go file, then runs sleep in its place.
class TWaitingShell {
public:
  TWaitingShell(const std::filesystem::path& Folder, const std::string& Name)
      : FGo(Folder / Name),
        FShell("/bin/sh", {"-c", "while [ ! -e '" + FGo.string() + "' ]; do sleep 0.02; done; exec /bin/sleep 30"}) {}
  uint32_t Pid() const { return static_cast<uint32_t>(FShell.Pid()); }
  // Lets it run sleep and waits until it does.
  bool Exec(TLinuxProcessInfo& Info) {
    std::ofstream(FGo).put('\n');
    return qvtest::Eventually([&] { return Info.GetImagePath(Pid()) == Canonical("/bin/sleep"); }, 5s);
  }

private:
  std::filesystem::path FGo;
  qvtest::ChildProcess FShell;
};

// Only the execs of watched processes are reported. The kernel reports in order, so once
// the last exec (of a watched shell) is in, the earlier ones of the others would be too.
TEST(ExecWatcherTest, ReportsTheExecsOfWatchedProcessesOnly) {
  std::mutex lock;
  std::vector<uint32_t> reported;
  const auto wasReported = [&](uint32_t ProcessId) {
    std::lock_guard guard(lock);
    return std::find(reported.begin(), reported.end(), ProcessId) != reported.end();
  };
  std::string reason;
  auto watcher = MakeWatcher(
      [&](std::span<const uint32_t> ProcessIds) {
        std::lock_guard guard(lock);
        reported.insert(reported.end(), ProcessIds.begin(), ProcessIds.end());
      },
      reason);
  if (!watcher) GTEST_SKIP() << "the kernel refuses the exec-event program here: " << reason;
  watcher->Start();
  qvtest::TempFolder folder;
  TLinuxProcessInfo info;
  TWaitingShell never(folder.Path(), "never"), unwatched(folder.Path(), "unwatched"), watched(folder.Path(), "watched");
  watcher->Watch(unwatched.Pid());
  watcher->Watch(watched.Pid());
  watcher->Unwatch(unwatched.Pid());

  ASSERT_TRUE(never.Exec(info));
  ASSERT_TRUE(unwatched.Exec(info));
  ASSERT_TRUE(watched.Exec(info));
  EXPECT_TRUE(qvtest::Eventually([&] { return wasReported(watched.Pid()); }, 5s));
  EXPECT_FALSE(wasReported(never.Pid())) << "never watched";
  EXPECT_FALSE(wasReported(unwatched.Pid())) << "watched, then no longer";
  watcher->Stop();
}

// A thread that catches up reads the reports that the watcher's thread has not read (it
// has not started here), and is told of them before the call returns; without a new
// report it reads none. The watcher's thread, once started, hands them on.
TEST(ExecWatcherTest, CatchingUpReadsTheReportsOfExecsBeforeItAtOnce) {
  TToldProcesses reported, handed;
  std::unique_ptr<TExecWatcher> watcher;
  try {
    watcher = std::make_unique<TExecWatcher>(
        handed.Handler(), [] { ADD_FAILURE() << "exec events were lost"; }, reported.Handler());
  } catch (const std::system_error& Error) {
    GTEST_SKIP() << "the kernel refuses the exec-event program here: " << Error.what();
  }
  qvtest::TempFolder folder;
  const std::filesystem::path runs = folder.Path() / "runs", go = folder.Path() / "go", ran = folder.Path() / "ran";
  // The new program leaves a file: it runs, so its exec is behind it.
  qvtest::ChildProcess shell("/bin/sh",
                             {"-c", ": >'" + runs.string() + "'; while [ ! -e '" + go.string() +
                                        "' ]; do sleep 0.02; done; exec /usr/bin/touch '" + ran.string() + "'"});
  const auto pid = static_cast<uint32_t>(shell.Pid());
  // The shell's own start is an exec too: it lies behind the shell's first file.
  ASSERT_TRUE(qvtest::Eventually([&] { return std::filesystem::exists(runs); }, 5s));
  watcher->Watch(pid);
  uint64_t seen = 0;
  watcher->CatchUp(seen);
  EXPECT_EQ(seen, 0u) << "no exec yet";

  std::ofstream(go).put('\n');
  ASSERT_TRUE(qvtest::Eventually([&] { return std::filesystem::exists(ran); }, 5s));
  watcher->CatchUp(seen);
  EXPECT_EQ(reported.Times(pid), 1u);
  EXPECT_EQ(seen, 1u);
  watcher->CatchUp(seen);
  EXPECT_EQ(reported.Times(pid), 1u) << "told once";

  watcher->Start();
  EXPECT_TRUE(qvtest::Eventually([&] { return handed.Times(pid) == 1; }, 5s));
  watcher->Stop();
}

// The shell waits for a file, then runs sleep in its place. The table learns of it from
// the watcher alone: no scan runs after the one that saw the shell.
TEST(ExecWatcherTest, RealShellThatExecsBecomesAnItemOfItsNewProgramWithoutAScan) {
  qvtest::TempFolder folder;
  TLinuxProcessInfo info;
  TDatabase database(folder.Path() / "Quorvane.DB");
  TProcessDictionary table(database, info, NoEndpointNaming, [](THighPerfTimer::TNotifyEvent OnTimer) {
    return std::make_unique<TFakeHighPerfTimer>(std::move(OnTimer), 1);
  });
  std::string reason;
  auto watcher = MakeWatcher([&](std::span<const uint32_t> ProcessIds) { table.CheckPrograms(ProcessIds); }, reason);
  if (!watcher) GTEST_SKIP() << "the kernel refuses the exec-event program here: " << reason;
  watcher->Start();
  // As the engine does: the watcher reports the execs of the table's processes.
  table.SetProcessWatch({.Watch = [&](uint32_t ProcessId) { watcher->Watch(ProcessId); },
                         .Unwatch = [&](uint32_t ProcessId) { watcher->Unwatch(ProcessId); }});

  const std::filesystem::path go = folder.Path() / "go";
  qvtest::ChildProcess shell("/bin/sh",
                             {"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exec /bin/sleep 30"});
  const uint32_t pid = static_cast<uint32_t>(shell.Pid());
  ASSERT_TRUE(qvtest::Eventually([&] { return info.GetImagePath(pid) == Canonical("/bin/sh"); }, 5s));
  table.GetRunningProcesses();
  const auto program = [&] {
    TLockGuard guard(table);
    const TProcessItem* process = table.GetItem(pid);
    return process != nullptr ? process->FileName() : std::string();
  };
  ASSERT_EQ(program(), Canonical("/bin/sh"));

  std::ofstream(go).put('\n');
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qvtest::Eventually([&] { return info.GetImagePath(pid) == Canonical("/bin/sleep"); }, 5s));
  // Within a second on an idle machine; a busy one gets more.
  EXPECT_TRUE(qvtest::Eventually([&] { return program() == Canonical("/bin/sleep"); }, 5s)) << program();
  std::printf(
      "the table followed the exec within %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  table.SetProcessWatch({});
  watcher->Stop();
}

} // namespace
