// The engine in this process, over the simulator of the packet-diversion library, in a
// network namespace of its own (the command port is fixed): what it publishes while it
// runs, and address-filter replacements that race its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the engine a network namespace of its own";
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

} // namespace
