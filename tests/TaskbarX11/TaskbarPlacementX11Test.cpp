#include "GUI.Taskbar.h"

#include "Support/TempFolder.h"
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
  std::unique_ptr<TTaskbarElement> MakeElement() {
    const std::filesystem::path settings = Folder.Path() / "Quorvane.ini";
    std::ofstream(settings) << "[Deskband]\nWidth=120\nHeight=60\n";
    return std::make_unique<TTaskbarElement>(std::make_unique<TScreenPanelSource>(),
                                             QString::fromStdString(settings.string()));
  }
  // The display shown at Bounds, as the process sees it.
  static bool ShownAt(const TTaskbarElement& Element, const QRect& Bounds) {
    return QTest::qWaitFor(
        [&] {
          const TfmTaskbar* display = Element.Display();
          return display != nullptr && display->isVisible() && display->geometry() == Bounds;
        },
        WaitMs);
  }

  TempFolder Folder;
};

TEST_F(TaskbarPlacementX11Test, DisplayMapsBesideABottomPanel) {
  QV_REQUIRE_X11_DISPLAY();
  ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1280, 800));
  ASSERT_TRUE(AnnounceWorkArea(QRect(0, 0, 1280, 760)));
  auto element = MakeElement();
  ASSERT_TRUE(ShownAt(*element, QRect(1158, 722, 120, 36)));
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
  ASSERT_TRUE(ShownAt(*element, QRect(1158, 722, 120, 36)));

  ASSERT_TRUE(AnnounceWorkArea(QRect(48, 0, 1232, 800)));
  ASSERT_TRUE(ShownAt(*element, QRect(50, 738, 44, 60)));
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

TEST_F(TaskbarPlacementX11Test, DisplayStaysOutOfTheTaskListAndReservesItsStripBesideThePanel) {
  QV_REQUIRE_X11_DISPLAY();
  ASSERT_TRUE(AnnounceWorkArea(QRect(0, 0, 1280, 760)));
  auto element = MakeElement();
  ASSERT_TRUE(ShownAt(*element, QRect(1158, 722, 120, 36)));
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
  EXPECT_TRUE(propertiesHold({"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}))
      << WindowProperties(*element->Display()).toStdString();
  // From the screen's bottom edge up to the display's top, along the display only.
  EXPECT_TRUE(propertiesHold({"_NET_WM_STRUT_PARTIAL(CARDINAL) = 0, 0, 0, 78, 0, 0, 0, 0, 0, 0, 1158, 1277",
                              "_NET_WM_STRUT(CARDINAL) = 0, 0, 0, 78"}))
      << WindowProperties(*element->Display()).toStdString();

  // A window manager that honours the strip announces a work area without it: the
  // display stays where it is.
  ASSERT_TRUE(AnnounceWorkArea(QRect(0, 0, 1280, 722)));
  QTest::qWait(100);
  EXPECT_EQ(element->Display()->geometry(), QRect(1158, 722, 120, 36));
}

} // namespace
