#include "GUI.Taskbar.h"

#include "Support/TempFolder.h"
#include "TaskbarX11/ElementTools.h"
#include "TaskbarX11/X11Tools.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using namespace qvtest;

constexpr int WaitMs = 10000;

// The work area as a window manager announces it on the root window, and Qt's view of it.
bool AnnounceWorkArea(const QRect& Area) {
  const QString value = QStringLiteral("%1,%2,%3,%4").arg(Area.x()).arg(Area.y()).arg(Area.width()).arg(Area.height());
  RunTool("xprop", {"-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", value});
  return QTest::qWaitFor([&] { return QGuiApplication::primaryScreen()->availableGeometry() == Area; }, WaitMs);
}

bool WithdrawWorkArea() {
  RunTool("xprop", {"-root", "-remove", "_NET_WORKAREA"});
  const QScreen* screen = QGuiApplication::primaryScreen();
  return QTest::qWaitFor([&] { return screen->availableGeometry() == screen->geometry(); }, WaitMs);
}

class TaskbarPlacementX11Test : public testing::Test {
protected:
  // The display at the design size, as stored.
  std::unique_ptr<TTaskbarElement> MakeElement() { return MakeScreenElement(Folder.Path() / "Quorvane.ini", 120); }

  TempFolder Folder;
};

TEST_F(TaskbarPlacementX11Test, DisplayMapsBesideABottomPanel) {
  QV_REQUIRE_X11_DISPLAY();
  ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1280, 800));
  ASSERT_TRUE(AnnounceWorkArea(QRect(0, 0, 1280, 760)));
  auto element = MakeElement();
  ASSERT_TRUE(DisplayShownAt(*element, QRect(1158, 722, 120, 36)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(element->Display()));

  const QString info = WindowInfo(*element->Display());
  EXPECT_TRUE(info.contains("Map State: IsViewable")) << info.toStdString();
  EXPECT_TRUE(info.contains("Absolute upper-left X:  1158\n")) << info.toStdString();
  EXPECT_TRUE(info.contains("Absolute upper-left Y:  722\n")) << info.toStdString();
  EXPECT_TRUE(info.contains("Width: 120\n")) << info.toStdString();
  EXPECT_TRUE(info.contains("Height: 36\n")) << info.toStdString();
}

TEST_F(TaskbarPlacementX11Test, DisplayTurnsBesideALeftPanelAndGoesWithThePanel) {
  QV_REQUIRE_X11_DISPLAY();
  ASSERT_TRUE(AnnounceWorkArea(QRect(0, 0, 1280, 760)));
  auto element = MakeElement();
  ASSERT_TRUE(DisplayShownAt(*element, QRect(1158, 722, 120, 36)));

  ASSERT_TRUE(AnnounceWorkArea(QRect(48, 0, 1232, 800)));
  ASSERT_TRUE(DisplayShownAt(*element, QRect(50, 738, 44, 60)));
  EXPECT_TRUE(element->Display()->Vertical());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(element->Display()));
  const QString window = QString::number(element->Display()->winId());

  ASSERT_TRUE(WithdrawWorkArea());
  EXPECT_FALSE(element->DisplayExists());
  // Unmapped at once, destroyed once the event loop runs.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return !RunTool("xwininfo", {"-id", window}).contains("Map State: IsViewable");
      },
      WaitMs));
}

// A panel the window manager draws itself, known only from its work area: the display is
// placed beside it as a panel is (every desktop, no task-list button) and reserves no strip,
// which the next work area would give back as part of the panel.
TEST_F(TaskbarPlacementX11Test, DisplayIsOnEveryDesktopOutOfTheTaskListBesideAWindowManagersPanel) {
  QV_REQUIRE_X11_DISPLAY();
  ASSERT_TRUE(AnnounceWorkArea(QRect(0, 0, 1280, 760)));
  auto element = MakeElement();
  ASSERT_TRUE(DisplayShownAt(*element, QRect(1158, 722, 120, 36)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(element->Display()));
  const auto propertiesHold = [&](const QStringList& Lines) {
    return QTest::qWaitFor(
        [&] {
          const QString properties = WindowProperties(*element->Display());
          return std::all_of(Lines.begin(), Lines.end(),
                             [&](const QString& Line) { return properties.contains(Line); });
        },
        WaitMs);
  };
  EXPECT_TRUE(propertiesHold(
      {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_DESKTOP(CARDINAL) = 4294967295"}))
      << WindowProperties(*element->Display()).toStdString();
  EXPECT_TRUE(propertiesHold({StrutText(TStrut{}), "_NET_WM_STRUT(CARDINAL) = 0, 0, 0, 0"}))
      << WindowProperties(*element->Display()).toStdString();
}

} // namespace
