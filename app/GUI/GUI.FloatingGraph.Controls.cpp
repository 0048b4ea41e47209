/*
 * Draws the floating graph's slider, program list and rate bar with QPainter, using colours from
 * the palette or the display settings. The slider holds its position and bounds, and the slider
 * scale functions supply the track and the value under the mouse. A press starts a drag, each move
 * sets the position and calls OnChanging, and the release ends the drag and calls OnChanged. The
 * list and the rate bar paint into a QImage sized at the widget's pixel ratio and then copy it to
 * the screen. Both use the same arrow texts, which are blank for small rates.
 */
#include "GUI.FloatingGraph.Controls.h"

#include "Common.Lang.h"
#include "Common.UITypes.h"
#include "GUI.Desktop.h"
#include "GUI.FloatingGraph.SliderScale.h"
#include "GUI.MainView.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

namespace {

constexpr int FramePenWidth = 2;
constexpr int32_t BlankRateThreshold = 1024;
constexpr int DefaultIconSize = 16;
// For 16-pixel icons the margin is RoundHalfEven(5.6) = 6 and, with RowHeightFactor, the row step
// is RoundHalfEven(21.6) = 22.
constexpr double IconMarginFactor = 0.35;
constexpr double RowHeightFactor = 1.35;
constexpr int RatesBoxInset = 10;
constexpr auto EmptyListText = u"No active connections";
constexpr auto RecvArrow = u"\u25BC";
constexpr auto SendArrow = u"\u25B2";
constexpr int TextFlags = Qt::AlignCenter | Qt::TextSingleLine;

QColor SystemColor(TColor Color, const QWidget* Widget) { return ColorToQColor(Color, Widget->palette()); }

// Buffer made Size at the widget's pixel ratio; false when there is nothing to paint.
bool PrepareImage(QImage& Buffer, QSize Size, qreal Ratio) {
  // An empty size would give a null image, so callers skip painting.
  if (Size.width() <= 0 || Size.height() <= 0) return false;
  // 200×30 at ratio 1.5 gives a 300×45 buffer; setting the ratio lets painting use
  // device-independent coordinates.
  const QSize pixels = (QSizeF(Size) * Ratio).toSize();
  // The buffer is reallocated only when its pixel size changes, so repaints reuse it.
  if (Buffer.size() != pixels) Buffer = QImage(pixels, QImage::Format_RGB32);
  Buffer.setDevicePixelRatio(Ratio);
  return true;
}

void DrawElided(QPainter& Painter, const QRect& Box, int Flags, const QString& Text) {
  Painter.drawText(Box, Flags, Painter.fontMetrics().elidedText(Text, Qt::ElideRight, Box.width()));
}

// The left half of Box, and the right half.
QRect LeftHalf(const QRect& Box) { return QRect(Box.left(), Box.top(), Box.width() / 2, Box.height()); }
QRect RightHalf(const QRect& Box) {
  // The right half takes the remainder, so an odd width loses no pixel: width 101 splits into 50
  // and 51.
  return QRect(Box.left() + Box.width() / 2, Box.top(), Box.width() - Box.width() / 2, Box.height());
}

} // namespace

QString ArrowRateText(const QString& Arrow, uint64_t Rate) {
  const QString rate = UISettings.FormatRate(Rate, BlankRateThreshold);
  // When FormatRate gives no text, the arrow is left out too, and the result is empty.
  return rate.isEmpty() ? QString() : Arrow + rate;
}
QString RecvRateText(uint64_t Rate) { return ArrowRateText(QString::fromUtf16(RecvArrow), Rate); }
QString SendRateText(uint64_t Rate) { return ArrowRateText(QString::fromUtf16(SendArrow), Rate); }

// ---------------------------------------------------------------------------
// TSimpleSlider

TSimpleSlider::TSimpleSlider(QWidget* Parent) : QWidget(Parent) {
  // paintEvent covers the whole widget, so Qt need not erase the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

void TSimpleSlider::SetPos(int Value) {
  FPos = Value;
  update();
}
void TSimpleSlider::SetMin(int Value) {
  FMin = Value;
  update();
}
void TSimpleSlider::SetMax(int Value) {
  FMax = Value;
  update();
}

void TSimpleSlider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(SystemColor(PaletteColor::ButtonShadow, this), FramePenWidth));
  painter.setBrush(SystemColor(PaletteColor::ButtonFace, this));
  // The 2-pixel pen is centred on the rectangle's edges, so starting at 1 keeps the left and top
  // lines inside the widget.
  painter.drawRect(QRectF(1, 1, width() - 1, height() - 1));
  const QRect track = SliderTrack(size());
  const int filled = SliderFilledWidth(track.width(), FPos, FMin, FMax);
  // At the minimum position the filled width is zero, and only the frame is drawn.
  if (filled > 0 && track.height() > 0)
    painter.fillRect(QRect(track.left(), track.top(), filled, track.height()),
                     SystemColor(PaletteColor::WindowText, this));
}

void TSimpleSlider::MoveTo(QPoint Point) {
  FPos = SliderPosAt(SliderTrack(size()), Point, FMin, FMax, FPos);
  update();
  // update only queues a repaint, so OnChanging runs before the slider is redrawn.
  if (OnChanging) OnChanging(FPos);
}

void TSimpleSlider::mousePressEvent(QMouseEvent* Event) {
  FChanging = true;
  MoveTo(Event->position().toPoint());
}

