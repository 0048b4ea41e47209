/*
 * Checks the floating graph's rules as plain functions: its INI section read with defaults,
 * clamping and placement and written back in a fixed key order; a slider's pointer-to-value and
 * value-to-width mapping, both rounding half to even; and a state switch's cells and hit test. The
 * two rectangles below are the only shared state.
 */
#include "GUI.Component.StateSwitch.Cells.h"
#include "GUI.FloatingGraph.Settings.h"
#include "GUI.FloatingGraph.SliderScale.h"

#include <gtest/gtest.h>

namespace {

// A place is kept while its centre lies on Desktop, but a replaced one is centred in the work
// area: 400 x 100 gives ((1920 - 400) / 2, (1040 - 100) / 2) = (760, 470).
const QRect WorkArea(0, 0, 1920, 1040);
const QRect Desktop(0, 0, 1920, 1080);

TEST(FloatingGraphSettingsTest, NoSectionGivesACentredOpaqueGraphWithoutHotkey) {
  const TGraphSettings settings = ReadGraphSettings(TIniFile(), QRect(100, 50, 1001, 701), Desktop);
  EXPECT_FALSE(settings.AutoOpen);
  EXPECT_FALSE(settings.StayOnTop);
  EXPECT_FALSE(settings.ProcessMode);
  EXPECT_EQ(settings.Transparency, 255);
  EXPECT_EQ(settings.Hotkey, 0);
  EXPECT_EQ(settings.Width, 500);
  EXPECT_EQ(settings.Height, 200);
  // 100 + 1001 div 2 - 250, 50 + 701 div 2 - 100.
  EXPECT_EQ(settings.Left, 350);
  EXPECT_EQ(settings.Top, 300);
}

TEST(FloatingGraphSettingsTest, WrittenValuesReadBackInTheirOrder) {
  // The section already holds keys, one unknown; after writing only the nine setting keys remain,
  // in fixed order.
  TIniFile ini = TIniFile::Parse("[Graph]\nHeight=1\nOther=x\nAutoOpen=0\n");
  const TGraphSettings written{true, true, true, 128, 0x4000 | 0x8000 | 0x4B, 40, 30, 640, 320};
  WriteGraphSettings(ini, written);

  QStringList names;
  for (const TIniEntry& entry : ini.ReadSectionValues(u"Graph"))
    names.append(entry.Name);
  EXPECT_EQ(names, (QStringList{"AutoOpen", "StayOnTop", "ProcessMode", "Transparency", "Hotkey", "Top", "Left",
                                "Width", "Height"}));
  // Parsing the written text back gives equal values, so every field survives.
  EXPECT_EQ(ReadGraphSettings(TIniFile::Parse(ini.Text()), WorkArea, Desktop), written);
}

TEST(FloatingGraphSettingsTest, APlaceWhoseCentreIsOffEveryScreenIsCentredWithItsSize) {
  struct TCase {
    int Left;
    int Top;
    bool Kept;
  };
  // A 400 x 100 window: its centre is 200 right of and 50 below its corner.
  const TCase cases[] = {
      {2000, 100, false},     // a removed monitor on the right
      {1719, 1029, true},     // centre (1919, 1079): the last pixel
      {1720, 100, false},     // centre on the right edge, which is excluded
      {100, 1030, false},     // centre on the bottom edge
      {-200, -50, true},      // centre (0, 0)
      {-201, 100, false},     // centre left of the desktop
      {2147483000, 0, false}, // no wrap near the end of the range
  };
  // A place is kept when 0 <= Left + 200 < 1920 and 0 <= Top + 50 < 1080; the case near the int
  // maximum checks the sum does not wrap into range.
  for (const TCase& test : cases) {
    const TIniFile ini = TIniFile::Parse(
        QStringLiteral("[Graph]\nWidth=400\nHeight=100\nLeft=%1\nTop=%2\n").arg(test.Left).arg(test.Top).toUtf8());
    const TGraphSettings settings = ReadGraphSettings(ini, WorkArea, Desktop);
    const QString name = QStringLiteral("%1,%2").arg(test.Left).arg(test.Top);
    EXPECT_EQ(QPoint(settings.Left, settings.Top), test.Kept ? QPoint(test.Left, test.Top) : QPoint(760, 470))
        << name.toStdString();
    EXPECT_EQ(QSize(settings.Width, settings.Height), QSize(400, 100)) << name.toStdString();
  }
}

TEST(FloatingGraphSettingsTest, TransparencyIsKeptWithinTheVisibleRange) {
  // Stored values are clamped to 50..255, and text that is no number gives the default 255.
  const std::pair<const char*, int> cases[] = {{"-5", 50},   {"49", 50},   {"50", 50},    {"200", 200},
                                               {"255", 255}, {"256", 255}, {"1000", 255}, {"x", 255}};
  for (const auto& [stored, expected] : cases) {
    const TIniFile ini = TIniFile::Parse(QByteArray("[Graph]\nTransparency=") + stored + "\n");
    EXPECT_EQ(ReadGraphSettings(ini, WorkArea, Desktop).Transparency, expected) << stored;
  }
}

TEST(SliderScaleTest, PointerPositionsGiveTheirValues) {
  // A 111 x 30 slider: its track runs from x 6 to 105 (100 pixels), y 6 to 24.
  const QRect track = SliderTrack(QSize(111, 30));
  ASSERT_EQ(track, QRect(6, 6, 100, 19));
  struct TCase {
    QPoint Point;
    int Expected;
  };
  // Value is 50 + (x - 6) x 205 / 100, rounded half to even: x 56 gives 152.5, so 152, x 105 gives
  // 253, x 106 the full 255; (56, 2) and (56, 25), above and below the track, keep the current 77.
  const TCase cases[] = {
      {{6, 10}, 50},    {{0, 10}, 50},   {{5, 10}, 50}, {{105, 10}, 253}, {{106, 10}, 255},
      {{300, 10}, 255}, {{56, 10}, 152}, {{56, 2}, 77}, {{56, 25}, 77},   {{-10, 2}, 50},
  };
  for (const TCase& test : cases)
    EXPECT_EQ(SliderPosAt(track, test.Point, 50, 255, 77), test.Expected) << test.Point.x() << "," << test.Point.y();
  // Filled width is (value - min) / (max - min) x width, rounded half to even.
  EXPECT_EQ(SliderFilledWidth(100, 50, 50, 255), 0);
  EXPECT_EQ(SliderFilledWidth(100, 255, 50, 255), 100);
  EXPECT_EQ(SliderFilledWidth(2, 1, 0, 4), 0); // 0.5 rounds to even
  EXPECT_EQ(SliderFilledWidth(6, 1, 0, 4), 2); // 1.5 rounds to even
  EXPECT_EQ(RoundHalfEven(250.5), 250);
}

TEST(StateSwitchCellsTest, CellsSplitTheInnerAreaAndTheLastTakesTheRest) {
  // Inside a 2-pixel border the 201 inner pixels split into 100 each and the last cell takes the
  // remaining 101; a count of 0 or too narrow an area gives no cells.
  const std::vector<QRect> cells = StateSwitchCells(QSize(205, 24), 2);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0], QRect(2, 2, 100, 20));
  EXPECT_EQ(cells[1], QRect(102, 2, 101, 20));
  EXPECT_TRUE(StateSwitchCells(QSize(205, 24), 0).empty());
  EXPECT_TRUE(StateSwitchCells(QSize(5, 24), 2).empty());

  struct TCase {
    QPoint Point;
    int Selected;
    int Hit;
  };
  // The hit is the cell under the point, or -1 for the selected cell, the border and anything
  // outside the inner area; x 101 is cell 0's last pixel, x 102 cell 1's first.
  const TCase cases[] = {
      {{50, 10}, 1, 0},  {{50, 10}, 0, -1},  {{150, 10}, 0, 1},  {{102, 10}, 0, 1},
      {{101, 10}, 1, 0}, {{203, 10}, 0, -1}, {{150, 22}, 0, -1}, {{1, 10}, 1, -1},
  };
  for (const TCase& test : cases)
    EXPECT_EQ(StateSwitchHit(cells, test.Selected, test.Point), test.Hit) << test.Point.x() << "," << test.Point.y();
}

} // namespace
