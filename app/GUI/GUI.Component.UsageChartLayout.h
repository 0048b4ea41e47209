#pragma once

#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

// The usage chart apart from any drawing: its points, the largest value of a page and
// where one paint puts the grid, the bars, their labels and the two arrows. Rounding is to
// the nearest integer with halves to even; every size is in logical pixels.

// How a point's two values are drawn, and so what the largest value of a page is.
enum class TUsageChartMode : uint8_t { ucmStacked = 0, ucmAlongside = 1 };
using enum TUsageChartMode;

// One bar position: the bytes received and sent in one hour, and its label.
class TUsageChartPoint final {
public:
  TUsageChartPoint(uint64_t RecvBytes, uint64_t SendBytes, QString Caption)
      : FCaption(std::move(Caption)), FRecvBytes(RecvBytes), FSendBytes(SendBytes) {}

  const QString& Caption() const { return FCaption; }
  uint64_t RecvBytes() const { return FRecvBytes; }
  uint64_t SendBytes() const { return FSendBytes; }
  // Both together, saturated at the 64-bit range.
  uint64_t BothBytes() const;

private:
  QString FCaption;
  uint64_t FRecvBytes = 0;
  uint64_t FSendBytes = 0;
};

// The points in the order added, with a copy of the chart's drawing mode.
class TUsageChartSeries final {
public:
  void Add(uint64_t RecvBytes, uint64_t SendBytes, const QString& Caption);
  void Clear() { FPoints.clear(); }
  int Count() const { return static_cast<int>(FPoints.size()); }
  // Raises std::out_of_range for an index outside the list.
  const TUsageChartPoint& Point(int Index) const;

  TUsageChartMode Mode() const { return FMode; }
  void SetMode(TUsageChartMode Value) { FMode = Value; }

  // 0 when Last < First; else the largest over First..Last of both values together
  // (stacked) or of the larger of the two (side by side). An index outside the list
  // raises std::out_of_range; a mode outside the enumeration fails the unit's
  // consistency check.
  uint64_t GetMaxValue(int First, int Last) const;

private:
  std::vector<TUsageChartPoint> FPoints;
  TUsageChartMode FMode = ucmStacked;
};

// What the chart measured with its font at paint time.
struct TUsageChartMetrics {
  int TextHeight = 0;  // height of "W"
  int WidthOfW = 0;    // width of "W"
  int SizeWidths[3]{}; // widths of the sizes 999, 999999 and 999999999
  int ClientWidth = 0;
  int ClientHeight = 0;
  int Multiplier = 1024; // the unit multiplier of the chart's labels and bars
};

// Fixed sizes of the chart.
constexpr int UsageBarWidth = 25;
constexpr int UsageArrowSize = 16;
// Pixels between the plot's bottom and the bar labels.
constexpr int UsageLabelGap = 5;

// One value grid line: its row and the bytes its label names.
struct TUsageGridLine {
  int Y = 0;
  uint64_t LabelBytes = 0;
};

// One bar position as drawn; an empty rectangle is a bar of no height.
struct TUsageBar {
  int Index = 0;
  QRect Recv;
  QRect Send;
  int GuideX = -1; // the dotted guide line's column (stacked only), -1 for none
  QRect LabelBox;
};

// The step between grid lines and their number for the largest value Max and Lines
// lines of room: the value per line rounded up to one significant digit, exactly.
struct TUsageAxis {
  uint64_t Step = 0;
  uint64_t Lines = 0;
  uint64_t Top = 0; // the value at the plot's top
};
TUsageAxis ComputeUsageAxis(uint64_t Max, int64_t Lines);

// Everything one paint needs.
struct TUsageChartLayout {
  int RowHeight = 0;
  int Margin = 0;
  int Stride = 0;
  int LabelWidth = 0;
  int PlotTop = 0;
  int PlotBottom = 0;
  int PageSize = 1;
  // The visible points; LastVisible < FirstVisible when the series is empty.
  int FirstVisible = 0;
  int LastVisible = -1;
  bool CanPageBack = false;
  bool CanPageForward = false;
  // False when there is no point or no room for the plot: only the background is drawn.
  bool DrawsPlot = false;
  uint64_t MaxValue = 0;
  TUsageAxis Axis;
  double Scale = 0; // value per pixel; 0 draws no bar
  int AxisX = 0;    // the value axis's column, also where the grid and the time axis start
  int GridRight = 0;
  std::vector<TUsageGridLine> GridLines; // bottom line first
  std::vector<TUsageBar> Bars;
  // Where the arrows stand (empty when nothing is drawn), and whether each is drawn.
  QRect PrevRect;
  QRect NextRect;
};

// The layout of the page starting at FirstIndex (stored unclamped) in Mode.
TUsageChartLayout LayoutUsageChart(const TUsageChartMetrics& Metrics, const TUsageChartSeries& Series, int FirstIndex,
                                   TUsageChartMode Mode);
