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

TEST(ExecWatcherTest, ReportsAProcessThatRunsAnotherProgram) {
  std::mutex lock;
  std::vector<uint32_t> reported;
  std::string reason;
  auto watcher = MakeWatcher(
      [&](std::span<const uint32_t> ProcessIds) {
        std::lock_guard guard(lock);
        reported.insert(reported.end(), ProcessIds.begin(), ProcessIds.end());
      },
      reason);
  if (!watcher) GTEST_SKIP() << "the kernel refuses the exec-event program here: " << reason;
  watcher->Start();
  qvtest::ChildProcess child("/bin/sh", {"-c", "exec /bin/sleep 30"});
  const uint32_t pid = static_cast<uint32_t>(child.Pid());
  EXPECT_TRUE(qvtest::Eventually(
      [&] {
        std::lock_guard guard(lock);
        return std::find(reported.begin(), reported.end(), pid) != reported.end();
      },
      5s));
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
  watcher->Stop();
}

} // namespace
