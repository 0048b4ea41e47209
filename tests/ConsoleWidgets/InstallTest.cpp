/*
 * Checks that only one console runs per user and runtime folder. Each test starts the console's
 * start probe as child processes sharing one temporary runtime folder, and reads their output
 * lines: "first" from the start that took the lock, "shown" when its window comes up. A later
 * start must end at once with no output and make the first show its window or ask for attention.
 * The last tests call TInstallMutex and ShowOrAlert directly in the test process.
 */
#include "GUI.Install.h"
#include "GUI.Startup.h"

#include "Common.Exceptions.h"

#include "Support/ChildProcess.h"
#include "Support/Eventually.h"
#include "Support/QtPrinters.h"
#include "Support/TempFolder.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

// Time limit for every wait on a child process or on the lock's signal.
constexpr std::chrono::milliseconds Wait(10000);

// A console start (with a stand-in main window) as a real process in the test's runtime
// folder; started with "-auto", its window stays hidden.
class TConsoleStart : public qvtest::ChildProcess {
public:
  // XDG_RUNTIME_DIR points at the test's folder, so starts meet only the same test's starts.
  // Output is piped so that WaitForLine and Output can read it.
  explicit TConsoleStart(const QString& RuntimeFolder, std::vector<std::string> Arguments = {"-auto"})
      : ChildProcess(QV_INSTALL_PROBE, std::move(Arguments),
                     {.Environment = {"XDG_RUNTIME_DIR=" + RuntimeFolder.toStdString()}, .PipeOutput = true}) {}

  // Waits until the process has written Line Count times (all of its output so far is kept).
  bool WaitForLine(std::string_view Line, int Count = 1) {
    // Compares the number of output lines matching Line with Count.
    return WaitForOutput([&] { return OutputLines(Line) >= Count; }, Wait);
  }
  bool EndedWell() { return ChildProcess::EndedWell(Wait); }
};

class InstallTest : public testing::Test {
protected:
  qvtest::TempFolder Folder;
  // Members are initialised in declaration order, so Folder must stay above Runtime.
  QString Runtime = QString::fromStdString(Folder.Path().string());
};

