/*
 * Draws the usage bar chart. A layout computed from font metrics, size and points decides every
 * rectangle. The chart paints the background, the grid with value labels, the bars with captions
 * and the paging arrows into an off-screen image, then copies that image to the widget. Paging
 * moves a stored first index by one page, guarded by the same layout. The arrow rectangles from
 * the last paint are kept so that presses can page, and the caption font size is fitted once and
 * reused.
 */
#include "GUI.Component.UsageChart.h"

#include "GUI.Desktop.h"
#include "GUI.Images.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace {

// The border around the background.
constexpr TColor BorderColor = 0xC0C0C0;
constexpr TColor BarOutlineColor = 0x000000;
// How far the middle of a bar is lightened.
constexpr int BarLightenPercent = 50;
constexpr int AxisPenWidth = 2;

// A horizontal gradient over Area from Left at its left edge to Right at its right.
void FillGradient(QPainter& Painter, const QRect& Area, const QColor& Left, const QColor& Right) {
  if (Area.isEmpty()) return;
  QLinearGradient gradient(Area.left(), 0, Area.left() + Area.width(), 0);
  gradient.setColorAt(0, Left);
  gradient.setColorAt(1, Right);
  Painter.fillRect(Area, gradient);
}

// A line AxisPenWidth wide covering the pixels a wide pen centred on From..To covers,
// without the end point.
void FillAxisLine(QPainter& Painter, QPoint From, QPoint To, const QColor& Color) {
  // With the 2-pixel width, before is 1, so a vertical line at x = 10 fills columns 9 and 10, as a
  // pen centred on the line would.
  const int before = AxisPenWidth / 2;
  if (From.x() == To.x())
    Painter.fillRect(From.x() - before, From.y(), AxisPenWidth, To.y() - From.y(), Color);
  else
    Painter.fillRect(From.x(), From.y() - before, To.x() - From.x(), AxisPenWidth, Color);
}

} // namespace

void DrawUsageBar(QPainter& Painter, const QRect& Bar, TColor Color) {
  if (Bar.isEmpty()) return;
  const QColor color = ColorToQColor(Color);
  const QColor light = ColorToQColor(LightenColor(Color, BarLightenPercent));
  // The outline on the bar's outermost pixels, the inside filled with the colour first.
  Painter.fillRect(Bar, ColorToQColor(BarOutlineColor));
  // A bar only 1 or 2 pixels wide or high is all outline.
  const QRect inner = Bar.adjusted(1, 1, -1, -1);
  if (inner.isEmpty()) return;
  Painter.fillRect(inner, color);
  // For an inside 23 wide, half is 11: the left gradient covers columns 0 to 11 and the right one
  // 11 to 22, and both are light on column 11.
  const int half = inner.width() / 2;
  // Both halves share the middle column when the inside's width is odd.
  FillGradient(Painter, inner.adjusted(0, 0, -half, 0), color, light);
  FillGradient(Painter, inner.adjusted(half, 0, 0, 0), light, color);
}

TUsageChart::TUsageChart(QWidget* Parent) : TCommonChart(Parent) {}

void TUsageChart::AddPoint(uint64_t RecvBytes, uint64_t SendBytes, const QString& Caption) {
  FSeries.Add(RecvBytes, SendBytes, Caption);
}

void TUsageChart::Clear() {
  FSeries.Clear();
  // The arrows of the last day must not page the next one before it is painted.
  FPrevRect = QRect();
  FNextRect = QRect();
  update();
}

void TUsageChart::SetDrawMode(TUsageChartMode Mode) {
  FDrawMode = Mode;
  FSeries.SetMode(Mode);
  update();
}

TUsageChartLayout TUsageChart::Layout(QSize Size) const {
  const QFontMetrics metrics(font());
  TUsageChartMetrics measured;
  measured.TextHeight = metrics.height();
  measured.WidthOfW = metrics.horizontalAdvance(QStringLiteral("W"));
  // Label widths are measured for three sizes of growing length, as the formatter writes them with
  // no decimals; the layout takes the widest.
  const uint64_t sizes[] = {999, 999999, 999999999};
  for (int i = 0; i < 3; ++i)
    measured.SizeWidths[i] = metrics.horizontalAdvance(UISettings.FormatSize(sizes[i], 0));
  measured.ClientWidth = Size.width();
  measured.ClientHeight = Size.height();
  measured.Multiplier = Multiplier();
  return LayoutUsageChart(measured, FSeries, FFirstIndex, FDrawMode);
}

bool TUsageChart::CanPageBack() const { return Layout().CanPageBack; }
bool TUsageChart::CanPageForward() const { return Layout().CanPageForward; }

void TUsageChart::PagePrev() {
  const TUsageChartLayout layout = Layout();
  // The page flags come from a fresh layout, and the layout clamps the stored index before using
  // it.
  if (!layout.CanPageBack) return;
  FFirstIndex -= layout.PageSize;
  update();
}

void TUsageChart::PageNext() {
  const TUsageChartLayout layout = Layout();
  if (!layout.CanPageForward) return;
  FFirstIndex += layout.PageSize;
  update();
}

