#include "GUI.Install.h"
#include "GUI.Startup.h"

#include "Common.Exceptions.h"

#include "Support/QtPrinters.h"
#include "Support/TempFolder.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr int WaitMs = 10000;

// A console start (with a stand-in main window) as a real process in the test's runtime
// folder; started with "-auto", its window stays hidden.
class TConsoleStart {
public:
  explicit TConsoleStart(const QString& RuntimeFolder, const QStringList& Arguments = {"-auto"}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", RuntimeFolder);
    FProcess.setProcessEnvironment(environment);
    FProcess.start(QV_INSTALL_PROBE, Arguments);
  }
  ~TConsoleStart() {
    if (FProcess.state() != QProcess::NotRunning) {
      FProcess.kill();
      FProcess.waitForFinished(WaitMs);
    }
  }

  QProcess& Process() { return FProcess; }
  // Waits until the process has written Line (all of its output so far is kept).
  bool WaitForLine(const QByteArray& Line, int Count = 1) {
    return QTest::qWaitFor(
        [&] {
          FOutput += FProcess.readAllStandardOutput();
          return FOutput.count(Line + '\n') >= Count;
        },
        WaitMs);
  }
  bool Ended() { return FProcess.state() == QProcess::NotRunning || FProcess.waitForFinished(WaitMs); }
  bool EndedWell() { return Ended() && FProcess.exitStatus() == QProcess::NormalExit && FProcess.exitCode() == 0; }
  QByteArray Output() { return FOutput += FProcess.readAllStandardOutput(); }

private:
  QProcess FProcess;
  QByteArray FOutput;
};

class InstallTest : public testing::Test {
protected:
  qvtest::TempFolder Folder;
  QString Runtime = QString::fromStdString(Folder.Path().string());
};

TEST_F(InstallTest, LaterStartShowsTheFirstConsoleOrMakesItAskForAttentionAndEnds) {
  TConsoleStart first(Runtime);
  ASSERT_TRUE(first.WaitForLine("first"));
  EXPECT_FALSE(first.Output().contains("shown")) << "started with -auto, the window stays hidden";

  TConsoleStart later(Runtime, {"/AUTO"});
  EXPECT_TRUE(later.EndedWell()) << later.Process().readAllStandardError().toStdString();
  EXPECT_EQ(later.Output(), "");
  EXPECT_TRUE(first.WaitForLine("shown"));

  // Now that the window is visible, a later start only makes it ask for attention.
  TConsoleStart whileVisible(Runtime, {});
  EXPECT_TRUE(whileVisible.EndedWell());
  QTest::qWait(200);
  EXPECT_EQ(first.Output(), "first\nshown\n");
  EXPECT_EQ(first.Process().state(), QProcess::Running);

  struct stat status {};
  ASSERT_EQ(stat(QFile::encodeName(Runtime + "/Orvindel Quorvane.socket").constData(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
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
    killed.Process().kill();
    ASSERT_TRUE(killed.Ended());
  }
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
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        ended = 0;
        for (auto& start : starts)
          if (start->Process().state() == QProcess::NotRunning)
            ++ended;
          else if (start->Output().contains("first\n"))
            first = start.get();
        return ended == Count - 1 && first != nullptr;
      },
      WaitMs));
  for (auto& start : starts)
    if (start.get() != first) {
      EXPECT_TRUE(start->EndedWell());
    }
  EXPECT_TRUE(first->WaitForLine("shown"));
}

TEST_F(InstallTest, LockIsTakenOncePerUserInOneProcessToo) {
  TInstallMutex first(InstallMutexName, Runtime);
  TInstallMutex later(InstallMutexName, Runtime);
  EXPECT_TRUE(first.IsFirst());
  EXPECT_FALSE(later.IsFirst());
  QSignalSpy heard(&first, &TInstallMutex::AnotherStart);
  EXPECT_TRUE(later.NotifyFirst());
  EXPECT_TRUE(heard.wait(WaitMs));
  EXPECT_EQ(heard.count(), 1);

  // The next name is another console's.
  TInstallMutex other("Other", Runtime);
  EXPECT_TRUE(other.IsFirst());
}

TEST_F(InstallTest, RuntimeFolderOpenToOthersIsRefused) {
  ASSERT_EQ(chmod(Folder.Path().c_str(), 0755), 0);
  EXPECT_THROW(TInstallMutex(InstallMutexName, Runtime), Exception);
  EXPECT_THROW(TInstallMutex(InstallMutexName, Runtime + "/missing"), Exception);
  EXPECT_FALSE(QFile::exists(Runtime + "/Orvindel Quorvane.lock"));
}

TEST(ShowOrAlertTest, HiddenWindowIsShownAVisibleOneIsNot) {
  QWidget window;
  int shown = 0;
  const auto showApp = [&] {
    ++shown;
    window.show();
  };
  ShowOrAlert(window, showApp);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(window.isVisible());
  ShowOrAlert(window, showApp);
  EXPECT_EQ(shown, 1);
}

} // namespace
