/*
 * Tests the usage chart's geometry without drawing. Metrics supplies fixed text measures and a
 * client size, Hours and OnePoint build series, and LayoutUsageChart turns them, a first index and
 * a mode into rectangles, paging flags, grid lines and a scale. ComputeUsageAxis is checked alone
 * for its step, line count and top, and GetMaxValue for its index checks and per-mode maximum.
 */
#include "GUI.Component.UsageChartLayout.h"

#include "Common.Exceptions.h"
#include "GUI.Component.HistogramScale.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

// Text 16 high, "W" 12 wide: rows of 24, margins of 18, the plot from row 12; the size
// labels reserve 100 pixels, so 636 pixels hold 10 bars of a stride of 50.
constexpr int TenBarsWidth = 636;
// A plot 96 high: four grid lines 24 apart.
constexpr int FourLinesHeight = 12 + 96 + 24;

// The defaults give a 96-pixel plot and ten bars; tests pass other sizes for narrow or low charts.
TUsageChartMetrics Metrics(int Width = TenBarsWidth, int Height = FourLinesHeight) {
  TUsageChartMetrics metrics;
  metrics.TextHeight = 16;
  metrics.WidthOfW = 12;
  metrics.SizeWidths[0] = 40;
  metrics.SizeWidths[1] = 80;
  metrics.SizeWidths[2] = 60;
  metrics.ClientWidth = Width;
  metrics.ClientHeight = Height;
  return metrics;
}

TUsageChartSeries Hours(int Count, uint64_t Recv = 100, uint64_t Send = 50) {
  TUsageChartSeries series;
  for (int i = 0; i < Count; ++i)
    series.Add(Recv, Send, QString::number(i));
  return series;
}

TUsageChartSeries OnePoint(uint64_t Recv, uint64_t Send) { return Hours(1, Recv, Send); }

TEST(UsageChartLayoutTest, MeasuresFollowTheTextAndTheLabels) {
  const TUsageChartLayout layout = LayoutUsageChart(Metrics(), Hours(1), 0, ucmStacked);
  EXPECT_EQ(layout.RowHeight, 24);
  EXPECT_EQ(layout.Margin, 18);
  EXPECT_EQ(layout.Stride, 50);
  EXPECT_EQ(layout.LabelWidth, 100);
  EXPECT_EQ(layout.PlotTop, 12);
  EXPECT_EQ(layout.PlotBottom, FourLinesHeight - 24);
  EXPECT_EQ(layout.PageSize, 10);
  // The page buttons are squares of the text height, the next one a margin from the right edge at
  // 636 - 18 - 16 = 602, the previous one just left of it.
  EXPECT_EQ(layout.NextRect, QRect(TenBarsWidth - 18 - 16, 12, 16, 16));
  EXPECT_EQ(layout.PrevRect, layout.NextRect.translated(-16, 0));
}

TEST(UsageChartLayoutTest, PagesThroughADayTenBarsAtATime) {
  const TUsageChartSeries day = Hours(24);
  struct TCase {
    int FirstIndex;
    int First, Last;
    bool Back, Forward;
  };
  // With 24 points and pages of 10, starting at 20 leaves a short last page of 20 to 23 with no
  // step forward.
  for (const TCase& c : {TCase{0, 0, 9, false, true}, TCase{10, 10, 19, true, true}, TCase{20, 20, 23, true, false}}) {
    SCOPED_TRACE(c.FirstIndex);
    const TUsageChartLayout layout = LayoutUsageChart(Metrics(), day, c.FirstIndex, ucmStacked);
    EXPECT_EQ(layout.FirstVisible, c.First);
    EXPECT_EQ(layout.LastVisible, c.Last);
    EXPECT_EQ(layout.CanPageBack, c.Back);
    EXPECT_EQ(layout.CanPageForward, c.Forward);
    ASSERT_EQ(int(layout.Bars.size()), c.Last - c.First + 1);
    // Bars and labels share a left edge, a stride apart from the value labels' right.
    for (size_t k = 0; k < layout.Bars.size(); ++k) {
      const TUsageBar& bar = layout.Bars[k];
      EXPECT_EQ(bar.Index, c.First + int(k));
      // 2 * 18 + 100 = 136 is the first bar's left edge, and 136 + 10 * 50 = 636 is why ten bars
      // fill TenBarsWidth.
      EXPECT_EQ(bar.Recv.left(), 2 * 18 + 100 + 50 * int(k));
      // The label box starts 6 pixels left of the bar and 5 below the plot, 25 plus the width of W
      // wide and the rest of the row high.
      EXPECT_EQ(bar.LabelBox, QRect(bar.Recv.left() - 6, layout.PlotBottom + 5, 25 + 12, 24 - 5));
    }
  }
}

