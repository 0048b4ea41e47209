#include "GUI.Taskbar.Form.h"

#include "Support/TempFolder.h"
#include "TaskbarX11/X11Tools.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTest>

namespace {

using namespace qvtest;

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

} // namespace
