#include "GUI.FloatingGraph.h"
#include "GUI.Taskbar.Form.h"

#include "Support/TempFolder.h"
#include "TaskbarX11/X11Tools.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTest>

namespace {

using namespace qvtest;

// No system-wide hotkey: the graph's window alone is under test.
class TNoHotkey final : public TGlobalHotkey {
public:
  bool IsAvailable() const override { return false; }
  void Install(uint16_t) override {}
  void Remove() override {}
};

// Shown where an owner would put it, the display maps as a 32-bit window that stays on top,
// has no decorations and never takes the focus.
TEST(TaskbarWindowX11Test, ShownDisplayIsTranslucentOnTopUndecoratedAndTakesNoFocus) {
  QV_REQUIRE_X11_DISPLAY();
  TempFolder folder;
  TfmTaskbar form(false, nullptr, QString::fromStdString((folder.Path() / "Quorvane.ini").string()));
  form.SetOnResizeEnd([](TfmTaskbar& Sender) { Sender.move(1158, 722); });
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

  const QString info = WindowInfo(form);
  EXPECT_TRUE(info.contains(QRegularExpression("Depth: 32\\n"))) << info.toStdString();
  EXPECT_TRUE(info.contains("Map State: IsViewable")) << info.toStdString();
  EXPECT_TRUE(info.contains("Absolute upper-left X:  1158")) << info.toStdString();
  EXPECT_TRUE(info.contains("Absolute upper-left Y:  722")) << info.toStdString();

  const QString properties = WindowProperties(form);
  EXPECT_TRUE(properties.contains("_NET_WM_STATE_ABOVE")) << properties.toStdString();
  // Motif hints: flags, functions, decorations: decorations are given and none.
  const QRegularExpressionMatch motif =
      QRegularExpression("_MOTIF_WM_HINTS\\(_MOTIF_WM_HINTS\\) = (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+)")
          .match(properties);
  ASSERT_TRUE(motif.hasMatch()) << properties.toStdString();
  EXPECT_NE(motif.captured(1).toUInt(nullptr, 16) & 0x2, 0u);
  EXPECT_EQ(motif.captured(3), "0x0");
  EXPECT_TRUE(properties.contains("Client accepts input or input focus: False")) << properties.toStdString();
}

// The floating graph is one more window of the console: no second button in the panel's
// task list or the pager, also when a change of its stacking maps it anew.
TEST(TaskbarWindowX11Test, FloatingGraphStaysOutOfTheTaskList) {
  QV_REQUIRE_X11_DISPLAY();
  TempFolder folder;
  TfmFloatingGraph graph(
      TFloatingGraphParts{.SettingsPath = QString::fromStdString((folder.Path() / "Quorvane.ini").string()),
                          .Hotkey = std::make_unique<TNoHotkey>()});
  graph.ShowGraph();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&graph));
  for (const bool onTop : {false, true}) {
    SCOPED_TRACE(onTop ? "on top" : "not on top");
    const QRegularExpression skipped(
        "_NET_WM_STATE\\(ATOM\\) = .*_NET_WM_STATE_SKIP_TASKBAR, _NET_WM_STATE_SKIP_PAGER");
    // A change of flags may make the native window anew: its number is the platform window's.
    const auto properties = [&] { return RunTool("xprop", {"-id", QString::number(graph.windowHandle()->winId())}); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return graph.isVisible() && properties().contains(skipped); }, 10000))
        << properties().toStdString();
    graph.acStayOnTop().trigger();
  }
}

} // namespace