void TUsageChart::PaintBuffer(QSize Size) {
  // Cleared first, so a paint that stops early leaves no arrow that a press could hit.
  FPrevRect = QRect();
  FNextRect = QRect();
  if (!PrepareBuffer(FBuffer, Size)) return;

  // The background with a one-pixel silver border.
  FBuffer.fill(ColorToQColor(BorderColor));
  QPainter painter(&FBuffer);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setFont(font());
  painter.fillRect(QRect(QPoint(1, 1), Size - QSize(2, 2)), ColorToQColor(UISettings.BackColor));

  const TUsageChartLayout layout = Layout(Size);
  // Without points or room, only the background shows and the arrow rectangles stay empty.
  if (!layout.DrawsPlot) return;
  DrawGrid(painter, layout);
  DrawBars(painter, layout);
  DrawArrows(painter, layout);
}

void TUsageChart::DrawGrid(QPainter& Painter, const TUsageChartLayout& Layout) {
  const QColor tick = ColorToQColor(TickColor());
  FillAxisLine(Painter, {Layout.AxisX, Layout.PlotTop}, {Layout.AxisX, Layout.PlotBottom}, tick);

  const int textHeight = QFontMetrics(Painter.font()).height();
  for (const TUsageGridLine& line : Layout.GridLines) {
    // The tick pen is set for each line because drawing the label below switches the pen to the
    // text colour.
    Painter.setPen(CreateTickPen());
    // The line leaves out its end point.
    if (Layout.GridRight > Layout.AxisX) Painter.drawLine(Layout.AxisX, line.Y, Layout.GridRight - 1, line.Y);
    Painter.setPen(ColorToQColor(UISettings.TextColor));
    // The label box is centred vertically on its grid line, and its text may run past the box.
    const QRect box(Layout.Margin, line.Y - textHeight / 2, Layout.LabelWidth, textHeight);
    Painter.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                     UISettings.FormatSize(line.LabelBytes, 0));
  }
  FillAxisLine(Painter, {Layout.AxisX, Layout.PlotBottom}, {Layout.GridRight, Layout.PlotBottom}, tick);
}

void TUsageChart::DrawBars(QPainter& Painter, const TUsageChartLayout& Layout) {
  // DrawLabel switches the painter to the caption size, so the font is restored for whatever is
  // drawn after the bars.
  const QFont saved = Painter.font();
  for (const TUsageBar& bar : Layout.Bars) {
    DrawUsageBar(Painter, bar.Recv, UISettings.RecvColor);
    DrawUsageBar(Painter, bar.Send, UISettings.SendColor);
    // GuideX is -1 in side-by-side mode, where no guide line is drawn.
    if (bar.GuideX >= 0) {
      Painter.setPen(CreateTickPen());
      Painter.drawLine(bar.GuideX, Layout.PlotTop, bar.GuideX, Layout.PlotBottom - 1);
    }
    DrawLabel(Painter, bar.LabelBox, FSeries.Point(bar.Index).Caption());
  }
  Painter.setFont(saved);
}

void TUsageChart::DrawLabel(QPainter& Painter, const QRect& Box, const QString& Caption) {
  // An empty caption has nothing to draw and nothing to fit the font to.
  if (Caption.isEmpty() || Box.isEmpty()) return;
  // The size is fitted once, to the first non-empty caption and its box, and is kept for every
  // later label and paint; Clear keeps it too.
  if (FLabelFontSize == 0) FLabelFontSize = FitFontSize(Painter.font(), Caption, Box.size());
  QFont font = Painter.font();
  font.setPointSize(FLabelFontSize);
  Painter.setFont(font);
  Painter.setPen(ColorToQColor(UISettings.TextColor));
  // The clip is saved and restored so that the label's box does not limit what is drawn
  // afterwards.
  Painter.save();
  Painter.setClipRect(Box);
  Painter.drawText(Box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, Caption);
  Painter.restore();
}

void TUsageChart::DrawArrows(QPainter& Painter, const TUsageChartLayout& Layout) {
  FPrevRect = Layout.PrevRect;
  FNextRect = Layout.NextRect;
  const auto draw = [&](const char* Name, const QRect& Box) {
    const qreal ratio = FBuffer.devicePixelRatio();
    // Scaling a 1x1 size to the box gives the largest square inside it: a 16x16 box gives 16x16,
    // and a 16x10 box gives 10x10.
    const QSize fitted = QSize(1, 1).scaled(Box.size(), Qt::KeepAspectRatio);
    // The image is requested in device pixels, for example ceil(16 × 1.5) = 24 at a ratio of 1.5,
    // and then tagged with that ratio so it covers 16 logical pixels.
    QPixmap image = DrawImage(QString::fromLatin1(Name), static_cast<int>(std::ceil(fitted.width() * ratio)));
    if (image.isNull()) return;
    image.setDevicePixelRatio(ratio);
    // The square image centred in its box, as large as it fits.
    QRect target(QPoint(0, 0), fitted);
    target.moveCenter(Box.center());
    Painter.drawPixmap(target, image);
  };
  if (Layout.CanPageBack) draw("Common\\back", FPrevRect);
  if (Layout.CanPageForward) draw("Common\\forward", FNextRect);
}

void TUsageChart::paintEvent(QPaintEvent*) {
  PaintBuffer(size());
  QPainter painter(this);
  // The whole buffer is repainted on every paint event, whatever region was exposed.
  painter.drawImage(QPoint(0, 0), FBuffer);
}

void TUsageChart::mousePressEvent(QMouseEvent* Event) {
  TCommonChart::mousePressEvent(Event);
  if (Event->button() != Qt::LeftButton) return;
  const QPoint point = Event->position().toPoint();
  // The last paint stores both arrow rectangles even when an arrow is not drawn, so PagePrev and
  // PageNext check the layout again before moving.
  if (FPrevRect.contains(point))
    PagePrev();
  else if (FNextRect.contains(point))
    PageNext();
}
