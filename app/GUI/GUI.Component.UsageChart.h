#pragma once

#include "GUI.Component.CommonChart.h"
#include "GUI.Component.UsageChartLayout.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>

// The usage report's bar chart: one bar position per hour of a day, received and sent
// bytes stacked or side by side, as many bars as fit the width and two arrows in the
// top-right corner that page through the rest. Colours come from the display settings;
// the base's tick colour and multiplier decide the grid. Every paint draws into an
// off-screen buffer that is copied to the screen at once. Main thread only.
class TUsageChart final : public TCommonChart {
  Q_OBJECT

public:
  explicit TUsageChart(QWidget* Parent = nullptr);

  // Appends a point without a repaint: callers clear the chart, then add a whole day.
  void AddPoint(uint64_t RecvBytes, uint64_t SendBytes, const QString& Caption);
  // Removes every point and repaints; the page position stays for the next day.
  void Clear();
  TUsageChartMode DrawMode() const { return FDrawMode; }
  void SetDrawMode(TUsageChartMode Mode);
  const TUsageChartSeries& Series() const { return FSeries; }

  bool CanPageBack() const;
  bool CanPageForward() const;
  void PagePrev();
  void PageNext();
  int FirstIndex() const { return FFirstIndex; }

  // The layout for the current size, font, settings and points.
  TUsageChartLayout Layout() const { return Layout(size()); }
  TUsageChartLayout Layout(QSize Size) const;

  // Paints the whole chart for a size (in device-independent pixels) into the buffer.
  void PaintBuffer(QSize Size);
  const QImage& Buffer() const { return FBuffer; }
  // Where the last paint put the arrows (empty when it drew no point).
  QRect PrevRect() const { return FPrevRect; }
  QRect NextRect() const { return FNextRect; }
  int LabelFontSize() const { return FLabelFontSize; }

protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;

private:
  void DrawGrid(QPainter& Painter, const TUsageChartLayout& Layout);
  void DrawBars(QPainter& Painter, const TUsageChartLayout& Layout);
  void DrawLabel(QPainter& Painter, const QRect& Box, const QString& Caption);
  void DrawArrows(QPainter& Painter, const TUsageChartLayout& Layout);

  int FFirstIndex = 0;
  TUsageChartMode FDrawMode = ucmStacked;
  QRect FPrevRect;
  QRect FNextRect;
  int FLabelFontSize = 0;
  TUsageChartSeries FSeries;
  QImage FBuffer;
};

// A bar: a one-pixel black outline around two horizontal gradients, from Color to its
// lightened form at the middle and back.
void DrawUsageBar(QPainter& Painter, const QRect& Bar, TColor Color);
