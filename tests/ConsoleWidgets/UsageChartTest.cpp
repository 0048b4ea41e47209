#include "GUI.Component.UsageChart.h"

#include "GUI.Desktop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace {

constexpr TColor Back = 0x202020;
constexpr TColor Text = 0xFFFFFF;
constexpr TColor Recv = 0x0000C0;
constexpr TColor Send = 0x00A000;
constexpr TColor Silver = 0xC0C0C0;
constexpr TColor Black = 0x000000;

QRgb Rgb(TColor Color) { return ColorToQColor(Color).rgb(); }

// The display settings' chart colours for one test, restored afterwards.
class UsageChartTest : public testing::Test {
protected:
  void SetUp() override {
    FSaved = UISettings;
    UISettings.BackColor = Back;
    UISettings.TextColor = Text;
    UISettings.RecvColor = Recv;
    UISettings.SendColor = Send;
  }
  void TearDown() override { UISettings = FSaved; }

private:
  TSettings FSaved;
};

// Every pixel inside Area that is not Back, leaving out the rows of SkipRows.
int CountNotBack(const QImage& Image, const QRect& Area, const std::vector<TUsageGridLine>& SkipRows = {}) {
  int count = 0;
  for (int y = Area.top(); y <= Area.bottom(); ++y) {
    if (std::any_of(SkipRows.begin(), SkipRows.end(), [&](const TUsageGridLine& Line) { return Line.Y == y; }))
      continue;
    for (int x = Area.left(); x <= Area.right(); ++x)
      count += Image.pixel(x, y) != Rgb(Back) ? 1 : 0;
  }
  return count;
}

void ExpectBorderAndBackground(const QImage& Image) {
  const int w = Image.width();
  const int h = Image.height();
  for (int x = 0; x < w; ++x) {
    EXPECT_EQ(Image.pixel(x, 0), Rgb(Silver)) << x;
    EXPECT_EQ(Image.pixel(x, h - 1), Rgb(Silver)) << x;
  }
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(Image.pixel(0, y), Rgb(Silver)) << y;
    EXPECT_EQ(Image.pixel(w - 1, y), Rgb(Silver)) << y;
  }
}

int Brightness(QRgb Pixel) { return qRed(Pixel) + qGreen(Pixel) + qBlue(Pixel); }

// One row across a bar: black outline at both ends, the colour at the inner edges and the
// lightened colour at the middle, brightening towards it.
void ExpectRoundedBar(const QImage& Image, const QRect& Bar, int Y, TColor Color) {
  SCOPED_TRACE(testing::Message() << "bar " << Bar.left() << ".." << Bar.right() << " row " << Y);
  EXPECT_EQ(Image.pixel(Bar.left(), Y), Rgb(Black));
  EXPECT_EQ(Image.pixel(Bar.right(), Y), Rgb(Black));
  const QColor edge = ColorToQColor(Color);
  const QColor light = ColorToQColor(LightenColor(Color, 50));
  const auto near = [](QRgb Pixel, const QColor& Expected, int Tolerance) {
    return std::abs(qRed(Pixel) - Expected.red()) <= Tolerance &&
           std::abs(qGreen(Pixel) - Expected.green()) <= Tolerance &&
           std::abs(qBlue(Pixel) - Expected.blue()) <= Tolerance;
  };
  // A gradient's pixel takes its colour at the pixel's centre: up to one step of it off.
  const int half = (Bar.width() - 2) / 2;
  const int spread = std::max({std::abs(light.red() - edge.red()), std::abs(light.green() - edge.green()),
                               std::abs(light.blue() - edge.blue())});
  const int tolerance = spread / half + 3;
  EXPECT_TRUE(near(Image.pixel(Bar.left() + 1, Y), edge, tolerance));
  EXPECT_TRUE(near(Image.pixel(Bar.right() - 1, Y), edge, tolerance));
  const int middle = Bar.left() + 1 + half;
  EXPECT_TRUE(near(Image.pixel(middle, Y), light, tolerance)) << std::hex << Image.pixel(middle, Y);
  for (int x = Bar.left() + 2; x < middle; ++x)
    EXPECT_GE(Brightness(Image.pixel(x, Y)), Brightness(Image.pixel(x - 1, Y))) << x;
  for (int x = middle + 1; x < Bar.right(); ++x)
    EXPECT_LE(Brightness(Image.pixel(x, Y)), Brightness(Image.pixel(x - 1, Y))) << x;
}