TEST(UsageChartLayoutTest, AShorterDayOpensOnItsLastPointAndPagesBackFromThere) {
  const TUsageChartSeries day = Hours(15);
  // An index past the end is pulled back to the last point, not to the start of a full last page,
  // so only point 14 shows.
  const TUsageChartLayout last = LayoutUsageChart(Metrics(), day, 20, ucmStacked);
  EXPECT_EQ(last.FirstVisible, 14);
  EXPECT_EQ(last.LastVisible, 14);
  EXPECT_TRUE(last.CanPageBack);
  EXPECT_FALSE(last.CanPageForward);
  // One step back from the stored index 20.
  const TUsageChartLayout previous = LayoutUsageChart(Metrics(), day, 20 - last.PageSize, ucmStacked);
  EXPECT_EQ(previous.FirstVisible, 10);
  EXPECT_EQ(previous.LastVisible, 14);
}

TEST(UsageChartLayoutTest, ANarrowChartStillShowsOneBar) {
  // 636 - 450 - 1 = 185 is one pixel short of the 136 + 50 = 186 one bar needs, so no width here
  // fits a whole stride.
  for (const int width : {0, 50, TenBarsWidth - 450 - 1}) {
    SCOPED_TRACE(width);
    const TUsageChartLayout layout = LayoutUsageChart(Metrics(width), Hours(24), 5, ucmStacked);
    EXPECT_EQ(layout.PageSize, 1);
    EXPECT_EQ(layout.FirstVisible, 5);
    EXPECT_EQ(layout.LastVisible, 5);
    EXPECT_EQ(layout.Bars.size(), 1u);
  }
}

TEST(UsageChartLayoutTest, TheStepIsTheValuePerLineRoundedUpToOneDigit) {
  struct TCase {
    uint64_t Max;
    int64_t Lines;
    uint64_t Step, GridLines, Top;
  };
  constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();
  for (const TCase& c : {
           // Worked cases: 1234 over 4 lines is 308.5, step 400, four steps to pass 1234, top
           // 1600; 5,000,000 over 3 is 1,666,667, step 2,000,000, top 6,000,000; 3 over 2 is 1.5,
           // step 2, top 4.
           TCase{1234, 4, 400, 4, 1600},
           TCase{1234, 1, 2000, 1, 2000},
           TCase{3000, 1, 3000, 1, 3000},
           TCase{3001, 1, 4000, 1, 4000},
           TCase{5000000, 3, 2000000, 3, 6000000},
           TCase{2, 3, 1, 2, 2},
           TCase{3, 2, 2, 2, 4},
           // Just above a power of ten, where a real logarithm rounds down to it.
           TCase{1000000000000001, 1, 2000000000000000, 1, 2000000000000000},
           TCase{100, 1, 100, 1, 100},
           // The step rounds to 0: no grid line, the plot's top is the largest value.
           TCase{1, 3, 0, 0, 1},
           TCase{1, 10, 0, 0, 1},
           // No room for a line, or nothing to show.
           TCase{700, 0, 0, 0, 700},
           TCase{0, 4, 0, 0, 0},
           // Beyond the 64-bit range the step and the top saturate.
           TCase{largest, 1, largest, 1, largest},
       }) {
    SCOPED_TRACE(testing::Message() << c.Max << " over " << c.Lines);
    const TUsageAxis axis = ComputeUsageAxis(c.Max, c.Lines);
    EXPECT_EQ(axis.Step, c.Step);
    EXPECT_EQ(axis.Lines, c.GridLines);
    EXPECT_EQ(axis.Top, c.Top);
  }
}

TEST(UsageChartLayoutTest, GridLinesAreLabelledInTheChartsUnits) {
  struct TCase {
    uint64_t Max;
    int PlotHeight;
    std::vector<uint64_t> Labels;
  };
  // Labels are byte counts of the axis values read in the chart's units: 1200 and 1600 are 1.2 and
  // 1.6 KB, that is 1229 and 1638 bytes, while 400 and 800 stay bytes; 2,000,000 is 2 MB,
  // 2,097,152 bytes.
  for (const TCase& c : {TCase{1234, 96, {400, 800, 1229, 1638}}, TCase{5000000, 72, {2097152, 4194304, 6291456}},
                         TCase{2, 72, {1, 2}}}) {
    SCOPED_TRACE(c.Max);
    // At one line per 24 pixels a plot of 96 asks for four lines and one of 72 for three.
    const TUsageChartLayout layout =
        LayoutUsageChart(Metrics(TenBarsWidth, 12 + c.PlotHeight + 24), OnePoint(c.Max, 0), 0, ucmStacked);
    ASSERT_EQ(layout.GridLines.size(), c.Labels.size());
    const int lines = int(c.Labels.size());
    for (int i = 0; i < lines; ++i) {
      EXPECT_EQ(layout.GridLines[size_t(i)].LabelBytes, c.Labels[size_t(i)]);
      // Evenly from the bottom line up; the topmost at the plot's top.
      EXPECT_EQ(layout.GridLines[size_t(i)].Y,
                layout.PlotTop + int(std::nearbyint((lines - 1 - i) * (double(c.PlotHeight) / lines))));
    }
    // With four lines over 96 pixels the lowest is 72 below the plot's top, one spacing above its
    // bottom.
    EXPECT_EQ(layout.GridLines.back().Y, layout.PlotTop);
  }
}

