// The main window's usage windows against the real service in a network namespace of
// its own (its database seeded before the start): they cascade, take the layout the last
// one closed left, remember the normal size of a window closed maximised, and open on
// the process they were asked for.
#include "MainWindowFixture.h"

#include "Common.Format.h"
#include "Core.DB.h"
#include "GUI.UsageReport.h"
#include "Support/NetworkNamespaces.h"
#include "Support/ServiceProcess.h"

#include <QHeaderView>
#include <QStyle>

using namespace std::chrono_literals;

namespace {

// Two programs with usage today.
void SeedUsage(const std::filesystem::path& Folder) {
  TDatabase database(Folder / "Quorvane.DB");
  const TLockGuard<TSQLiteDBEx> guard(database);
  database.ExecSQL("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, FLAGS) VALUES "
                   "(1, '/usr/bin/curl', NULL, 0), (2, '/usr/bin/wget', NULL, 0)");
  const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
  for (const int process : {1, 2})
    database.ExecSQL(Format("INSERT INTO USAGE (DATE, HOUR, PROCESS_ID, RECV_BYTES, SEND_BYTES) VALUES "
                            "('%s', 9, %d, %d, 10)",
                            today.c_str(), process, 1000 * process));
}

QString FocusedName(const TfmUsageReport& Window) {
  const QModelIndex index = Window.stNames->currentIndex();
  return index.isValid() ? index.siblingAtColumn(0).data().toString() : QString();
}

class MainUsageWindowsTest : public TMainWindowFixture {
protected:
  void SetUp() override {
    const std::string reason = qvtest::NamespacesUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    SeedUsage(FServiceFolder.Path());
    FNamespace = std::make_unique<qvtest::TNamespace>();
    FService = std::make_unique<qvtest::TServiceProcess>(QV_CORE_PROGRAM, FNamespace->Name(), FServiceFolder.Path());
    ASSERT_TRUE(FService->WaitUntilListening("127.0.0.1", qvtest::Widened(20s))) << FService->Output();
  }
  // A window remembering the service with Layout; its workers live in the namespace.
  std::unique_ptr<TfmQuorvane> ReadyWindow(const TConsoleSettings& Layout) {
    TConsoleSettings settings = Layout;
    settings.Devices = {{QStringLiteral("127.0.0.1"), QString(), QString()}};
    SaveConsoleSettingsFile(settings, SettingsPath);
    const qvtest::TNamespaceScope inside(FNamespace->Name());
    auto window = MakeWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
    window->resize(900, 700);
    window->show();
    return window;
  }
  // Opens a usage window for the device, or for its program RowId, as the actions do.
  TfmUsageReport& Open(TfmQuorvane& Window, uint64_t RowId = 0) {
    const qvtest::TNamespaceScope inside(FNamespace->Name());
    const TNodeId node = Window.Model().Devices().front();
    TProcessSelected entry(Window.Model().DeviceOf(node), node);
    entry.RowId = RowId;
    const QList<TfmUsageReport*> before = Window.findChildren<TfmUsageReport*>();
    if (RowId != 0)
      Window.OpenUsageReport(entry);
    else
      Window.OpenUsageReport(TDeviceSelected(Window.Model().DeviceOf(node), node));
    for (TfmUsageReport* form : Window.findChildren<TfmUsageReport*>())
      if (!before.contains(form)) return *form;
    throw std::logic_error("no usage window opened");
  }

  qvtest::TempFolder FServiceFolder;
  std::unique_ptr<qvtest::TNamespace> FNamespace;
  std::unique_ptr<qvtest::TServiceProcess> FService;
};

} // namespace

TEST_F(MainUsageWindowsTest, WindowsCascadeByACaptionAndTakeTheRememberedLayout) {
  TConsoleSettings layout;
  layout.UsageForm.Width = 640;
  layout.UsageForm.Height = 480;
  layout.UsageForm.NamedWidth = {150, 0, 0, 90};
  // A window left minimised would open out of sight: the next ones open normal.
  layout.UsageForm.State = WindowStateMinimized;
  auto window = ReadyWindow(layout);
  TfmUsageReport& first = Open(*window);
  TfmUsageReport& second = Open(*window);
  TfmUsageReport& third = Open(*window);
  EXPECT_EQ(window->UsageFormCount(), 3u);
  const int caption = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &first);
  ASSERT_GT(caption, 0);
  EXPECT_EQ(second.pos() - first.pos(), QPoint(caption, caption));
  EXPECT_EQ(third.pos() - first.pos(), QPoint(2 * caption, 2 * caption));
  for (const TfmUsageReport* form : {&first, &second, &third}) {
    EXPECT_FALSE(form->isMinimized());
    EXPECT_EQ(form->size(), QSize(640, 480));
    EXPECT_EQ(form->stNames->header()->sectionSize(0), 150);
    EXPECT_EQ(form->stNames->header()->sectionSize(3), 90);
  }
}

TEST_F(MainUsageWindowsTest, ClosingMaximisedRemembersTheNormalSize) {
  auto window = ReadyWindow({});
  TfmUsageReport& form = Open(*window);
  form.resize(610, 430);
  form.stNames->header()->resizeSection(0, 170);
  form.showMaximized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.isMaximized(); }, WaitMs));
  form.close();
  EXPECT_EQ(window->Settings().UsageForm.State, WindowStateMaximized);
  EXPECT_EQ(window->Settings().UsageForm.Width, 610);
  EXPECT_EQ(window->Settings().UsageForm.Height, 430);
  EXPECT_EQ(window->Settings().UsageForm.NamedWidth[0], 170);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->UsageFormCount() == 0; }, WaitMs))
      << "a closed window counts no more";
}

TEST_F(MainUsageWindowsTest, UsageOfAProcessOpensOnItsRow) {
  auto window = ReadyWindow({});
  TfmUsageReport& form = Open(*window, 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return FocusedName(form) == QStringLiteral("wget"); }, WaitMs))
      << FocusedName(form).toStdString();
}
