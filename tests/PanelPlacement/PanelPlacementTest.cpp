/*
 * Tests panel placement on a 1280x800 screen, where FindPanel takes the work area's largest
 * missing band as the panel and DisplayBounds puts the display beside it at its far end.
 * MaximumDisplayLength bounds the display's length, DisplayStrut reserves room for the display,
 * and WorkAreaBesideStruts recomputes a work area from struts as a window manager does. Several
 * tests chain these calls, so the panel or rectangle found by one feeds the next.
 */
#include "PanelPlacement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QRect& R, std::ostream* Stream) {
  *Stream << R.x() << "," << R.y() << " " << R.width() << "x" << R.height();
}

namespace {

// The screen that every FindPanel call in this file measures against.
const QRect Screen(0, 0, 1280, 800);

struct TFindCase {
  const char* Name;
  QRect WorkArea;
  std::optional<TPanel> Expected;
};

class FindPanelTest : public testing::TestWithParam<TFindCase> {};

TEST_P(FindPanelTest, TakesTheLargestBandOutsideTheWorkArea) {
  const TFindCase& c = GetParam();
  const std::optional<TPanel> panel = FindPanel(Screen, c.WorkArea);
  // ASSERT ends the test when the optional is absent, before it is dereferenced.
  ASSERT_EQ(panel.has_value(), c.Expected.has_value());
  if (!panel) return;
  EXPECT_EQ(panel->Edge, c.Expected->Edge);
  EXPECT_EQ(panel->Bounds, c.Expected->Bounds);
  EXPECT_EQ(panel->Vertical(), c.Expected->Edge == TPanelEdge::peLeft || c.Expected->Edge == TPanelEdge::peRight);
}

// Bands are the strips between the screen and the work area. For Bottom40 the work area ends at
// 760, which leaves 0,760 1280x40. In EqualTopAndBottom both strips are 30 high and 1280 wide,
// 38,400 each, and the bottom one is taken.
INSTANTIATE_TEST_SUITE_P(
    Bands, FindPanelTest,
    testing::Values(
        TFindCase{"Bottom40", QRect(0, 0, 1280, 760), TPanel{TPanelEdge::peBottom, QRect(0, 760, 1280, 40)}},
        TFindCase{"Top32", QRect(0, 32, 1280, 768), TPanel{TPanelEdge::peTop, QRect(0, 0, 1280, 32)}},
        TFindCase{"Left48", QRect(48, 0, 1232, 800), TPanel{TPanelEdge::peLeft, QRect(0, 0, 48, 800)}},
        TFindCase{"Right64", QRect(0, 0, 1216, 800), TPanel{TPanelEdge::peRight, QRect(1216, 0, 64, 800)}},
        // A top bar (1280 × 32) outweighs a left dock (48 × 800 = 38,400 < 40,960).
        TFindCase{"TopBarWithLeftDock", QRect(48, 32, 1232, 768), TPanel{TPanelEdge::peTop, QRect(0, 0, 1280, 32)}},
        // Equal areas: bottom before top.
        TFindCase{"EqualTopAndBottom", QRect(0, 30, 1280, 740), TPanel{TPanelEdge::peBottom, QRect(0, 770, 1280, 30)}},
        TFindCase{"None", Screen, std::nullopt}, TFindCase{"EmptyWorkArea", QRect(), std::nullopt}),
    [](const testing::TestParamInfo<TFindCase>& Info) { return std::string(Info.param.Name); });

struct TBoundsCase {
  const char* Name;
  QRect WorkArea;
  int UserLength;
  QRect Expected;
};

class DisplayBoundsTest : public testing::TestWithParam<TBoundsCase> {};

// Worked from BottomWithin: the panel is 40 high, so the display is 40 - 4 = 36 high and ends at y
// 758, 2 above the panel's top at 760. Its right end, 1158 + 120 = 1278, lies 2 short of 1280. The
// rows expect a thickness of at least 20 (BottomThin: panel 16, display 20). They also expect a
// length between 20 and the work area's length less 4 (BottomLonger: 1276; TopBarWithRightDock:
// 1250 - 4 = 1246).
TEST_P(DisplayBoundsTest, LiesBesideThePanelAtItsEnd) {
  const TBoundsCase& c = GetParam();
  const std::optional<TPanel> panel = FindPanel(Screen, c.WorkArea);
  ASSERT_TRUE(panel.has_value());
  const QRect bounds = DisplayBounds(*panel, c.WorkArea, c.UserLength);
  EXPECT_EQ(bounds, c.Expected);
  // Never over the panel.
  EXPECT_FALSE(bounds.intersects(panel->Bounds));
}

INSTANTIATE_TEST_SUITE_P(Edges, DisplayBoundsTest,
                         testing::Values(
                             // Bottom panel 40 high: 36 high, 2 above it, its right end 2 off the screen's edge.
                             TBoundsCase{"BottomWithin", QRect(0, 0, 1280, 760), 120, QRect(1158, 722, 120, 36)},
                             TBoundsCase{"BottomLonger", QRect(0, 0, 1280, 760), 5000, QRect(2, 722, 1276, 36)},
                             TBoundsCase{"BottomBelowMinimum", QRect(0, 0, 1280, 760), 5, QRect(1258, 722, 20, 36)},
                             TBoundsCase{"BottomThin", QRect(0, 0, 1280, 784), 120, QRect(1158, 762, 120, 20)},
                             TBoundsCase{"TopWithin", QRect(0, 32, 1280, 768), 100, QRect(1178, 34, 100, 28)},
                             TBoundsCase{"TopLonger", QRect(0, 32, 1280, 768), 1300, QRect(2, 34, 1276, 28)},
                             TBoundsCase{"TopBelowMinimum", QRect(0, 32, 1280, 768), 0, QRect(1258, 34, 20, 28)},
                             TBoundsCase{"TopThin", QRect(0, 10, 1280, 790), 100, QRect(1178, 12, 100, 20)},
                             // Left panel 48 wide: 44 wide, 2 right of it, its bottom 2 off the screen's edge.
                             TBoundsCase{"LeftWithin", QRect(48, 0, 1232, 800), 60, QRect(50, 738, 44, 60)},
                             TBoundsCase{"LeftLonger", QRect(48, 0, 1232, 800), 900, QRect(50, 2, 44, 796)},
                             TBoundsCase{"LeftBelowMinimum", QRect(48, 0, 1232, 800), -7, QRect(50, 778, 44, 20)},
                             TBoundsCase{"LeftThin", QRect(16, 0, 1264, 800), 60, QRect(18, 738, 20, 60)},
                             TBoundsCase{"RightWithin", QRect(0, 0, 1216, 800), 60, QRect(1154, 738, 60, 60)},
                             TBoundsCase{"RightLonger", QRect(0, 0, 1216, 800), 801, QRect(1154, 2, 60, 796)},
                             TBoundsCase{"RightBelowMinimum", QRect(0, 0, 1216, 800), 19, QRect(1154, 778, 60, 20)},
                             TBoundsCase{"RightThin", QRect(0, 0, 1260, 800), 60, QRect(1238, 738, 20, 60)},
                             // A narrow right dock beside a top bar: the display stays inside the work area.
                             TBoundsCase{"TopBarWithRightDock", QRect(0, 32, 1250, 768), 2000, QRect(2, 34, 1246, 28)}),
                         [](const testing::TestParamInfo<TBoundsCase>& Info) { return std::string(Info.param.Name); });

// 1276 is the work area's width of 1280 less 2 at each end; 796 is the vertical work area's height
// of 800 less the same.
TEST(PanelPlacementTest, MaximumLengthIsThePanelWithinTheWorkAreaLessTheMargins) {
  const QRect work(0, 0, 1280, 760);
  EXPECT_EQ(MaximumDisplayLength(*FindPanel(Screen, work), work), 1276);
  const QRect vertical(48, 0, 1232, 800);
  EXPECT_EQ(MaximumDisplayLength(*FindPanel(Screen, vertical), vertical), 796);
}

// Struts follow the field order of the EWMH _NET_WM_STRUT_PARTIAL property: left, right, top and
// bottom, then a start and end pair for each edge in that order, with inclusive ends.
TEST(PanelPlacementTest, StripCoversTheDisplaysLengthAndReservesNoMoreThanThePanelAndTheDisplay) {
  struct TCase {
    const char* Name;
    QRect WorkArea;
    int UserLength;
    TStrut Expected;
  };
  // For Bottom the display starts at y 722, so 800 - 722 = 78 is reserved from the bottom, over x
  // 1158 to 1158 + 120 - 1 = 1277. For Right, 1280 - 1154 = 126 is reserved from the right.
  const TCase cases[] = {
      // Display (1158, 722) 120 × 36: from the screen's bottom up to its top, x 1158 to 1277.
      {"Bottom", QRect(0, 0, 1280, 760), 120, {0, 0, 0, 78, 0, 0, 0, 0, 0, 0, 1158, 1277}},
      // Display (1178, 34) 100 × 28.
      {"Top", QRect(0, 32, 1280, 768), 100, {0, 0, 62, 0, 0, 0, 0, 0, 1178, 1277, 0, 0}},
      // Display (50, 738) 44 × 60.
      {"Left", QRect(48, 0, 1232, 800), 60, {94, 0, 0, 0, 738, 797, 0, 0, 0, 0, 0, 0}},
      // Display (1154, 738) 60 × 60.
      {"Right", QRect(0, 0, 1216, 800), 60, {0, 126, 0, 0, 0, 0, 738, 797, 0, 0, 0, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPanel panel = *FindPanel(Screen, c.WorkArea);
    const QRect display = DisplayBounds(panel, c.WorkArea, c.UserLength);
    const TStrut strut = DisplayStrut(panel.Edge, display, Screen);
    EXPECT_EQ(strut, c.Expected);
    // A window manager's work area with the strip ends at the display's far side.
    const QRect withStrip = WorkAreaBesideStruts(Screen, Screen, {strut});
    EXPECT_TRUE(withStrip.contains(c.WorkArea.intersected(withStrip)));
    EXPECT_FALSE(withStrip.intersects(display));
    // For Bottom, the strip's work area ends at y 721. It misses the display at 722, but touches
    // it once grown by a pixel.
    EXPECT_TRUE(withStrip.adjusted(-1, -1, 1, 1).intersects(display)) << "ends right at the display";
  }
}

struct TStrutsCase {
  const char* Name;
  QRect Screen;
  std::vector<TStrut> Struts;
  QRect Expected;
};

class WorkAreaBesideStrutsTest : public testing::TestWithParam<TStrutsCase> {};

// The whole X screen: two monitors side by side, the second lower.
const QRect Root(0, 0, 2560, 1024);

// Struts count from the root's edges, not the monitor's. In BottomOfTheTallerMonitor, 30 from 1024
// leaves y 0 to 993, a height of 994.
TEST_P(WorkAreaBesideStrutsTest, LeavesWhatAWindowManagerLeaves) {
  const TStrutsCase& c = GetParam();
  EXPECT_EQ(WorkAreaBesideStruts(c.Screen, Root, c.Struts), c.Expected);
}

// Left ends at y 800, 224 above the root's bottom, so a bottom strut must be thicker than 224 to
// reach it.
const QRect Left(0, 0, 1280, 800);
const QRect Right(1280, 0, 1280, 1024);

// In TwoOnOneEdge, the 250 strut reaches up to 1024 - 250 = 774 over x 700 to 1279, which gives a
// height of 774; the 30 one starts at 994, below this monitor. In Everything, 2000 from the bottom
// covers the whole monitor and leaves an empty rectangle.
INSTANTIATE_TEST_SUITE_P(
    Struts, WorkAreaBesideStrutsTest,
    testing::Values(
        TStrutsCase{"None", Left, {}, Left},
        // A bottom panel on the right monitor: measured from the root's bottom edge.
        TStrutsCase{"BottomOfTheTallerMonitor",
                    Right,
                    {{0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 1280, 2559}},
                    QRect(1280, 0, 1280, 994)},
        TStrutsCase{"BottomPanelOfTheOtherMonitor", Left, {{0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 1280, 2559}}, Left},
        TStrutsCase{"TopAndLeftOfTheLeftMonitor",
                    Left,
                    {{0, 0, 28, 0, 0, 0, 0, 0, 0, 1279, 0, 0}, {48, 0, 0, 0, 28, 799, 0, 0, 0, 0, 0, 0}},
                    QRect(48, 28, 1232, 772)},
        TStrutsCase{"RightDockOfTheRightMonitor",
                    Right,
                    {{0, 64, 0, 0, 0, 0, 0, 1023, 0, 0, 0, 0}},
                    QRect(1280, 0, 1216, 1024)},
        // The older property: along the whole edge.
        TStrutsCase{
            "WholeEdge", Left, {{0, 0, 40, 0, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF}}, QRect(0, 40, 1280, 760)},
        // Two panels on one edge: the thicker counts.
        TStrutsCase{"TwoOnOneEdge",
                    Left,
                    {{0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 600}, {0, 0, 0, 250, 0, 0, 0, 0, 0, 0, 700, 1279}},
                    QRect(0, 0, 1280, 774)},
        TStrutsCase{"Everything", Left, {{0, 0, 0, 2000, 0, 0, 0, 0, 0, 0, 0, 2559}}, QRect()}),
    [](const testing::TestParamInfo<TStrutsCase>& Info) { return std::string(Info.param.Name); });

} // namespace