void TSimpleSlider::mouseMoveEvent(QMouseEvent* Event) {
  // Moves count only between a press and a release.
  if (FChanging) MoveTo(Event->position().toPoint());
}

void TSimpleSlider::mouseReleaseEvent(QMouseEvent*) {
  FChanging = false;
  // OnChanged runs on every release, even when the position did not change.
  if (OnChanged) OnChanged();
}

// ---------------------------------------------------------------------------
// TProcessViewList

uint64_t TProcessViewList::GetRecvRate() const {
  uint64_t sum = 0;
  for (const TProcessViewItem& item : Items)
    sum += item.FRecvRate;
  return sum;
}

uint64_t TProcessViewList::GetSendRate() const {
  uint64_t sum = 0;
  for (const TProcessViewItem& item : Items)
    sum += item.FSendRate;
  return sum;
}

// ---------------------------------------------------------------------------
// TProcessView

TProcessView::TProcessView(QWidget* Parent) : QWidget(Parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

void TProcessView::PaintTo(QImage& Target, QSize Size) {
  // The count is reset first, so an empty size or an empty list reports zero rows.
  FRowsDrawn = 0;
  if (!PrepareImage(Target, Size, devicePixelRatioF())) return;
  QPainter painter(&Target);
  painter.fillRect(QRect(QPoint(0, 0), Size), SystemColor(PaletteColor::ButtonFace, this));
  painter.setPen(SystemColor(PaletteColor::WindowText, this));
  const std::vector<TProcessViewItem>& items = FProcessViewList.Items;
  if (items.empty()) {
    // The empty-list text is centred over the whole area.
    DrawElided(painter, QRect(QPoint(0, 0), Size), TextFlags, Translate(EmptyListText));
    return;
  }
  const int iconSize = FImages != nullptr ? FImages->IconSize() : DefaultIconSize;
  const int margin = RoundHalfEven(IconMarginFactor * iconSize);
  const int rowStep = RoundHalfEven(RowHeightFactor * iconSize);
  const int nameWidth = Size.width() / 2;
  int y = margin;
  for (const TProcessViewItem& item : items) {
    // The first row is always drawn, even when it does not fit; later rows stop at the first one
    // that would cross the bottom. With a height of 50 and 16-pixel icons, rows at y 6 and 28 are
    // drawn, and y 50 stops the loop: two rows.
    if (FRowsDrawn > 0 && y + iconSize > Size.height()) break;
    if (FImages != nullptr) {
      const QPixmap icon = FImages->Pixmap(item.FImage);
      if (!icon.isNull()) painter.drawPixmap(QRect(margin, y, iconSize, iconSize), icon);
    }
    // The name starts after the left margin, the icon and a second margin, and takes half the
    // width. The rates then follow, inset by 10 pixels on each side.
    const QRect nameBox(2 * margin + iconSize, y, nameWidth, iconSize);
    DrawElided(painter, nameBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, item.FName);
    const QRect ratesBox = QRect(nameBox.left() + nameBox.width(), y, Size.width() - nameWidth, iconSize)
                               .adjusted(RatesBoxInset, 0, -RatesBoxInset, 0);
    // Received rates go on the left and sent rates on the right, the same order as the rate bar.
    DrawElided(painter, RightHalf(ratesBox), TextFlags, SendRateText(item.FSendRate));
    DrawElided(painter, LeftHalf(ratesBox), TextFlags, RecvRateText(item.FRecvRate));
    ++FRowsDrawn;
    y += rowStep;
  }
}

void TProcessView::paintEvent(QPaintEvent*) {
  PaintTo(FBuffer, size());
  // When the size is empty, PaintTo leaves the buffer as it was, so nothing is copied.
  if (FBuffer.isNull() || width() <= 0 || height() <= 0) return;
  QPainter(this).drawImage(QPoint(0, 0), FBuffer);
}

// ---------------------------------------------------------------------------
// TCurRateView

TCurRateView::TCurRateView(QWidget* Parent) : QWidget(Parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

void TCurRateView::SetRate(uint64_t RecvRate, uint64_t SendRate) {
  FRecvRate = RecvRate;
  FSendRate = SendRate;
  update();
}

QString TCurRateView::RecvText() const { return RecvRateText(FRecvRate); }
QString TCurRateView::SendText() const { return SendRateText(FSendRate); }

void TCurRateView::paintEvent(QPaintEvent*) {
  // Nothing is painted for an empty size.
  if (!PrepareImage(FBuffer, size(), devicePixelRatioF())) return;
  {
    QPainter painter(&FBuffer);
    const QRectF frame(1, 1, width() - 1, height() - 1);
    painter.setPen(QPen(SystemColor(PaletteColor::ButtonShadow, this), FramePenWidth));
    painter.setBrush(SystemColor(PaletteColor::ButtonFace, this));
    painter.drawRect(frame);
    painter.setBrush(ColorToQColor(UISettings.BackColor, palette()));
    painter.drawRect(frame);
    const QRect box = frame.toRect();
    painter.setPen(ColorToQColor(UISettings.SendColor, palette()));
    DrawElided(painter, RightHalf(box), TextFlags, SendText());
    painter.setPen(ColorToQColor(UISettings.RecvColor, palette()));
    DrawElided(painter, LeftHalf(box), TextFlags, RecvText());
  }
  // The inner scope ends the image's painter before the buffer is copied to the widget.
  QPainter(this).drawImage(QPoint(0, 0), FBuffer);
}
