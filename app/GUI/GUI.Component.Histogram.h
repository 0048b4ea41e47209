#pragma once

#include "Common.Shaping.h"
#include "GUI.Component.CommonChart.h"
#include "GUI.Component.HistogramScale.h"
#include "GUI.MainView.h"

#include <QImage>
#include <QPoint>
#include <QPolygon>
#include <QString>

#include <cstdint>
#include <vector>

// The real-time rate graph: a receive and a send series of one sample a second over two
// hours, newest at the right edge of the plot, a linear or logarithmic value axis with its
// labels at the right, minute lines with time labels, a title box, and dragging with the
// left button to look back in time. Every paint draws into an off-screen buffer that is
// copied to the screen at once. Main thread only.
class THistogram final : public TCommonChart, public IBottomChart {
  Q_OBJECT

public:
  explicit THistogram(QWidget* Parent = nullptr);

  // A new second: each history moves one place towards its old end, the rates at index 0.
  void Step(uint64_t RecvRate, uint64_t SendRate) override;
  // Clears the chart, then copies both histories; histories of different sizes fail the
  // consistency check after the clear, copying nothing.
  void Load(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow) override;
  // Every sample 0, the step count too.
  void Clear() override;
  // Random rates around 200 KB/s received and 100 to 190 KB/s sent (a sample picture).
  void FillDemoData();

  const TFlowInfo& RecvFlow() const { return FRecvFlow; }
  const TFlowInfo& SendFlow() const { return FSendFlow; }
  int StepCount() const { return FStepCount; }

  TColor OverlapColor() const { return FOverlapColor; }
  TColor RecvColor() const { return FRecvColor; }
  TColor SendColor() const { return FSendColor; }
  uint8_t LineType() const { return FLineType; }
  bool Logarithmic() const { return FLogarithmic; }
  bool ShowScrollTime() const { return FShowScrollTime; }
  const QString& Title() const { return FTitle; }
  // These repaint.
  void SetOverlapColor(TColor Value);
  void SetRecvColor(TColor Value);
  void SetSendColor(TColor Value);
  void SetLineType(uint8_t Value);
  void SetLogarithmic(bool Value);
  void SetShowScrollTime(bool Value);
  void SetTitle(const QString& Value) override;

  // A strip at the bottom for the time labels; set by the chart's owner, used from the
  // next paint on.
  bool ShowTimeAxis = false;
  // Seconds between the newest sample and the one at the right edge of the plot; changed
  // only by dragging (new samples leave it alone).
  int ScrollOffset = 0;

  // Measured once, at construction, in the application's default font.
  int TextHeight() const { return FTextHeight; }
  int AxisWidth() const { return FAxisWidth; }

  // Paints the whole chart for a size (in device-independent pixels) into the buffer.
  void PaintBuffer(QSize Size);
  const QImage& Buffer() const { return FBuffer; }
  // The scale of the last paint.
  const THistogramScale& Scale() const { return FScale; }

protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

private:
  // Both histories copied into the linear buffers, the overlap with them for line type 0.
  void CopyHistories();
  void DrawSeries(QPainter& Painter, const std::vector<uint64_t>& Samples, TColor Color);
  void DrawGrid(QPainter& Painter);
  void DrawTimeAxis(QPainter& Painter);
  void DrawTitle(QPainter& Painter);
  void DrawScrollTime(QPainter& Painter);
  THistogramLayout Layout() const;
  TSeriesStyle SeriesStyle() const;
  // The time labels' font size for the current language's widest label.
  int TimeFontSize(const QFont& Font);

  TFlowInfo FRecvFlow = TFlowInfo::CreateLarge();
  TFlowInfo FSendFlow = TFlowInfo::CreateLarge();
  int FStepCount = 0;

  TColor FOverlapColor = 0x800000;
  TColor FRecvColor = 0x800000;
  TColor FSendColor = 0x008000;
  uint8_t FLineType = 0;
  bool FLogarithmic = false;
  bool FShowScrollTime = true;
  QString FTitle;

  bool FDragging = false;
  QPoint FDragPoint;

  int FTextHeight = 0;
  int FAxisWidth = 0;
  QImage FBuffer;
  THistogramScale FScale;
  // Kept between paints, so that a paint allocates nothing for them.
  std::vector<uint64_t> FRecvData;
  std::vector<uint64_t> FSendData;
  std::vector<uint64_t> FOverlapData;
  std::vector<TGridLine> FGridLines;
  QPolygon FPolyline;
  QString FTimeFontText;
  int FTimeFontSize = 0;
};