TEST_F(InstallTest, LaterStartShowsTheFirstConsoleOrMakesItAskForAttentionAndEnds) {
  TConsoleStart first(Runtime);
  ASSERT_TRUE(first.WaitForLine("first"));
  EXPECT_EQ(first.OutputLines("shown"), 0) << "started with -auto, the window stays hidden";

  // The later start ends with no output even with "/AUTO", and the hidden first window is shown.
  TConsoleStart later(Runtime, {"/AUTO"});
  EXPECT_TRUE(later.EndedWell());
  EXPECT_EQ(later.Output(), "");
  EXPECT_TRUE(first.WaitForLine("shown"));

  // Now that the window is visible, a later start only makes it ask for attention.
  TConsoleStart whileVisible(Runtime, {});
  EXPECT_TRUE(whileVisible.EndedWell());
  // Gives the first console time to react to the third start. Its output must still be exactly two
  // lines, so the visible window is not shown again.
  QTest::qWait(200);
  EXPECT_EQ(first.Output(), "first\nshown\n");
  EXPECT_FALSE(first.Ended());

  struct stat status {};
  ASSERT_EQ(stat(QFile::encodeName(Runtime + "/Orvindel Quorvane.socket").constData(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // The group and other permission bits (077) must all be clear.
  EXPECT_EQ(status.st_mode & 077, 0u) << "the socket is the user's alone";
}

TEST_F(InstallTest, FirstStartWithoutAutoShowsItsWindow) {
  TConsoleStart first(Runtime, {"other", "arguments"});
  EXPECT_TRUE(first.WaitForLine("shown"));
}

TEST_F(InstallTest, KilledConsoleLeavesTheNextStartTheFirst) {
  {
    TConsoleStart killed(Runtime);
    ASSERT_TRUE(killed.WaitForLine("first"));
    killed.Kill();
    ASSERT_TRUE(killed.Ended(Wait));
  }
  // The next start must still become the first, although a stale socket is left behind.
  ASSERT_TRUE(QFile::exists(Runtime + "/Orvindel Quorvane.socket")) << "a killed console leaves its socket";

  TConsoleStart next(Runtime);
  ASSERT_TRUE(next.WaitForLine("first"));
  TConsoleStart later(Runtime);
  EXPECT_TRUE(later.EndedWell());
  EXPECT_TRUE(next.WaitForLine("shown"));
}

TEST_F(InstallTest, StartsAtTheSameTimeMakeOneFirst) {
  constexpr int Count = 4;
  std::vector<std::unique_ptr<TConsoleStart>> starts;
  for (int i = 0; i < Count; ++i)
    starts.push_back(std::make_unique<TConsoleStart>(Runtime));
  TConsoleStart* first = nullptr;
  int ended = 0;
  ASSERT_TRUE(qvtest::Eventually(
      [&] {
        // Recounted from zero on every pass. `first` is whichever live start has printed "first".
        ended = 0;
        for (auto& start : starts)
          if (start->Ended())
            ++ended;
          else if (start->OutputLines("first") > 0)
            first = start.get();
        // With four starts, exactly three ended and one printing "first" means a single winner.
        return ended == Count - 1 && first != nullptr;
      },
      Wait));
  for (auto& start : starts)
    if (start.get() != first) {
      EXPECT_TRUE(start->EndedWell());
    }
  EXPECT_TRUE(first->WaitForLine("shown"));
}

// Two mutexes with the same name in one process: the second is not first. Its NotifyFirst makes
// the first emit AnotherStart exactly once.
TEST_F(InstallTest, LockIsTakenOncePerUserInOneProcessToo) {
  TInstallMutex first(InstallMutexName, Runtime);
  TInstallMutex later(InstallMutexName, Runtime);
  EXPECT_TRUE(first.IsFirst());
  EXPECT_FALSE(later.IsFirst());
  QSignalSpy heard(&first, &TInstallMutex::AnotherStart);
  EXPECT_TRUE(later.NotifyFirst());
  EXPECT_TRUE(heard.wait(static_cast<int>(Wait.count())));
  EXPECT_EQ(heard.count(), 1);

  // The next name is another console's.
  TInstallMutex other("Other", Runtime);
  // A different name takes its own lock, so it is first.
  EXPECT_TRUE(other.IsFirst());
}

TEST_F(InstallTest, RuntimeFolderOpenToOthersIsRefused) {
  // 0755 lets other users read the folder. Both that and a missing folder must throw before any
  // lock file is made.
  ASSERT_EQ(chmod(Folder.Path().c_str(), 0755), 0);
  EXPECT_THROW(TInstallMutex(InstallMutexName, Runtime), Exception);
  EXPECT_THROW(TInstallMutex(InstallMutexName, Runtime + "/missing"), Exception);
  EXPECT_FALSE(QFile::exists(Runtime + "/Orvindel Quorvane.lock"));
}

TEST(ShowOrAlertTest, HiddenOrMinimisedWindowComesBackAVisibleOneIsNotShownAgain) {
  QWidget window;
  int shown = 0;
  const auto showApp = [&] {
    ++shown;
    // Like the console's own show, this clears the minimised flag. Without that, the last check
    // could not pass.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
  };
  ShowOrAlert(window, showApp);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(window.isVisible());
  ShowOrAlert(window, showApp);
  EXPECT_EQ(shown, 1);

  // Minimised where no task list or notification area could bring it back.
  window.showMinimized();
  ASSERT_TRUE(window.isMinimized());
  ShowOrAlert(window, showApp);
  EXPECT_EQ(shown, 2);
  EXPECT_FALSE(window.isMinimized());
}

} // namespace