TEST(UsageChartLayoutTest, BarsAreConvertedToTheChartsUnitsBeforeScaling) {
  // 5,000,000 × 1000² / 1024² is 4,768,371.6, and the expected value drops the fraction.
  EXPECT_EQ(FromByteScale(5000000, 1024), 4768371u);
  const TUsageChartLayout layout =
      LayoutUsageChart(Metrics(TenBarsWidth, 12 + 72 + 24), OnePoint(5000000, 0), 0, ucmStacked);
  EXPECT_EQ(layout.Axis.Top, 6000000u);
  EXPECT_DOUBLE_EQ(layout.Scale, 6000000.0 / 72);
  // 4,768,371 over 83,333.3 per pixel is 57.2, so the bar is 57 pixels high and ends on the plot's
  // bottom.
  EXPECT_EQ(layout.Bars[0].Recv.height(), int(std::nearbyint(4768371 / (6000000.0 / 72))));
  EXPECT_EQ(layout.Bars[0].Recv.bottom() + 1, layout.PlotBottom);
  EXPECT_TRUE(layout.Bars[0].Send.isEmpty());
}

TEST(UsageChartLayoutTest, APlotLowerThanALineSpacingScalesToTheLargestValue) {
  // A plot of 20 pixels: no line fits, the largest value reaches the plot's top.
  const TUsageChartLayout layout =
      LayoutUsageChart(Metrics(TenBarsWidth, 12 + 20 + 24), OnePoint(600, 300), 0, ucmStacked);
  EXPECT_TRUE(layout.DrawsPlot);
  EXPECT_TRUE(layout.GridLines.empty());
  EXPECT_EQ(layout.Axis.Top, 900u);
  // 600 + 300 = 900 is the whole axis, so the two parts fill all 20 pixels, the send part on top.
  EXPECT_EQ(layout.Bars[0].Recv.height() + layout.Bars[0].Send.height(), 20);
  EXPECT_EQ(layout.Bars[0].Send.top(), layout.PlotTop);
}

TEST(UsageChartLayoutTest, TheScaleOfZeroDrawsNoBarAndOneByteFillsThePlot) {
  const TUsageChartLayout zero = LayoutUsageChart(Metrics(), Hours(3, 0, 0), 0, ucmStacked);
  // With nothing above zero the scale is 0 and every bar stays empty.
  EXPECT_EQ(zero.Scale, 0);
  EXPECT_TRUE(zero.GridLines.empty());
  for (const TUsageBar& bar : zero.Bars)
    EXPECT_TRUE(bar.Recv.isEmpty() && bar.Send.isEmpty());

  const TUsageChartLayout oneByte = LayoutUsageChart(Metrics(), OnePoint(1, 0), 0, ucmStacked);
  EXPECT_EQ(oneByte.Axis.Step, 0u);
  EXPECT_TRUE(oneByte.GridLines.empty());
  // One byte gives step 0 and no grid line, so Top is 1 and that byte spans the whole 96-pixel
  // plot.
  EXPECT_EQ(oneByte.Bars[0].Recv.height(), 96);
}

TEST(UsageChartLayoutTest, AStackedBarNeverPassesTheAxisTop) {
  // Both parts rounding up on their own must not lift the pair above the plot.
  for (const int plotHeight : {7, 24, 96, 101}) {
    for (uint64_t max = 1; max <= 60; ++max) {
      for (uint64_t recv = 0; recv <= max; ++recv) {
        const TUsageChartLayout layout =
            LayoutUsageChart(Metrics(TenBarsWidth, 12 + plotHeight + 24), OnePoint(recv, max - recv), 0, ucmStacked);
        const TUsageBar& bar = layout.Bars[0];
        ASSERT_GE(bar.Send.top(), layout.PlotTop) << plotHeight << " " << recv << "+" << max - recv;
        // top + height is used because QRect::bottom() is one less; the send part must sit exactly
        // on the receive part, and that on PlotBottom.
        ASSERT_EQ(bar.Send.top() + bar.Send.height(), bar.Recv.top());
        ASSERT_EQ(bar.Recv.top() + bar.Recv.height(), layout.PlotBottom);
      }
    }
  }
}

