/*
 * Draws the rate histogram: Step, Load and Clear change the two flow histories, and each paint
 * copies them into linear vectors, derives the scale from the largest visible five-second mean,
 * then draws series, grid, minute lines, title and scroll time into an image that paintEvent
 * copies to the widget. DrawSeries and DrawGrid both read the scale PaintBuffer computed, so they
 * must run after it in the same paint. A left-button drag changes ScrollOffset through
 * DragScrollOffset and repaints.
 */
#include "GUI.Component.Histogram.h"

#include "Common.Exceptions.h"
#include "GUI.Desktop.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace {

constexpr std::string_view UnitName = "GUI.Component.Histogram";

// Pixels between the plot's right edge and the value labels, per scale.
constexpr int LinearLabelGap = 7;
constexpr int LogLabelGap = 5;
// The title box's margin.
constexpr int TitleMargin = 5;
// The title box's outline.
constexpr TColor TitleFrameColor = 0xA4A0A0;

// The same 1.2 text heights, rounded halves to even, that ComputeScale leaves below the plot: a
// text height of 16 gives 19.
int TimeAxisHeight(int TextHeight) { return static_cast<int>(std::nearbyint(1.2 * TextHeight)); }

} // namespace

THistogram::THistogram(QWidget* Parent)
    : TCommonChart(Parent), FRecvData(HistogramSamples), FSendData(HistogramSamples), FOverlapData(HistogramSamples) {
  const QFontMetrics metrics(QGuiApplication::font());
  FTextHeight = metrics.height();
  int widest = 0;
  // The value axis is 1.5 times the widest of three formatted rates, measured once in the
  // application font; a later font change does not resize it.
  for (const uint64_t rate : {999ULL, 999999ULL, 999999999ULL})
    widest = std::max(widest, metrics.horizontalAdvance(UISettings.FormatRate(rate, -1)));
  FAxisWidth = static_cast<int>(std::ceil(1.5 * widest));
}

void THistogram::Step(uint64_t RecvRate, uint64_t SendRate) {
  FRecvFlow.MoveThenSet(RecvRate);
  FSendFlow.MoveThenSet(SendRate);
  // The step count aligns the five-second groups of line type 2 as the histories shift.
  ++FStepCount;
  update();
}

void THistogram::Load(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow) {
  Clear();
  Assert(RecvFlow.GetSize() == SendFlow.GetSize(), UnitName, __LINE__);
  // Sample by sample, so that the chart keeps its two hours whatever the given size.
  const int count = std::min(RecvFlow.GetSize(), HistogramSamples);
  for (int i = 0; i < count; ++i) {
    FRecvFlow.SetItem(i, RecvFlow.GetItem(i));
    FSendFlow.SetItem(i, SendFlow.GetItem(i));
  }
}

void THistogram::Clear() {
  FStepCount = 0;
  FRecvFlow.Clear();
  FSendFlow.Clear();
  update();
}

void THistogram::FillDemoData() {
  QRandomGenerator& random = *QRandomGenerator::global();
  for (int i = 0; i < HistogramSamples; ++i) {
    // bounded(n) gives 0 to n - 1, so received rates lie in 200000 to 219999 and sent ones in
    // 100000 to 189999.
    FRecvFlow.SetItem(i, 200000 + random.bounded(20000U));
    FSendFlow.SetItem(i, 100000 + random.bounded(90000U));
  }
  update();
}

void THistogram::SetOverlapColor(TColor Value) { StoreAndRepaint(FOverlapColor, Value); }
void THistogram::SetRecvColor(TColor Value) { StoreAndRepaint(FRecvColor, Value); }
void THistogram::SetSendColor(TColor Value) { StoreAndRepaint(FSendColor, Value); }
void THistogram::SetLineType(uint8_t Value) { StoreAndRepaint(FLineType, Value); }
void THistogram::SetLogarithmic(bool Value) { StoreAndRepaint(FLogarithmic, Value); }
void THistogram::SetShowScrollTime(bool Value) { StoreAndRepaint(FShowScrollTime, Value); }
void THistogram::SetTitle(const QString& Value) { StoreAndRepaint(FTitle, Value); }

THistogramLayout THistogram::Layout() const {
  // Sizes come from the image of the last PrepareBuffer, in device-independent pixels; an empty
  // image gives 0.
  return {FBuffer.width() > 0 ? int(FBuffer.deviceIndependentSize().width()) : 0,
          FBuffer.height() > 0 ? int(FBuffer.deviceIndependentSize().height()) : 0,
          FTextHeight,
          FAxisWidth,
          ShowTimeAxis,
          FLogarithmic};
}

TSeriesStyle THistogram::SeriesStyle() const { return {FLineType, FStepCount, Multiplier(), FLogarithmic}; }

