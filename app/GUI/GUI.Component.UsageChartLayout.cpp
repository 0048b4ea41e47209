/*
 * Computes the usage chart's geometry without drawing. The series stores the points and finds a
 * page's largest value. ComputeUsageAxis turns that value and the room for lines into an exact
 * grid step using 128-bit integers. LayoutUsageChart derives margins, page bounds, grid rows, bar
 * rectangles, label boxes and arrow positions from the measured font sizes. The chart widget calls
 * the layout for every paint and every paging decision, so the result depends only on its inputs.
 */
#include "GUI.Component.UsageChartLayout.h"

#include "Common.Exceptions.h"
#include "GUI.Component.HistogramScale.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// The chart's consistency checks carry the chart's unit name.
constexpr std::string_view UnitName = "GUI.Component.UsageChart";
constexpr int UnknownModeAssertionLine = 495;

constexpr uint64_t LargestValue = std::numeric_limits<uint64_t>::max();
using TWide = unsigned __int128;

// Under the default rounding mode, nearbyint rounds halves to even: 2.5 gives 2 and 3.5 gives 4.
int RoundEven(double Value) { return static_cast<int>(std::nearbyint(Value)); }
int CeilInt(double Value) { return static_cast<int>(std::ceil(Value)); }

TWide PowerOfTen(int Exponent) {
  TWide value = 1;
  for (int i = 0; i < Exponent; ++i)
    value *= 10;
  return value;
}

uint64_t Saturate(TWide Value) { return Value > LargestValue ? LargestValue : uint64_t(Value); }

TWide CeilDiv(TWide Numerator, TWide Denominator) { return Numerator / Denominator + (Numerator % Denominator != 0); }

// Numerator / Denominator rounded with halves to even.
TWide RoundEvenDiv(TWide Numerator, TWide Denominator) {
  const TWide quotient = Numerator / Denominator;
  const TWide twice = 2 * (Numerator % Denominator);
  // For 5/2 the quotient is 2 and twice the remainder equals 2, so the result stays 2; for 7/2 the
  // quotient 3 is odd, so the result becomes 4.
  if (twice > Denominator || (twice == Denominator && quotient % 2 == 1)) return quotient + 1;
  return quotient;
}

// A rectangle from its left, top and its right and bottom edges outside it.
QRect EdgeRect(int Left, int Top, int Right, int Bottom) { return QRect(Left, Top, Right - Left, Bottom - Top); }

int BarHeight(uint64_t Bytes, int Multiplier, double Scale) {
  return RoundEven(double(FromByteScale(Bytes, Multiplier)) / Scale);
}

} // namespace

uint64_t TUsageChartPoint::BothBytes() const {
  // Compares against the room left below the maximum, so the sum is tested before it could wrap.
  return FRecvBytes > LargestValue - FSendBytes ? LargestValue : FRecvBytes + FSendBytes;
}

void TUsageChartSeries::Add(uint64_t RecvBytes, uint64_t SendBytes, const QString& Caption) {
  FPoints.emplace_back(RecvBytes, SendBytes, Caption);
}

const TUsageChartPoint& TUsageChartSeries::Point(int Index) const {
  if (Index < 0) throw std::out_of_range("usage chart point index out of range");
  return FPoints.at(size_t(Index));
}

uint64_t TUsageChartSeries::GetMaxValue(int First, int Last) const {
  // An empty range, such as 0 to -1 for an empty series, yields 0 without touching the points.
  if (Last < First) return 0;
  if (FMode != ucmStacked && FMode != ucmAlongside) RaiseAssertionFailure(UnitName, UnknownModeAssertionLine);
  uint64_t result = 0;
  for (int i = First; i <= Last; ++i) {
    const TUsageChartPoint& point = Point(i);
    result = std::max(result, FMode == ucmStacked ? point.BothBytes() : std::max(point.RecvBytes(), point.SendBytes()));
  }
  return result;
}

TUsageAxis ComputeUsageAxis(uint64_t Max, int64_t Lines) {
  TUsageAxis axis;
  axis.Top = Max;
  // With no value or no room there is no step and no line, and the top is the largest value
  // itself.
  if (Max == 0 || Lines <= 0) return axis;
  // x = Max / Lines; e = Ceil(log10(x) - 1) is the smallest e with 10^(e+1) * Lines >= Max;
  // the step is Ceil(x / 10^e) * 10^e, all in integers, so that no rounding of a real
  // quotient moves the step to the next digit.
  const TWide max = Max;
  const TWide lines = TWide(Lines);
  int k = 0; // e + 1
  if (lines >= max) {
    while (lines >= max * PowerOfTen(1 - k))
      --k;
  } else {
    while (PowerOfTen(k) * lines < max)
      ++k;
  }
  const int e = k - 1;
  TWide step = 0;
  if (e >= 0) {
    const TWide power = PowerOfTen(e);
    step = CeilDiv(max, lines * power) * power;
  } else {
    const TWide power = PowerOfTen(-e);
    step = RoundEvenDiv(CeilDiv(max * power, lines), power);
  }
  if (step == 0) return axis; // no grid line: the plot's top is the largest value
  axis.Step = Saturate(step);
  const TWide count = CeilDiv(max, step);
  axis.Lines = Saturate(count);
  axis.Top = Saturate(step * count);
  return axis;
}