// Tick-coloured pixels in one column between two rows, leaving out the grid's rows.
int TickDots(const QImage& Image, int X, int Top, int Bottom, const TUsageChartLayout& Layout) {
  int count = 0;
  for (int y = Top; y < Bottom; ++y) {
    const bool gridRow = std::any_of(Layout.GridLines.begin(), Layout.GridLines.end(),
                                     [&](const TUsageGridLine& Line) { return Line.Y == y; });
    if (!gridRow && Image.pixel(X, y) == Rgb(Silver)) ++count;
  }
  return count;
}

TEST_F(UsageChartTest, AnEmptyChartIsTheBackgroundInASilverBorder) {
  TUsageChart chart;
  chart.PaintBuffer(QSize(400, 150));
  const QImage& image = chart.Buffer();
  ASSERT_EQ(image.size(), QSize(400, 150));
  ExpectBorderAndBackground(image);
  EXPECT_EQ(CountNotBack(image, QRect(1, 1, 398, 148)), 0);
}

TEST_F(UsageChartTest, AStackedBarIsRoundedWithItsGuideLineAndSideBySideHasNone) {
  TUsageChart chart;
  chart.AddPoint(600, 300, QStringLiteral("10:00"));
  const QSize size(400, 200);
  chart.PaintBuffer(size);
  TUsageChartLayout layout = chart.Layout(size);
  ASSERT_EQ(layout.Bars.size(), 1u);
  TUsageBar bar = layout.Bars[0];
  ASSERT_GT(bar.Recv.height(), 10);
  ASSERT_GT(bar.Send.height(), 10);
  const QImage& stacked = chart.Buffer();
  ExpectBorderAndBackground(stacked);
  // Away from the guide line's dots, which lie over the bars.
  const int recvRow = bar.Recv.center().y() | 1;
  const int sendRow = bar.Send.center().y() | 1;
  const auto offDots = [&](int Y) { return (Y - layout.PlotTop) % 4 != 0 ? Y : Y + 1; };
  ExpectRoundedBar(stacked, bar.Recv, offDots(recvRow), Recv);
  ExpectRoundedBar(stacked, bar.Send, offDots(sendRow), Send);
  EXPECT_EQ(bar.Send.bottom() + 1, bar.Recv.top());
  // The dotted guide from the plot's top, a dot every four pixels, also over the bars.
  EXPECT_GT(TickDots(stacked, bar.GuideX, layout.PlotTop, bar.Send.top(), layout), 0);
  EXPECT_GT(TickDots(stacked, bar.GuideX, bar.Send.top() + 1, bar.Recv.bottom(), layout), 0);
  // Its label under the plot.
  EXPECT_GT(CountNotBack(stacked, bar.LabelBox.intersected(QRect(1, 1, size.width() - 2, size.height() - 2))), 0);
  EXPECT_GT(chart.LabelFontSize(), 0);

  chart.SetDrawMode(ucmAlongside);
  chart.PaintBuffer(size);
  layout = chart.Layout(size);
  bar = layout.Bars[0];
  const QImage& alongside = chart.Buffer();
  ASSERT_EQ(bar.Recv.width(), 12);
  // Each half is scaled to the larger of the two values.
  EXPECT_EQ(layout.MaxValue, 600u);
  ExpectRoundedBar(alongside, bar.Recv, bar.Recv.center().y(), Recv);
  ExpectRoundedBar(alongside, bar.Send, bar.Send.center().y(), Send);
  const int oldGuide = bar.Recv.left() + 12;
  EXPECT_EQ(TickDots(alongside, oldGuide, layout.PlotTop, bar.Send.top(), layout), 0);
  EXPECT_EQ(TickDots(alongside, oldGuide - 1, layout.PlotTop, bar.Recv.top(), layout), 0);
}

