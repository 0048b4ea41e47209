#pragma once

#include <QString>

#include <cstdint>
#include <span>
#include <vector>

// The arithmetic of the console's charts, apart from any drawing: the conversions between
// decimal and binary units, the rate histogram's value scale, the height of a column, the
// grid, the time texts and the scroll range. Rounding is to the nearest integer with
// halves to even.

// Samples a histogram holds (two hours, one a second) and the pixels between minute lines.
constexpr int HistogramSamples = 7200;
constexpr int MinuteWidth = 60;

// The decimal digits of Value (0 for 0).
int DecimalDigits(uint64_t Value);

// A round decimal value in the units of Multiplier (1024 for binary units, 1000 for
// decimal ones): every full group of three digits is scaled by Multiplier / 1000, so that
// 200000 becomes 204800 with 1024. FromByteScale is the inverse (1048576 becomes 1000000).
// With 1000, and for 0, both return Value. Results above the 64-bit range saturate.
uint64_t ToByteScale(uint64_t Value, int Multiplier);
uint64_t FromByteScale(uint64_t Value, int Multiplier);

// A rectangle with its right and bottom edges outside it, as the chart's drawing rules
// count pixels.
struct TPlotRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int Height() const { return Bottom - Top; }
};

// What one paint computes from the size, the settings and the visible data.
struct THistogramScale {
  TPlotRect Plot;
  uint64_t Step = 0;        // linear: value between two grid lines
  uint64_t LineCount = 0;   // linear: grid lines
  double UnitsPerPixel = 0; // linear: value per pixel of height
  int Decades = 0;          // logarithmic: powers of ten covered
  int LogHeight = 0;        // logarithmic: pixel height used
};

// The inputs of the scale: W, H the buffer's size, TextHeight and AxisWidth as measured.
struct THistogramLayout {
  int Width = 0;
  int Height = 0;
  int TextHeight = 0;
  int AxisWidth = 0;
  bool ShowTimeAxis = false;
  bool Logarithmic = false;
};

// Pixels between two value grid lines: 1.5 text heights.
int GridSpacing(int TextHeight);

// The plot rectangle and the value scale for the largest visible value MaxValue.
THistogramScale ComputeScale(const THistogramLayout& Layout, uint64_t MaxValue);

// The largest five-second mean of either series (sum div 5) over the columns a plot
// PlotWidth wide shows from ScrollOffset on; 0 when there is none.
uint64_t VisibleMax(std::span<const uint64_t> Recv, std::span<const uint64_t> Send, int ScrollOffset, int PlotWidth);

// How a series' value at an index is taken.
struct TSeriesStyle {
  uint8_t LineType = 0; // 0 columns with overlap, 1 line, 2 averaged five-second columns
  int StepCount = 0;    // steps since the last Clear or Load (aligns the groups of type 2)
  int Multiplier = 1024;
  bool Logarithmic = false;
};

// The value drawn for Samples[Index]: line type 2 the mean of its aligned group of five
// (samples past the end left out, still divided by 5); else the mean of Index to Index + 4,
// or the sample alone where those pass the end.
uint64_t SeriesValue(std::span<const uint64_t> Samples, int Index, const TSeriesStyle& Style);

// The pixel rows a value covers, 0 to the plot's height: values above the scale's top
// stay inside the plot.
int SeriesHeight(uint64_t Value, const THistogramScale& Scale, const TSeriesStyle& Style);

// The y of a series' point: bottom - height - 1; a column covers the rows below it down to
// bottom - 1.
int SeriesY(std::span<const uint64_t> Samples, int Index, const THistogramScale& Scale, const TSeriesStyle& Style);

// One value grid line: its y and the value its label names (before ToByteScale).
struct TGridLine {
  int Y = 0;
  uint64_t Value = 0;
};

// The value grid, bottom line first. Linear: a line per step, its label's value i x step.
// Logarithmic: a line every spacing, labelled 10 to the power i x decades / lines, the top
// one exactly 10 to the power of decades.
void GridLines(const THistogramScale& Scale, const THistogramLayout& Layout, std::vector<TGridLine>& Lines);

// The age of a sample as the time labels write it: "1h 2m", "2m" or "now" (translated);
// hours count modulo 24.
QString TimeText(int64_t Seconds);
// The widest time label: 1 hour 59 minutes.
constexpr int WidestTimeSeconds = 7140;

// ScrollOffset kept within 0 to the last offset whose minute columns still show history.
int ClampScrollOffset(int64_t Offset, int PlotWidth);
// A drag of DeltaX pixels (right: older data) from Offset, clamped.
int DragScrollOffset(int Offset, int DeltaX, int PlotWidth);
