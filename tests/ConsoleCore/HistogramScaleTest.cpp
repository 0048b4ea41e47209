#include "GUI.Component.HistogramScale.h"

#include "Common.Lang.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// A layout whose plot is PlotHeight pixels high: the plot's top lies at -2 + T div 2.
THistogramLayout LayoutFor(int PlotHeight, bool Logarithmic, int TextHeight = 13) {
  return {1000, PlotHeight - 2 + TextHeight / 2, TextHeight, 100, false, Logarithmic};
}

std::vector<uint64_t> Samples(uint64_t Value = 0) { return std::vector<uint64_t>(HistogramSamples, Value); }

struct TLinearCase {
  const char* Name;
  int PlotHeight;
  uint64_t Max;
  uint64_t Step;
  uint64_t LineCount;
  double UnitsPerPixel;
};

TEST(HistogramScaleTest, LinearScaleRoundsTheStepUpToOneSignificantDigit) {
  const TLinearCase cases[] = {
      // 150 px with a spacing of 20: 7 lines of 176,366.7, rounded to 200,000.
      {"example", 150, 1'234'567, 200'000, 7, 1'400'000.0 / 150},
      {"exact step", 150, 1'400'000, 200'000, 7, 1'400'000.0 / 150},
      // One line fewer than the plot holds when the rounded step covers the maximum.
      {"fewer lines", 150, 1'000'001, 200'000, 6, 1'200'000.0 / 150},
      {"lower than a spacing", 19, 5000, 0, 0, 5000.0 / 19},
      // The step rounds to 0: the lines stay, values are drawn one pixel per unit.
      {"one byte", 150, 1, 0, 7, 0},
      {"all zero", 150, 0, 0, 0, 0},
      // The rounded top passes the 64-bit range and stays at its end.
      {"largest", 150, std::numeric_limits<uint64_t>::max(), 3'000'000'000'000'000'000, 7,
       double(std::numeric_limits<uint64_t>::max()) / 150},
  };
  for (const TLinearCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const THistogramScale scale = ComputeScale(LayoutFor(c.PlotHeight, false), c.Max);
    EXPECT_EQ(scale.Plot.Height(), c.PlotHeight);
    EXPECT_EQ(scale.Step, c.Step);
    EXPECT_EQ(scale.LineCount, c.LineCount);
    EXPECT_NEAR(scale.UnitsPerPixel, c.UnitsPerPixel, 1e-6);
  }
}

TEST(HistogramScaleTest, PlotLeavesRoomForTheTimeAxisAndTheLabels) {
  THistogramLayout layout{640, 200, 13, 90, true, false};
  const THistogramScale scale = ComputeScale(layout, 0);
  EXPECT_EQ(scale.Plot.Left, -2);
  EXPECT_EQ(scale.Plot.Top, 4);
  EXPECT_EQ(scale.Plot.Right, 550);
  EXPECT_EQ(scale.Plot.Bottom, 200 - 16); // Round(15.6)
}

TEST(HistogramScaleTest, LinearGridLabelsNameEveryStepUpToTheTop) {
  const THistogramLayout layout = LayoutFor(150, false);
  std::vector<TGridLine> lines;
  GridLines(ComputeScale(layout, 1'234'567), layout, lines);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.front().Value, 200'000u);
  EXPECT_EQ(lines.front().Y, 4 + 129); // Round(6 x 150 / 7) below the top
  EXPECT_EQ(lines.back().Value, 1'400'000u);
  EXPECT_EQ(lines.back().Y, 4);

  GridLines(ComputeScale(layout, 1), layout, lines);
  ASSERT_EQ(lines.size(), 7u);
  for (const TGridLine& line : lines)
    EXPECT_EQ(line.Value, 0u);
  GridLines(ComputeScale(layout, 0), layout, lines);
  EXPECT_TRUE(lines.empty());
}

TEST(HistogramScaleTest, LogarithmicGridSpreadsTheDecadesOverTheLines) {
  // 80 px with a spacing of 20: 4 lines over the 7 decades of 5,000,000.
  const THistogramLayout layout = LayoutFor(80, true);
  const THistogramScale scale = ComputeScale(layout, 5'000'000);
  EXPECT_EQ(scale.Decades, 7);
  EXPECT_EQ(scale.LogHeight, 80);
  std::vector<TGridLine> lines;
  GridLines(scale, layout, lines);
  const std::vector<uint64_t> expected{56, 3'162, 177'828, 10'000'000};
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Value, expected[i]);
    EXPECT_EQ(lines[i].Y, scale.Plot.Bottom - 20 * int(i + 1));
  }

  GridLines(ComputeScale(layout, 0), layout, lines);
  EXPECT_TRUE(lines.empty());
}

TEST(HistogramScaleTest, DecadesCountDigitsExactly) {
  const struct {
    uint64_t Max;
    int Decades;
  } cases[] = {{0, 0},
               {1, 0},
               {2, 1},
               {10, 1},
               {11, 2},
               {999'999'999'999'999, 15},
               {1'000'000'000'000'000, 15},
               {1'000'000'000'000'001, 16},
               {std::numeric_limits<uint64_t>::max(), 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Max);
    EXPECT_EQ(ComputeScale(LayoutFor(100, true), c.Max).Decades, c.Decades);
  }
}

TEST(HistogramScaleTest, ConversionsPutDecimalStepsOnBinaryUnits) {
  const struct {
    uint64_t (*Convert)(uint64_t, int);
    int Multiplier;
    uint64_t Value;
    uint64_t Expected;
  } cases[] = {
      {ToByteScale, 1024, 200'000, 204'800},
      {ToByteScale, 1024, 999, 999},
      {ToByteScale, 1024, 0, 0},
      {ToByteScale, 1024, 1'000'000, 1'048'576},
      {FromByteScale, 1024, 1'048'576, 1'000'000},
      {FromByteScale, 1024, 0, 0},
      {ToByteScale, 1000, 1'234'567, 1'234'567},
      {FromByteScale, 1000, 1'234'567, 1'234'567},
      {ToByteScale, 1024, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(c.Convert(c.Value, c.Multiplier), c.Expected);
  }
}

TEST(HistogramScaleTest, VisibleMaxTakesFiveSecondMeansOfTheShownColumns) {
  std::vector<uint64_t> recv = Samples();
  std::vector<uint64_t> send = Samples();
  recv[10] = 1000;  // shown: the windows of 6 to 10 hold it, mean 200
  send[500] = 5000; // beyond the plot's width from offset 0
  EXPECT_EQ(VisibleMax(recv, send, 0, 300), 200u);
  EXPECT_EQ(VisibleMax(recv, send, 300, 300), 1000u);
  // The last window ends at the oldest sample; the last four start no window.
  std::vector<uint64_t> tail = Samples();
  tail[HistogramSamples - 1] = 1'000'000;
  EXPECT_EQ(VisibleMax(tail, Samples(), HistogramSamples - 100, 300), 200'000u);
  tail[HistogramSamples - 1] = 0;
  tail[HistogramSamples - 2] = 1'000'000;
  tail[HistogramSamples - 3] = 1'000'000;
  EXPECT_EQ(VisibleMax(tail, Samples(), HistogramSamples - 100, 300), 400'000u);
  EXPECT_EQ(VisibleMax(Samples(), Samples(), 0, 1000), 0u);
  EXPECT_EQ(VisibleMax(tail, tail, HistogramSamples, 1000), 0u);
}

TEST(HistogramScaleTest, SeriesValueAveragesFiveSamplesAndUsesSingleOnesAtTheEnd) {
  std::vector<uint64_t> samples(HistogramSamples);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = i * 10;
  const int last = HistogramSamples - 1;
  const struct {
    const char* Name;
    uint8_t LineType;
    int StepCount;
    int Index;
    uint64_t Expected;
  } cases[] = {
      {"mean of the next five", 0, 0, 0, 20},
      {"line type 1 the same", 1, 7, 3, 50},
      {"last full window", 0, 0, last - 4, uint64_t(last - 2) * 10},
      {"single sample at the end", 0, 0, last - 3, uint64_t(last - 3) * 10},
      {"the oldest sample", 1, 0, last, uint64_t(last) * 10},
      // Groups of five aligned to the steps since the last clear: 5 to 9 right after it,
      // 8 to 12 after three steps.
      {"groups after clear", 2, 0, 7, 70},
      {"groups after three steps", 2, 3, 7, 100},
      {"group of index 0 after three steps", 2, 3, 0, 50},
      // The last group passes the end: its samples beyond are left out, still over 5.
      {"group past the end", 2, 3, last, (uint64_t(last - 1) + last) * 10 / 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SeriesValue(samples, c.Index, {c.LineType, c.StepCount, 1000, false}), c.Expected);
  }
}

TEST(HistogramScaleTest, SeriesHeightFollowsTheScale) {
  const THistogramScale linear = ComputeScale(LayoutFor(150, false), 1'234'567);
  const THistogramScale oneByte = ComputeScale(LayoutFor(150, false), 1);
  const THistogramScale log = ComputeScale(LayoutFor(100, true), 99'999); // 5 decades, 100 px
  const TSeriesStyle linearStyle{0, 0, 1000, false};
  const TSeriesStyle logStyle{0, 0, 1000, true};
  const struct {
    const char* Name;
    const THistogramScale& Scale;
    const TSeriesStyle& Style;
    uint64_t Value;
    int Height;
  } cases[] = {
      {"zero", linear, linearStyle, 0, 0},
      {"per pixel", linear, linearStyle, 700'001, 75},
      {"top", linear, linearStyle, 1'400'010, 150},
      {"one pixel per unit", oneByte, linearStyle, 1, 1},
      {"log zero at the bottom", log, logStyle, 0, 0},
      {"one byte at 0.2 decades", log, logStyle, 1, 4},
      {"log decades", log, logStyle, 1000, 60},
      // Values above the visible maximum stay inside the plot on both scales.
      {"above the top", linear, linearStyle, 1'000'000'000, 150},
      {"above the top unscaled", oneByte, linearStyle, std::numeric_limits<uint64_t>::max(), 150},
      {"above the log top", log, logStyle, 1'000'000'000'000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SeriesHeight(c.Value, c.Scale, c.Style), c.Height);
  }
  // A single value at the plot's top covers its rows from the top down.
  std::vector<uint64_t> samples(HistogramSamples, 5'000'000'000);
  EXPECT_EQ(SeriesY(samples, 0, linear, linearStyle), linear.Plot.Top - 1);
  // Values go through FromByteScale: 1 MiB is 1,000,000 on the decimal scale.
  EXPECT_EQ(SeriesHeight(1'048'576, linear, {0, 0, 1024, false}), 107);
}

TEST(HistogramScaleTest, TimeTextNamesHoursAndMinutesInTheLanguage) {
  const struct {
    const char* Language;
    int64_t Seconds;
    const char* Text;
  } cases[] = {
      {"English", 3725, "1h 2m"},  {"English", 120, "2m"},      {"English", 59, "now"},  {"English", 86400, "now"},
      {"English", 7140, "1h 59m"}, {"German", 3725, "1h 2min"}, {"German", 120, "2min"}, {"German", 59, "jetzt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Seconds);
    Language().SetLanguage(QString::fromUtf8(c.Language));
    EXPECT_EQ(TimeText(c.Seconds), QString::fromUtf8(c.Text));
  }
  Language().SetLanguage(QStringLiteral("English"));
}

TEST(HistogramScaleTest, DragKeepsTheOffsetWithinTheHistory) {
  const struct {
    int Offset;
    int DeltaX;
    int PlotWidth;
    int Expected;
  } cases[] = {
      {0, 100, 1000, 100},                                            // right: older data
      {100, -40, 1000, 60},                                           // left: newer data
      {100, -200, 1000, 0},                                           // never below 0
      {6000, 500, 1000, 6240},                                        // 7200 - 16 minutes of plot
      {0, 0, 1000, 0},         {0, 500, 7199, 60}, {0, 500, 7200, 0}, // a plot as wide as the history never scrolls
      {0, 500, 9000, 0},       {0, 500, -50, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Offset << " " << c.DeltaX << " " << c.PlotWidth);
    EXPECT_EQ(DragScrollOffset(c.Offset, c.DeltaX, c.PlotWidth), c.Expected);
  }
}

} // namespace