TUsageChartLayout LayoutUsageChart(const TUsageChartMetrics& Metrics, const TUsageChartSeries& Series, int FirstIndex,
                                   TUsageChartMode Mode) {
  TUsageChartLayout layout;
  const int t = Metrics.TextHeight;
  const int width = Metrics.ClientWidth;
  layout.RowHeight = CeilInt(1.5 * t);
  layout.Margin = CeilInt(1.5 * Metrics.WidthOfW);
  layout.Stride = CeilInt(2.0 * UsageBarWidth);
  layout.LabelWidth = CeilInt(1.25 * *std::max_element(std::begin(Metrics.SizeWidths), std::end(Metrics.SizeWidths)));
  // The plot starts half a row down and leaves a full row at the bottom for the captions.
  layout.PlotTop = layout.RowHeight / 2;
  layout.PlotBottom = Metrics.ClientHeight - layout.RowHeight;
  // Bars per page, at least 1: width 800, label width 100, margin 15 and stride 50 give (800 - 100
  // - 30) / 50 = 13.
  layout.PageSize = std::max((width - layout.LabelWidth - 2 * layout.Margin) / layout.Stride, 1);
  layout.AxisX = layout.Margin + layout.LabelWidth;
  layout.GridRight = width - layout.Margin;

  const int count = Series.Count();
  if (count == 0) return layout; // no page: FirstVisible 0, LastVisible -1
  // FirstIndex is clamped only here. With 30 points, a page of 13 and FirstIndex 26, points 26 to
  // 29 show; paging back is possible and paging forward is not.
  layout.FirstVisible = std::clamp(FirstIndex, 0, count - 1);
  layout.LastVisible = int(std::clamp<int64_t>(int64_t(layout.FirstVisible) + layout.PageSize - 1, 0, count - 1));
  layout.CanPageBack = layout.FirstVisible > 0;
  layout.CanPageForward = int64_t(layout.FirstVisible) + layout.PageSize <= count - 1;

  const int plotHeight = layout.PlotBottom - layout.PlotTop;
  // Lower than about two text lines there is no plot: a negative height would give
  // negative lines and a negative or infinite scale.
  if (plotHeight <= 0) return layout;
  layout.DrawsPlot = true;

  layout.MaxValue = Series.GetMaxValue(layout.FirstVisible, layout.LastVisible);
  const int spacing = RoundEven(1.5 * t);
  // The room for lines is plot height over spacing: height 200 with text height 16 gives spacing
  // 24 and 8 lines. There are none when the maximum is 0.
  const int64_t lines = layout.MaxValue > 0 && spacing > 0 ? plotHeight / spacing : 0;
  layout.Axis = ComputeUsageAxis(layout.MaxValue, lines);
  // When the top is 0 the scale is 0, and then no bar gets a height.
  layout.Scale = double(layout.Axis.Top) / plotHeight;

  const uint64_t gridLines = layout.Axis.Lines;
  for (uint64_t i = 1; i <= gridLines; ++i) {
    // Line i of n sits at the fraction (n - i) / n down the plot, so the last line lands on
    // PlotTop and the first lies nearest the bottom.
    const int y = layout.PlotTop + RoundEven(double(gridLines - i) * (double(plotHeight) / double(gridLines)));
    const TWide value = TWide(i) * layout.Axis.Step;
    layout.GridLines.push_back({y, ToByteScale(Saturate(value), Metrics.Multiplier)});
  }

  const int x0 = 2 * layout.Margin + layout.LabelWidth;
  const int bottom = layout.PlotBottom;
  for (int i = layout.FirstVisible; i <= layout.LastVisible; ++i) {
    const TUsageChartPoint& point = Series.Point(i);
    const int k = i - layout.FirstVisible;
    const int left = x0 + layout.Stride * k;
    TUsageBar bar;
    bar.Index = i;
    int recv = 0;
    int send = 0;
    if (layout.Scale > 0) {
      recv = BarHeight(point.RecvBytes(), Metrics.Multiplier, layout.Scale);
      send = BarHeight(point.SendBytes(), Metrics.Multiplier, layout.Scale);
    }
    if (Mode == ucmStacked) {
      // Each part rounds on its own: the pair may pass the plot's top by a pixel.
      recv = std::min(recv, plotHeight);
      send = std::min(send, plotHeight - recv);
      bar.Recv = EdgeRect(left, bottom - recv, left + UsageBarWidth, bottom);
      bar.Send = EdgeRect(left, bottom - recv - send, left + UsageBarWidth, bottom - recv);
      bar.GuideX = left + UsageBarWidth / 2;
    } else {
      // Side by side, each point takes 2 × 25 = 50 pixels, the same as the stride, and each of its
      // two halves is 12 pixels wide.
      const int alongLeft = x0 + 2 * UsageBarWidth * k;
      const int half = UsageBarWidth / 2;
      bar.Recv = EdgeRect(alongLeft, bottom - std::min(recv, plotHeight), alongLeft + half, bottom);
      bar.Send = EdgeRect(alongLeft + half, bottom - std::min(send, plotHeight), alongLeft + 2 * half, bottom);
    }
    const int widen = UsageBarWidth / 4;
    // The label box reaches 6 pixels past each side of the bar and extends down to the client's
    // bottom.
    bar.LabelBox = EdgeRect(left - widen, bottom + UsageLabelGap, left + UsageBarWidth + widen, Metrics.ClientHeight);
    layout.Bars.push_back(bar);
  }

  // The forward arrow sits at the right margin, half a row from the top; the back arrow is the
  // same square, 16 pixels to its left.
  layout.NextRect = EdgeRect(width - layout.Margin - UsageArrowSize, layout.RowHeight / 2, width - layout.Margin,
                             layout.RowHeight / 2 + UsageArrowSize);
  layout.PrevRect = layout.NextRect.translated(-UsageArrowSize, 0);
  return layout;
}