// A mouse press at Point with Button.
void Press(QWidget& Widget, QPoint Point, Qt::MouseButton Button) {
  QMouseEvent event(QEvent::MouseButtonPress, QPointF(Point), Widget.mapToGlobal(QPointF(Point)), Button, Button,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&Widget, &event);
}

TEST_F(UsageChartTest, TheLeftButtonPagesThroughTheDrawnArrowsOnly) {
  QWidget window;
  auto& chart = *new TUsageChart(&window); // owned by its window, as in the usage report
  for (int hour = 0; hour < 24; ++hour)
    chart.AddPoint(1000 * uint64_t(hour), 500, QStringLiteral("%1:00").arg(hour));
  const TUsageChartLayout measured = chart.Layout(QSize(1000, 150));
  // Room for ten bars, and for the arrows right of them.
  chart.resize(2 * measured.Margin + measured.LabelWidth + 10 * measured.Stride + 40, 150);
  // An arrow's pixels: those of its box but for the grid lines through it.
  const auto arrowPixels = [&](const QRect& Box) {
    return CountNotBack(chart.Buffer(), Box, chart.Layout().GridLines);
  };
  const auto paint = [&] { chart.PaintBuffer(chart.size()); };
  paint();
  ASSERT_EQ(chart.Layout().PageSize, 10);
  const QRect back = chart.PrevRect();
  const QRect forward = chart.NextRect();
  ASSERT_FALSE(back.isEmpty());
  ASSERT_FALSE(forward.isEmpty());
  // Only the forward arrow is drawn on the first page.
  EXPECT_EQ(arrowPixels(back), 0);
  EXPECT_GT(arrowPixels(forward), 0);

  Press(chart, back.center(), Qt::LeftButton); // the missing arrow
  EXPECT_EQ(chart.FirstIndex(), 0);
  Press(chart, forward.center(), Qt::RightButton);
  EXPECT_EQ(chart.FirstIndex(), 0);
  Press(chart, forward.center(), Qt::LeftButton);
  EXPECT_EQ(chart.FirstIndex(), 10);
  paint();
  EXPECT_GT(arrowPixels(back), 0);
  Press(chart, forward.center(), Qt::LeftButton);
  EXPECT_EQ(chart.FirstIndex(), 20);
  paint();
  EXPECT_EQ(arrowPixels(forward), 0);
  Press(chart, forward.center(), Qt::LeftButton); // the missing arrow
  EXPECT_EQ(chart.FirstIndex(), 20);
  Press(chart, back.center(), Qt::LeftButton);
  EXPECT_EQ(chart.FirstIndex(), 10);
  paint();

  // A cleared chart pages nothing where the last day's arrows stood, before and after
  // its next paint.
  chart.Clear();
  EXPECT_TRUE(chart.PrevRect().isEmpty());
  EXPECT_TRUE(chart.NextRect().isEmpty());
  Press(chart, back.center(), Qt::LeftButton);
  Press(chart, forward.center(), Qt::LeftButton);
  EXPECT_EQ(chart.FirstIndex(), 10);
  paint();
  EXPECT_TRUE(chart.PrevRect().isEmpty());
  EXPECT_FALSE(chart.CanPageBack());
  EXPECT_FALSE(chart.CanPageForward());
  chart.PagePrev();
  chart.PageNext();
  EXPECT_EQ(chart.FirstIndex(), 10);
}

TEST_F(UsageChartTest, AChartTooLowForAPlotPaintsOnlyTheBackground) {
  TUsageChart chart;
  for (int hour = 0; hour < 24; ++hour)
    chart.AddPoint(5000, 3000, QStringLiteral("%1:00").arg(hour));
  chart.PaintBuffer(QSize(400, 10));
  const QImage& image = chart.Buffer();
  ExpectBorderAndBackground(image);
  EXPECT_EQ(CountNotBack(image, QRect(1, 1, 398, 8)), 0);
  EXPECT_TRUE(chart.PrevRect().isEmpty());
  EXPECT_TRUE(chart.NextRect().isEmpty());
  EXPECT_EQ(chart.LabelFontSize(), 0);
}

} // namespace