TEST(UsageChartLayoutTest, SideBySideHalvesShareTheBarsWidthAndTheirOwnLargestValue) {
  TUsageChartSeries series = Hours(24);
  // Points 24 and 25 land on the page from 20; stacked the second is largest at 800 + 800 = 1600,
  // alongside its halves lose to the first's 1000.
  series.Add(1000, 500, QStringLiteral("big"));
  series.Add(800, 800, QStringLiteral("bigger together"));
  series.SetMode(ucmStacked);
  const TUsageChartLayout stacked = LayoutUsageChart(Metrics(), series, 20, ucmStacked);
  EXPECT_EQ(stacked.MaxValue, 1600u);
  series.SetMode(ucmAlongside);
  const TUsageChartLayout alongside = LayoutUsageChart(Metrics(), series, 20, ucmAlongside);
  EXPECT_EQ(alongside.MaxValue, 1000u);
  EXPECT_EQ(alongside.FirstVisible, stacked.FirstVisible);
  EXPECT_EQ(alongside.LastVisible, stacked.LastVisible);
  for (size_t k = 0; k < alongside.Bars.size(); ++k) {
    const TUsageBar& bar = alongside.Bars[k];
    EXPECT_EQ(bar.Recv.left(), stacked.Bars[k].Recv.left());
    // Alongside, the bar's width is split into two 12-pixel halves from the stacked bar's left
    // edge, and only stacked bars carry a guide at their middle.
    EXPECT_EQ(bar.Recv.width(), 12);
    EXPECT_EQ(bar.Send.left(), bar.Recv.left() + 12);
    EXPECT_EQ(bar.Send.width(), 12);
    EXPECT_EQ(bar.Send.bottom(), bar.Recv.bottom());
    EXPECT_EQ(bar.GuideX, -1);
    EXPECT_EQ(stacked.Bars[k].GuideX, stacked.Bars[k].Recv.left() + 12);
  }
}

TEST(UsageChartLayoutTest, GetMaxValueTakesTheModesLargestAndChecksItsIndexes) {
  TUsageChartSeries series;
  series.Add(10, 20, QStringLiteral("a"));
  series.Add(25, 1, QStringLiteral("b"));
  // Indexes are inclusive: points 0 and 1 stacked are 30 and 26.
  EXPECT_EQ(series.GetMaxValue(0, 1), 30u);
  EXPECT_EQ(series.GetMaxValue(1, 1), 26u);
  // A range whose last index is before its first is empty and gives 0 before any index is checked,
  // even for 5 to -3.
  EXPECT_EQ(series.GetMaxValue(1, 0), 0u);
  EXPECT_EQ(series.GetMaxValue(5, -3), 0u);
  series.SetMode(ucmAlongside);
  EXPECT_EQ(series.GetMaxValue(0, 1), 25u);
  EXPECT_EQ(series.GetMaxValue(0, 0), 20u);
  // A non-empty range reaching outside the series throws std::out_of_range.
  EXPECT_THROW(series.GetMaxValue(0, 2), std::out_of_range);
  EXPECT_THROW(series.GetMaxValue(-1, 0), std::out_of_range);

  series.SetMode(static_cast<TUsageChartMode>(2));
  try {
    series.GetMaxValue(0, 1);
    FAIL() << "an unknown mode passed";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "Assertion failure (GUI.Component.UsageChart, line 495)");
  }

  TUsageChartSeries huge;
  // Stacked, max + 5 would wrap to 4 in 64 bits; the largest value is expected instead.
  huge.Add(std::numeric_limits<uint64_t>::max(), 5, QString());
  EXPECT_EQ(huge.GetMaxValue(0, 0), std::numeric_limits<uint64_t>::max());
}

TEST(UsageChartLayoutTest, NoPointOrNoPlotDrawsNothingButTheBackground) {
  struct TCase {
    int Points;
    int Height;
  };
  // No point; a plot of height 0; plots of negative height.
  for (const TCase& c : {TCase{0, FourLinesHeight}, TCase{24, 36}, TCase{24, 20}, TCase{24, 0}, TCase{24, -5}}) {
    SCOPED_TRACE(testing::Message() << c.Points << " points, height " << c.Height);
    const TUsageChartLayout layout = LayoutUsageChart(Metrics(TenBarsWidth, c.Height), Hours(c.Points), 0, ucmStacked);
    EXPECT_FALSE(layout.DrawsPlot);
    EXPECT_TRUE(layout.Bars.empty());
    EXPECT_TRUE(layout.GridLines.empty());
    EXPECT_TRUE(layout.PrevRect.isEmpty());
    EXPECT_TRUE(layout.NextRect.isEmpty());
    if (c.Points == 0) {
      EXPECT_LT(layout.LastVisible, layout.FirstVisible);
      EXPECT_FALSE(layout.CanPageBack);
      EXPECT_FALSE(layout.CanPageForward);
    }
  }
}

} // namespace
