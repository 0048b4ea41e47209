// Rate displays of two consoles beside a panel that reserves its strip, on a real X
// server: a window manager stand-in announces the work area that every mapped window's
// strut leaves, as a window manager does, so that each display's strip comes back to both
// consoles. The displays keep their size beside the panel, follow it and the screen, and
// reserve only their own strips.
#include "GUI.Taskbar.X11.h"
#include "GUI.Taskbar.h"

#include "Support/TempFolder.h"
#include "TaskbarX11/ElementTools.h"
#include "TaskbarX11/X11Tools.h"
#include "X11Connection.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

using namespace qvtest;

constexpr int WaitMs = 10000;

// Every mapped top-level window's strut, as a window manager reads them.
std::vector<TStrut> MappedStruts() {
  xcb_connection_t* connection = QtX11Connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const TXcbReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
  std::vector<TStrut> struts;
  const xcb_atom_t partial = InternAtom(connection, "_NET_WM_STRUT_PARTIAL");
  for (int i = 0; tree && i < xcb_query_tree_children_length(tree.get()); ++i) {
    const xcb_window_t window = xcb_query_tree_children(tree.get())[i];
    const TXcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    const TXcbReply<xcb_get_property_reply_t> strut(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, partial, XCB_ATOM_CARDINAL, 0, 12), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !strut ||
        xcb_get_property_value_length(strut.get()) != 48)
      continue;
    TStrut values;
    std::copy_n(static_cast<const uint32_t*>(xcb_get_property_value(strut.get())), 12, values.begin());
    struts.push_back(values);
  }
  return struts;
}

// The window manager's part: _NET_WORKAREA follows every strut, the displays' too.
class TWorkAreaAnnouncer {
public:
  TWorkAreaAnnouncer() {
    if (qApp == nullptr) return;
    FTimer.setInterval(20);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Announce(); });
    FTimer.start();
  }
  ~TWorkAreaAnnouncer() {
    if (qApp != nullptr) RunTool("xprop", {"-root", "-remove", "_NET_WORKAREA"});
  }
  Q_DISABLE_COPY_MOVE(TWorkAreaAnnouncer)

private:
  void Announce() {
    const QRect root = QGuiApplication::primaryScreen()->virtualGeometry();
    const QRect area = WorkAreaBesideStruts(root, root, MappedStruts());
    if (area == FAnnounced) return;
    FAnnounced = area;
    xcb_connection_t* connection = QtX11Connection();
    const xcb_window_t rootWindow = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const uint32_t values[] = {uint32_t(area.x()), uint32_t(area.y()), uint32_t(area.width()), uint32_t(area.height())};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, rootWindow, InternAtom(connection, "_NET_WORKAREA"),
                        XCB_ATOM_CARDINAL, 32, 4, values);
    xcb_flush(connection);
  }

  QTimer FTimer;
  QRect FAnnounced;
};

// A desktop panel: a plain window along one edge that reserves its strip.
class TTestPanel {
public:
  void Place(const QRect& Bounds, const TStrut& Strut) {
    if (!FWindow) FWindow = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
    FWindow->setGeometry(Bounds);
    FWindow->show();
    ReserveStrut(*FWindow, Strut);
  }

private:
  std::unique_ptr<QWidget> FWindow;
};

class TaskbarStrutsX11Test : public testing::Test {
protected:
  // A console's display with its own settings, Width wide as stored.
  std::unique_ptr<TTaskbarElement> MakeElement(int Width) {
    return MakeScreenElement(Folder.Path() / ("Quorvane" + std::to_string(Width) + ".ini"), Width);
  }
  // The display where Bounds says and its strut on the X server as Strut says, for a while:
  // a display that chases strips moves within the window manager's next few rounds.
  static void StaysAt(const TTaskbarElement& Element, const QRect& Bounds, const TStrut& Strut) {
    ASSERT_TRUE(DisplayShownAt(Element, Bounds))
        << Element.Display()->geometry().width() << "x" << Element.Display()->geometry().height();
    QTest::qWait(300);
    EXPECT_EQ(Element.Display()->geometry(), Bounds);
    EXPECT_TRUE(WindowProperties(*Element.Display()).contains(StrutText(Strut)))
        << WindowProperties(*Element.Display()).toStdString();
  }
  static bool WorkAreaReads(const QRect& Area) {
    return QTest::qWaitFor([&] { return RootProperty("_NET_WORKAREA") == WorkAreaText(Area); }, WaitMs);
  }

  TempFolder Folder;
  TWorkAreaAnnouncer WindowManager;
  TTestPanel Panel;
};