void THistogram::CopyHistories() {
  for (int i = 0; i < HistogramSamples; ++i) {
    FRecvData[size_t(i)] = FRecvFlow.GetItem(i);
    FSendData[size_t(i)] = FSendFlow.GetItem(i);
  }
  // The smaller of the two rates, drawn last, so that the part both series share shows in the
  // overlap colour.
  if (FLineType == 0)
    for (size_t i = 0; i < FOverlapData.size(); ++i)
      FOverlapData[i] = std::min(FRecvData[i], FSendData[i]);
}

void THistogram::PaintBuffer(QSize Size) {
  if (!PrepareBuffer(FBuffer, Size)) return;
  FBuffer.fill(ColorToQColor(BackColor()));

  // The copy, the layout and the scale must come before any drawing, which reads FScale and the
  // copied vectors.
  CopyHistories();
  const THistogramLayout layout = Layout();
  FScale = ComputeScale(layout, VisibleMax(FRecvData, FSendData, ScrollOffset, layout.Width - FAxisWidth));

  QPainter painter(&FBuffer);
  painter.setFont(QGuiApplication::font());
  // Series first, so the grid, labels, title and scroll time lie over them.
  DrawSeries(painter, FRecvData, FRecvColor);
  DrawSeries(painter, FSendData, FSendColor);
  if (FLineType == 0) DrawSeries(painter, FOverlapData, FOverlapColor);
  DrawGrid(painter);
  DrawTimeAxis(painter);
  DrawTitle(painter);
  if (FShowScrollTime && ScrollOffset != 0) DrawScrollTime(painter);
}

void THistogram::DrawSeries(QPainter& Painter, const std::vector<uint64_t>& Samples, TColor Color) {
  const TSeriesStyle style = SeriesStyle();
  const TPlotRect& plot = FScale.Plot;
  const QColor color = ColorToQColor(Color);
  const int count = int(Samples.size());
  const int first = std::max(ScrollOffset, 0);
  // With Plot.Left at -2 this is Right + 1 columns, x from Right - 1 down to -1, cut short when
  // fewer samples remain after first: Right 500 and first 7000 give 200.
  const int columns = std::max(0, std::min(plot.Right - 1 - plot.Left, count - first));

  if (FLineType == 1) {
    // A 2-pixel line through the five-second means, from the newest shown to the left.
    FPolyline.resize(columns);
    for (int k = 0; k < columns; ++k)
      FPolyline[k] = QPoint(plot.Right - 1 - k, SeriesY(Samples, first + k, FScale, style));
    // Bevelled joins: steep steps make no miter spikes (and cost less than round ones).
    Painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
    Painter.drawPolyline(FPolyline);
    return;
  }
  // A column of height c covers the rows bottom - c to bottom - 1; type 2 leaves every
  // fifth column empty, between groups.
  for (int k = 0; k < columns; ++k) {
    const int i = first + k;
    // The gap falls where the sample index is a multiple of 5.
    if (FLineType == 2 && i % 5 == 0) continue;
    const int height = SeriesHeight(SeriesValue(Samples, i, style), FScale, style);
    // A height of 0 draws nothing; otherwise the column fills exactly height rows ending at Bottom
    // - 1.
    if (height > 0) Painter.fillRect(plot.Right - 1 - k, plot.Bottom - height, 1, height, color);
  }
}

void THistogram::DrawGrid(QPainter& Painter) {
  const THistogramLayout layout = Layout();
  const int plotRight = layout.Width - FAxisWidth;
  // Refills the reused vector; the same lines serve both loops below.
  GridLines(FScale, layout, FGridLines);
  Painter.setPen(CreateTickPen());
  for (const TGridLine& line : FGridLines)
    Painter.drawLine(0, line.Y, plotRight - 1, line.Y);

  Painter.setPen(ColorToQColor(TextColor()));
  // The gap between the plot and the labels differs for the linear and the logarithmic scale.
  const int labelLeft = plotRight + (FLogarithmic ? LogLabelGap : LinearLabelGap);
  for (const TGridLine& line : FGridLines) {
    // The box is centred on the line: Y 100 with a text height of 16 spans rows 92 to 107; its
    // width never goes negative, and TextDontClip lets longer text pass its edge.
    const QRect box(labelLeft, line.Y - FTextHeight / 2, std::max(layout.Width - labelLeft, 0), FTextHeight);
    Painter.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                     UISettings.FormatRate(ToByteScale(line.Value), 0));
  }
}

int THistogram::TimeFontSize(const QFont& Font) {
  // The longest label by the clock need not be the widest: "now" is a word of its own in
  // each language ("maintenant").
  const QFontMetrics metrics(Font);
  QString widest;
  // The candidates are 7140 s ("1h 59m"), 0 ("now") and 3540 s ("59m").
  for (const int64_t seconds : {int64_t(WidestTimeSeconds), int64_t(0), int64_t(59 * 60)}) {
    const QString text = TimeText(seconds);
    // Strictly wider wins, so on a tie the earlier text stays; the empty start has width 0.
    if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest)) widest = text;
  }
  // The size is refitted only on the first call or when the widest text changes, as after a
  // language switch.
  if (widest != FTimeFontText || FTimeFontSize == 0) {
    // Fitted to the width of one minute column.
    FTimeFontSize = FitFontSize(Font, widest, QSize(MinuteWidth, 1 << 20));
    FTimeFontText = widest;
  }
  return FTimeFontSize;
}

