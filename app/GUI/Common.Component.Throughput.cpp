#include "Common.Component.Throughput.h"

#include "GUI.Desktop.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Pixels fill exact rectangles: Left to Right - 1 by Top to Bottom - 1, as the drawing
// rules of the graph count them.
void FillPixels(QImage& Image, int Left, int Top, int Right, int Bottom, const QColor& Color) {
  if (Right <= Left || Bottom <= Top) return;
  QPainter painter(&Image);
  painter.fillRect(QRect(Left, Top, Right - Left, Bottom - Top), Color);
}

} // namespace

TThroughputGraph::TThroughputGraph(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow)
    : FRecvFlow(RecvFlow), FSendFlow(SendFlow) {}

void TThroughputGraph::SetSize(int Width, int Height) {
  FImage = QImage(std::max(Width, 0), std::max(Height, 0), QImage::Format_RGB32);
  FImage.fill(ColorToQColor(FBackColor));
}

void TThroughputGraph::Draw() {
  FBounds = QRect(0, 0, FImage.width(), FImage.height());
  if (FImage.isNull()) return;
  if (FFramed) {
    // A one-pixel outline on the picture's edge, the inside left as filled.
    const QColor frame = ColorToQColor(FFrameColor);
    const int right = FBounds.width();
    const int bottom = FBounds.height();
    FillPixels(FImage, 0, 0, right, 1, frame);
    FillPixels(FImage, 0, bottom - 1, right, bottom, frame);
    FillPixels(FImage, 0, 0, 1, bottom, frame);
    FillPixels(FImage, right - 1, 0, right, bottom, frame);
  }
  if (FMaxValue > 0) DrawBars();
}

void TThroughputGraph::DrawBars() {
  // Inside the frame: left 1, top 1, right and bottom one pixel short of the edge
  // (right and bottom exclusive).
  const int boundsLeft = 1;
  const int boundsRight = FImage.width() - 1;
  const int boundsBottom = FImage.height() - 1;
  const int rowCount = (boundsBottom - 1) / 3;
  const int barWidth = std::max(FBarWidth, 1);
  const int samples = std::min(FRecvFlow.GetSize(), FSendFlow.GetSize());
  for (int i = 0; i < samples; ++i) {
    const int right = boundsRight - i * barWidth;
    const int left = std::max(right - barWidth + 1, boundsLeft);
    if (right <= boundsLeft) break;
    DrawLeds(left, right, FRecvFlow.GetItem(i), rowCount, FRecvColor);
    DrawLeds(left, right, FSendFlow.GetItem(i), rowCount, FSendColor);
    if (left == boundsLeft) break;
  }
}

void TThroughputGraph::DrawLeds(int Left, int Right, uint64_t Value, int RowCount, TColor Color) {
  const double share = static_cast<double>(Value) / static_cast<double>(FMaxValue) * RowCount;
  // A sample above the scale fills the height and no more.
  const int count = std::min(static_cast<int>(std::ceil(share)), RowCount);
  const QColor color = ColorToQColor(Color);
  // Each LED: the two pixel rows above its base line y, which moves up 3 a time.
  int y = FImage.height() - 2;
  for (int led = 0; led < count; ++led, y -= 3)
    FillPixels(FImage, Left, y - 2, Right, y, color);
}
