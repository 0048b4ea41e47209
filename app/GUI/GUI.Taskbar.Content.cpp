/*
 * Renders the taskbar readout into an image: an up arrow with the send rate, a down arrow with the
 * receive rate, and an LED graph of recent samples when there is room for it. LayoutTaskbarContent
 * splits the area into a text block and a graph, stacked when vertical and side by side otherwise.
 * DrawTaskbarContent paints the frame, the text and the graph, scaling the LEDs to the larger of
 * the two flows' maxima. DefaultTaskbarSize sizes the widget for the widest values the rate text
 * can show.
 */
#include "GUI.Taskbar.Content.h"

#include "GUI.Desktop.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace {

constexpr QRgb FrameColor = 0xFFC0C0C0;
// Black with alpha 1, premultiplied: what the transparent parts become.
constexpr uint32_t FaintBlack = 0x01000000;
// Text extents are rounded up to this step, so the graph does not jitter with each digit.
constexpr int TextStep = 20;
constexpr int MinGraphWidth = 40;
constexpr int MinGraphHeight = 20;
constexpr int DesignWidth = 120;
constexpr int DesignHeight = 60;
constexpr int DefaultGraphWidth = 60;
constexpr int DefaultGraphHeight = 32;

// Example: 47 becomes 60, and 60 stays 60.
int RoundUpToStep(int Value) { return (Value + TextStep - 1) / TextStep * TextStep; }

// The LED graph over Area (right and bottom exclusive as the edges count them): one column
// per second of Width − 1 pixels and a gap, newest at the right; each LED two pixel rows
// on a pitch of four from the bottom. Send LEDs are drawn over receive LEDs.
void DrawLedGraph(QPainter& Painter, int Left, int Top, int Right, int Bottom, uint64_t Scale, int Width,
                  const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow, const TSettings& Settings) {
  // Each LED row takes four pixels, so a graph 40 pixels high gets 10 rows.
  const int rows = (Bottom - Top) / 4;
  const QColor recvColor = ColorToQColor(Settings.RecvColor);
  const QColor sendColor = ColorToQColor(Settings.SendColor);
  const int samples = std::min(RecvFlow.GetSize(), SendFlow.GetSize());
  auto drawLeds = [&](int ColumnLeft, int ColumnRight, int Count, const QColor& Color) {
    for (int k = 0; k < Count; ++k)
      Painter.fillRect(QRect(ColumnLeft, Bottom - 2 - 4 * k, ColumnRight - ColumnLeft, 2), Color);
  };
  for (int i = 0; i < samples; ++i) {
    // Sample i sits i columns left of the right edge. Example: with Right 100 and Width 3, the
    // columns span 98–100 and 95–97, each two pixels wide with a one-pixel gap.
    const int right = Right - i * Width;
    const int left = std::max(right - Width + 1, Left);
    if (right <= Left) break;
    drawLeds(left, right, LitLedCount(RecvFlow.GetItem(i), Scale, rows), recvColor);
    drawLeds(left, right, LitLedCount(SendFlow.GetItem(i), Scale, rows), sendColor);
    // A column clipped at Left is the last one that fits.
    if (left == Left) break;
  }
}

} // namespace

QString TaskbarSendText(const TFlowInfo& SendFlow, const TSettings& Settings) {
  return QStringLiteral(u"\u25B2") + Settings.FormatRate(SendFlow.GetRate(), -1);
}

QString TaskbarRecvText(const TFlowInfo& RecvFlow, const TSettings& Settings) {
  return QStringLiteral(u"\u25BC") + Settings.FormatRate(RecvFlow.GetRate(), -1);
}

TTaskbarLayout LayoutTaskbarContent(QSize Size, const QFont& Font, bool Vertical, const QString& SendText,
                                    const QString& RecvText) {
  // Two pixels of margin on each side, inside the frame.
  const QRect inner = QRect(QPoint(0, 0), Size).adjusted(2, 2, -2, -2);
  const QFontMetrics metrics(Font);
  TTaskbarLayout layout;
  layout.TextBlock = inner;
  layout.Graph = inner;
  if (Vertical) {
    // Two text lines high, rounded up to the step.
    const int height = RoundUpToStep(metrics.height() * 2);
    layout.TextBlock.setHeight(height);
    layout.Graph.setTop(inner.top() + height);
    // The graph shows only when more than the minimum room is left after the text.
    layout.ShowGraph = layout.Graph.height() > MinGraphHeight;
  } else {
    const int width = RoundUpToStep(std::max(metrics.horizontalAdvance(SendText), metrics.horizontalAdvance(RecvText)));
    layout.TextBlock.setWidth(width);
    layout.Graph.setLeft(inner.left() + width);
    layout.ShowGraph = layout.Graph.width() > MinGraphWidth;
  }
  return layout;
}