void THistogram::DrawTimeAxis(QPainter& Painter) {
  const THistogramLayout layout = Layout();
  // The first minute line sits one MinuteWidth left of the plot's right edge and lines go left
  // while x > 0: a width of 800 with a 100-pixel axis gives 640, 580 down to 40.
  const int firstLine = layout.Width - FAxisWidth - MinuteWidth;
  Painter.setPen(CreateTickPen());
  for (int x = firstLine; x > 0; x -= MinuteWidth)
    Painter.drawLine(x, 0, x, layout.Height - 1);
  // Minute lines are drawn even without the time strip.
  if (!ShowTimeAxis) return;

  const QFont saved = Painter.font();
  QFont font = saved;
  // A font set in pixels has no point size (-1) and stays as it is; a point size is only ever
  // lowered, never raised.
  if (font.pointSize() > 0) font.setPointSize(std::min(font.pointSize(), TimeFontSize(saved)));
  Painter.setFont(font);
  Painter.setPen(ColorToQColor(TextColor()));
  const int axisHeight = TimeAxisHeight(FTextHeight);
  int64_t age = ScrollOffset;
  // Each label fills the minute column to the right of its line; age starts at ScrollOffset and
  // grows by 60 per column, one pixel a second, so with no scroll the labels read "now", "1m",
  // "2m".
  for (int x = firstLine; x > 0; x -= MinuteWidth, age += MinuteWidth)
    Painter.drawText(QRect(x, layout.Height - axisHeight, MinuteWidth, axisHeight),
                     Qt::AlignCenter | Qt::TextSingleLine, TimeText(age));
  // Restored so the title is drawn in the base font.
  Painter.setFont(saved);
}

void THistogram::DrawTitle(QPainter& Painter) {
  if (FTitle.isEmpty()) return;
  const QFontMetrics metrics(Painter.font());
  const int p = TitleMargin;
  // The text's extent grown by p on every side, from (p, p).
  const QRect box(p, p, metrics.horizontalAdvance(FTitle) + 2 * p, metrics.height() + 2 * p);
  Painter.setPen(QPen(ColorToQColor(TitleFrameColor), 1));
  Painter.setBrush(ColorToQColor(DarkenColor(BackColor(), 50)));
  // The outline lies on the box's last row and column, as the box counts them.
  Painter.drawRoundedRect(box.adjusted(0, 0, -1, -1), p / 2.0, p / 2.0);
  Painter.setBrush(Qt::NoBrush);
  Painter.setPen(ColorToQColor(TextColor()));
  Painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, FTitle);
}

void THistogram::DrawScrollTime(QPainter& Painter) {
  // The whole image in device-independent pixels.
  const QRect area(QPoint(0, 0), FBuffer.deviceIndependentSize().toSize());
  const int flags = Qt::AlignCenter | Qt::TextWordWrap;
  const QString text = TimeText(ScrollOffset);
  // Only the text's bounding rectangle is cleared to the background, so the text stays readable
  // over the series.
  Painter.fillRect(Painter.boundingRect(area, flags, text), ColorToQColor(BackColor()));
  Painter.setPen(ColorToQColor(TextColor()));
  Painter.drawText(area, flags, text);
}

void THistogram::paintEvent(QPaintEvent*) {
  // The whole image is redrawn on every paint event, whatever region needs updating.
  PaintBuffer(size());
  QPainter painter(this);
  // drawImage honours the image's device pixel ratio, so the high-resolution image covers the
  // widget at its logical size.
  painter.drawImage(QPoint(0, 0), FBuffer);
}

void THistogram::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) {
    TCommonChart::mousePressEvent(Event);
    return;
  }
  // Only the left button starts a drag; other buttons go to the base class.
  FDragPoint = Event->position().toPoint();
  FDragging = true;
  setCursor(Qt::PointingHandCursor);
}

void THistogram::mouseMoveEvent(QMouseEvent* Event) {
  if (!FDragging) {
    TCommonChart::mouseMoveEvent(Event);
    return;
  }
  const QPoint point = Event->position().toPoint();
  const int deltaX = point.x() - FDragPoint.x();
  if (deltaX != 0) {
    // A drag to the right adds its pixels to the offset, showing older data: offset 100 dragged 30
    // to the right becomes 130, clamped for the widget width less the axis.
    ScrollOffset = DragScrollOffset(ScrollOffset, deltaX, width() - FAxisWidth);
    update();
  }
  // Updated on every move, vertical ones too, so each delta counts from the last event.
  FDragPoint = point;
}

void THistogram::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) {
    TCommonChart::mouseReleaseEvent(Event);
    return;
  }
  FDragPoint = QPoint();
  // Ends the drag, so later moves go to the base class.
  FDragging = false;
  unsetCursor();
}
