/*
 * Implements the chart base: the colour setters store and repaint, the unit conversions pass this
 * chart's multiplier to the free scale functions, and two helpers prepare the off-screen image and
 * the dotted grid pen.
 */
#include "GUI.Component.CommonChart.h"

#include "GUI.Component.HistogramScale.h"
#include "GUI.Desktop.h"

#include <cmath>

// Qt skips erasing the background, as the chart covers every pixel itself.
TCommonChart::TCommonChart(QWidget* Parent) : QWidget(Parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void TCommonChart::SetBackColor(TColor Value) { StoreAndRepaint(FBackColor, Value); }
void TCommonChart::SetTickColor(TColor Value) { StoreAndRepaint(FTickColor, Value); }
void TCommonChart::SetTextColor(TColor Value) { StoreAndRepaint(FTextColor, Value); }

uint64_t TCommonChart::ToByteScale(uint64_t Value) const { return ::ToByteScale(Value, FMultiplier); }
uint64_t TCommonChart::FromByteScale(uint64_t Value) const { return ::FromByteScale(Value, FMultiplier); }

bool TCommonChart::PrepareBuffer(QImage& Buffer, QSize Size) const {
  const qreal ratio = devicePixelRatioF();
  // Rounded up so the image covers partly used device pixels: a width of 101 at ratio 1.5 gives
  // 152 pixels.
  const QSize pixels(static_cast<int>(std::ceil(Size.width() * ratio)),
                     static_cast<int>(std::ceil(Size.height() * ratio)));
  // A new image only when the pixel size or the ratio changes.
  if (Buffer.size() != pixels || Buffer.devicePixelRatio() != ratio) {
    Buffer = QImage(pixels, QImage::Format_RGB32);
    Buffer.setDevicePixelRatio(ratio);
  }
  // A zero size yields a null image, and painting is then skipped.
  return !Buffer.isNull();
}

QPen TCommonChart::CreateTickPen() const {
  QPen pen(ColorToQColor(FTickColor));
  // A cosmetic pen keeps its one-pixel width in device pixels whatever the painter's transform.
  pen.setCosmetic(true);
  pen.setWidth(1);
  pen.setCapStyle(Qt::FlatCap);
  // One pixel drawn, three left out: Qt takes only positive dash lengths.
  pen.setDashPattern({1, 3});
  return pen;
}