QSize DefaultTaskbarSize(const QFont& Font, const TSettings& Settings, qreal Scale) {
  const QFontMetrics metrics(Font);
  int widest = 0;
  for (const uint64_t rate : WidestValues) {
    TFlowInfo flow = TFlowInfo::CreateSmall();
    for (int i = 0; i < 5; ++i)
      flow.SetItem(i, rate);
    widest = std::max({widest, metrics.horizontalAdvance(TaskbarSendText(flow, Settings)),
                       metrics.horizontalAdvance(TaskbarRecvText(flow, Settings))});
  }
  constexpr int Margins = 4;
  const int width = Margins + RoundUpToStep(widest) + DefaultGraphWidth;
  const int height = Margins + RoundUpToStep(metrics.height() * 2) + DefaultGraphHeight;
  // The design size times Scale is the floor, and wider text widens the result; at Scale 1.5 the
  // size is at least 180 × 90.
  return {std::max(qRound(DesignWidth * Scale), width), std::max(qRound(DesignHeight * Scale), height)};
}

int LitLedCount(uint64_t Sample, uint64_t Scale, int Rows) {
  // No rows or no traffic lights nothing. Any nonzero sample lights at least one LED, because the
  // count rounds up.
  if (Rows <= 0 || Sample == 0) return 0;
  // 128-bit arithmetic keeps Sample × Rows from overflowing for any 64-bit sample.
  const unsigned __int128 product = static_cast<unsigned __int128>(Sample) * static_cast<unsigned>(Rows);
  // Example: sample 300, scale 1,024 and 10 rows give 3,000 / 1,024, rounded up to 3 LEDs.
  const unsigned __int128 count = (product + Scale - 1) / Scale;
  // A sample above Scale would exceed Rows, so the count is capped at Rows.
  return count >= static_cast<unsigned>(Rows) ? Rows : static_cast<int>(count);
}

QImage DrawTaskbarContent(const TTaskbarContent& Content, const TSettings& Settings) {
  // The image is made in device pixels and tagged with the ratio, so the painting below uses
  // logical coordinates.
  const QSize device = (QSizeF(Content.Size) * Content.PixelRatio).toSize();
  // A negative size is raised to zero; a null image is returned unpainted.
  QImage image(device.expandedTo(QSize(0, 0)), QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.setDevicePixelRatio(Content.PixelRatio);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    const QRect client(QPoint(0, 0), Content.Size);
    if (!Content.Transparent) {
      painter.fillRect(client, QColor::fromRgb(FrameColor));
      painter.fillRect(client.adjusted(1, 1, -1, -1), ColorToQColor(Settings.BackColor));
    }
    const QString sendText = TaskbarSendText(Content.SendFlow, Settings);
    const QString recvText = TaskbarRecvText(Content.RecvFlow, Settings);
    const TTaskbarLayout layout =
        LayoutTaskbarContent(Content.Size, Content.Font, Content.Vertical, sendText, recvText);
    painter.setFont(Content.Font);
    const QRect block = layout.TextBlock;
    // Send takes the upper half and receive the lower half of the text block.
    const int half = block.height() / 2;
    constexpr int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    painter.setPen(ColorToQColor(Settings.SendColor));
    painter.drawText(QRect(block.left(), block.top(), block.width(), half), flags, sendText);
    painter.setPen(ColorToQColor(Settings.RecvColor));
    painter.drawText(QRect(block.left(), block.top() + half, block.width(), block.height() - half), flags, recvText);
    if (layout.ShowGraph) {
      // The scale is at least 1,024, so idle or tiny flows do not fill the graph and LitLedCount
      // never divides by zero.
      const uint64_t scale = std::max<uint64_t>({Content.RecvFlow.GetMax(), Content.SendFlow.GetMax(), uint64_t{1024}});
      const QRect& graph = layout.Graph;
      DrawLedGraph(painter, graph.left(), graph.top(), graph.left() + graph.width(), graph.top() + graph.height(),
                   scale, std::max(Settings.TickWidth, 1), Content.RecvFlow, Content.SendFlow, Settings);
    }
  }
  if (Content.Transparent) {
    // Fully transparent pixels would let clicks through to the window below.
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x)
        if ((line[x] >> 24) == 0) line[x] = FaintBlack;
    }
  }
  return image;
}
