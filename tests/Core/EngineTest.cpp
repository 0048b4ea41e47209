// The engine in this process, over the simulator of the packet-diversion library, in a
// network namespace of its own (the command port is fixed): what it publishes while it
// runs, and address-filter replacements that race its stop.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.Engine.h"
#include "Core.ProcessIcon.h"
#include "Core.ProcessTable.h"
#include "Core.Settings.h"
#include "Core.Timer.h"
#include "Core.UsageQueue.h"
#include "Core.WinDivert.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TempFolder.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string reason = NamespacesUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    FNamespace = "qvengine" + std::to_string(getpid());
    {
      TNamespaceChangeLock changing;
      RunOrRaise({"ip", "netns", "add", FNamespace});
    }
    RunOrRaise({"ip", "-n", FNamespace, "link", "set", "lo", "up"});
    for (const char* name : {"QUORVANE_DATA_DIR", "QUORVANE_CONFIG_DIR", "QUORVANE_GEOIP_DIR"})
      setenv(name, FFolder.Path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"QUORVANE_DATA_DIR", "QUORVANE_CONFIG_DIR", "QUORVANE_GEOIP_DIR"})
      unsetenv(name);
    if (FNamespace.empty()) return;
    TNamespaceChangeLock changing;
    RunQuietly({"ip", "netns", "del", FNamespace});
  }

  // Starts the engine; its threads are made inside the namespace and stay there.
  std::unique_ptr<TMainClass> StartEngine() {
    TNamespaceScope inside(FNamespace);
    return std::make_unique<TMainClass>(FDriver);
  }

  std::string Events() {
    return RunCapturing(
        {"sqlite3", (FFolder.Path() / "Quorvane.DB").string(), "SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID"});
  }

  TempFolder FFolder;
  std::string FNamespace;
  TWinDivertLibrary FDriver{QV_DRIVER_SIM_PATH};
};

TEST_F(EngineTest, PublishesEveryComponentWhileItRunsAndNoneAfterItsStop) {
  auto main = StartEngine();
  const auto published = [] {
    return std::vector<bool>{bool(GDatabase),   bool(GTimer),       bool(GLogger),      bool(GSettings),
                             bool(GUsageQueue), bool(GProcessIcon), bool(GProcessTable)};
  };
  EXPECT_EQ(published(), std::vector<bool>(7, true));
  main->Stop();
  EXPECT_EQ(published(), std::vector<bool>(7, false));
  main->Stop(); // once only
  main.reset();
  EXPECT_EQ(Events(), "Quorvane engine has started\nQuorvane engine has stopped\n");
}

TEST_F(EngineTest, FilterReplacementsRacingTheStopEndBeforeItOrDoNothing) {
  auto main = StartEngine();
  TSettings& settings = *GSettings;
  std::atomic<bool> stopped{false};
  std::atomic<int> replacements{0};
  // Replacements one after another from a thread of their own, as settings commands
  // would make them, until well after the stop.
  std::thread changer([&] {
    TNamespaceScope inside(FNamespace);
    while (!stopped) {
      main->FilterChanged(settings);
      ++replacements;
    }
    for (int i = 0; i < 100; ++i)
      main->FilterChanged(settings); // after the stop: nothing
  });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && replacements < 3; ++i)
      std::this_thread::sleep_for(10ms);
    return replacements >= 3;
  }());
  main->Stop();
  stopped = true;
  changer.join();
  main.reset();
  // No replacement failed, and none came after the stop.
  EXPECT_EQ(Events(), "Quorvane engine has started\nQuorvane engine has stopped\n");
}

// A replacement of the packet threads that fails with something other than a
// std::exception is logged as fatal like any other failure, and the process ends
// through that entry. Each case runs the engine in a child process, which the entry ends.
TEST_F(EngineTest, AReplacementFailingWithAnyExceptionIsLoggedAsFatal) {
  const struct {
    const char* Name;
    std::function<void(TMainClass&)> Replace;
    const char* Expected;
  } cases[] = {
      {"address filter changed", [](TMainClass& Main) { Main.FilterChanged(*GSettings); },
       "Failed to respawn on filter change: unknown exception"},
      {"sniff mode changed",
       [](TMainClass& Main) {
         TProcessDictionary& table = *GProcessTable;
         {
           TLockGuard guard(table);
           table.ShapingParams().SetCtrlType(ctLimited);
         }
         table.UpdateShapingParams(); // the stored control now calls for diverting
         Main.CheckSniffMode();
       },
       "Failed to respawn on mode change: unknown exception"},
  };
  for (const auto& c : cases) {
    std::fflush(nullptr); // the child must not write the parent's buffered output again
    const pid_t child = fork();
    if (child == 0) {
      try {
        auto main = StartEngine();
        // Every handle opened from now on fails with no std::exception.
        FDriver.Open = [](const char*, WINDIVERT_LAYER, int16_t, uint64_t) -> WINDIVERT_HANDLE { throw 42; };
        TNamespaceScope inside(FNamespace);
        c.Replace(*main);
        // The scheduler's next flush of the log ends the process.
        std::this_thread::sleep_for(30s);
      } catch (...) {
        _exit(99);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child) << c.Name;
    ASSERT_TRUE(WIFEXITED(status)) << c.Name;
    EXPECT_EQ(WEXITSTATUS(status), FatalExitStatus) << c.Name;
    const std::string events = Events();
    EXPECT_NE(events.find(std::string(c.Expected) + "\nInternal error: service will be restarted\n"), std::string::npos)
        << c.Name << ":\n"
        << events;
    for (const char* file : {"Quorvane.DB", "Quorvane.DB-wal", "Quorvane.DB-shm"})
      std::filesystem::remove(FFolder.Path() / file);
  }
}

} // namespace
