#include "GUI.Taskbar.h"

#include "Support/TempFolder.h"
#include "TaskbarX11/X11Tools.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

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
  std::unique_ptr<TTaskbarElement> MakeElement() {
    return std::make_unique<TTaskbarElement>(std::make_unique<TScreenPanelSource>(),
                                             QString::fromStdString((Folder.Path() / "Quorvane.ini").string()));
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

} // namespace