TEST_F(TaskbarStrutsX11Test, TwoConsolesDisplaysStayBesideAMovingPanel) {
  QV_REQUIRE_X11_DISPLAY();
  ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1280, 800));
  Panel.Place(QRect(0, 770, 1280, 30), {0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 1279});
  ASSERT_TRUE(WorkAreaReads(QRect(0, 0, 1280, 770)));

  // The panel 30 high: each display 26 high, 2 above it, its strip from the screen's bottom
  // to the display's top along the display only.
  auto first = MakeElement(120);
  StaysAt(*first, QRect(1158, 742, 120, 26), {0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 1158, 1277});
  ASSERT_TRUE(WorkAreaReads(QRect(0, 0, 1280, 742)));
  // A second console comes while the first one's strip is in the work area.
  auto second = MakeElement(200);
  StaysAt(*second, QRect(1078, 742, 200, 26), {0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 1078, 1277});
  StaysAt(*first, QRect(1158, 742, 120, 26), {0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 1158, 1277});
  EXPECT_TRUE(WorkAreaReads(QRect(0, 0, 1280, 742))) << RootProperty("_NET_WORKAREA").toStdString();

  // The panel moves to the top; both follow.
  Panel.Place(QRect(0, 0, 1280, 30), {0, 0, 30, 0, 0, 0, 0, 0, 0, 1279, 0, 0});
  StaysAt(*first, QRect(1158, 32, 120, 26), {0, 0, 58, 0, 0, 0, 0, 0, 1158, 1277, 0, 0});
  StaysAt(*second, QRect(1078, 32, 200, 26), {0, 0, 58, 0, 0, 0, 0, 0, 1078, 1277, 0, 0});
  EXPECT_TRUE(WorkAreaReads(QRect(0, 58, 1280, 742))) << RootProperty("_NET_WORKAREA").toStdString();

  // It grows to 40 while the displays' strips are the outermost: followed.
  Panel.Place(QRect(0, 0, 1280, 40), {0, 0, 40, 0, 0, 0, 0, 0, 0, 1279, 0, 0});
  StaysAt(*first, QRect(1158, 42, 120, 36), {0, 0, 78, 0, 0, 0, 0, 0, 1158, 1277, 0, 0});
  StaysAt(*second, QRect(1078, 42, 200, 36), {0, 0, 78, 0, 0, 0, 0, 0, 1078, 1277, 0, 0});

  // The second console ends: the first stays as it is, the work area keeps only its strip.
  second.reset();
  EXPECT_TRUE(WorkAreaReads(QRect(0, 78, 1280, 722))) << RootProperty("_NET_WORKAREA").toStdString();
  StaysAt(*first, QRect(1158, 42, 120, 36), {0, 0, 78, 0, 0, 0, 0, 0, 1158, 1277, 0, 0});
}

// The screen shrinks and grows back (RandR on the virtual display); the panel goes to the
// new bottom edge, as panels do, and the display with it, the same size.
TEST_F(TaskbarStrutsX11Test, DisplayFollowsTheScreenAsItIsResized) {
  QV_REQUIRE_X11_DISPLAY();
  if (RunTool("sh", {"-c", "command -v xrandr"}).isEmpty()) GTEST_SKIP() << "xrandr is missing";
  Panel.Place(QRect(0, 770, 1280, 30), {0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 1279});
  auto element = MakeElement(120);
  StaysAt(*element, QRect(1158, 742, 120, 26), {0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 1158, 1277});

  const auto resize = [](const QString& Mode, const QRect& Screen) {
    RunTool("sh", {"-c", "xrandr --newmode 1280x700 0 1280 0 0 0 700 0 0 0 2>/dev/null; "
                         "xrandr --addmode screen 1280x700 2>/dev/null; xrandr --output screen --mode " +
                             Mode + "; echo done"});
    return QTest::qWaitFor([&] { return QGuiApplication::primaryScreen()->geometry() == Screen; }, WaitMs);
  };
  ASSERT_TRUE(resize("1280x700", QRect(0, 0, 1280, 700)));
  Panel.Place(QRect(0, 670, 1280, 30), {0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 1279});
  StaysAt(*element, QRect(1158, 642, 120, 26), {0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 1158, 1277});
  EXPECT_TRUE(WorkAreaReads(QRect(0, 0, 1280, 642))) << RootProperty("_NET_WORKAREA").toStdString();

  ASSERT_TRUE(resize("1280x800", QRect(0, 0, 1280, 800)));
  Panel.Place(QRect(0, 770, 1280, 30), {0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 1279});
  StaysAt(*element, QRect(1158, 742, 120, 26), {0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 1158, 1277});
  EXPECT_TRUE(WorkAreaReads(QRect(0, 0, 1280, 742))) << RootProperty("_NET_WORKAREA").toStdString();
}

} // namespace
