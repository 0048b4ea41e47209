#include "GUI.Component.Histogram.h"

#include "Common.Exceptions.h"
#include "GUI.Desktop.h"

#include "SelectedLanguage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <functional>

namespace {

constexpr TColor Back = 0x202020;
constexpr TColor Tick = 0xC0C0C0;
constexpr TColor Text = 0xFFFFFF;
constexpr TColor Recv = 0x0000FF;
constexpr TColor Send = 0x00FF00;
constexpr TColor Overlap = 0xFF0000;

QRgb Rgb(TColor Color) { return ColorToQColor(Color).rgb(); }

// A chart with colours that tell every part of the picture apart.
void Colour(THistogram& Chart) {
  Chart.SetBackColor(Back);
  Chart.SetTickColor(Tick);
  Chart.SetTextColor(Text);
  Chart.SetRecvColor(Recv);
  Chart.SetSendColor(Send);
  Chart.SetOverlapColor(Overlap);
  Chart.SetShowScrollTime(false);
}

// Pixels of text within a rectangle of the buffer: the text is smoothed, so every pixel
// that is neither of the given plain colours counts.
int CountTextPixels(const QImage& Image, const QRect& Area, std::initializer_list<TColor> Plain = {Back, Tick}) {
  int count = 0;
  const QRect inside = Area.intersected(Image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x)
      count += std::none_of(Plain.begin(), Plain.end(), [&](TColor c) { return Image.pixel(x, y) == Rgb(c); }) ? 1 : 0;
  return count;
}

TFlowInfo Constant(uint64_t Value) {
  TFlowInfo flow = TFlowInfo::CreateLarge();
  for (int i = 0; i < flow.GetSize(); ++i)
    flow.SetItem(i, Value);
  return flow;
}

TEST(HistogramTest, AllZeroLineGraphLiesOnTheBottomRowUnderDottedMinuteLines) {
  THistogram chart;
  Colour(chart);
  chart.SetLineType(1);
  const int width = 400;
  const int height = 150; // the bottom row, 149, carries no dot of the minute lines
  chart.PaintBuffer(QSize(width, height));
  const QImage& image = chart.Buffer();
  ASSERT_EQ(image.size(), QSize(width, height));
  EXPECT_EQ(chart.Scale().LineCount, 0u);
  const int plotRight = width - chart.AxisWidth();

  std::vector<int> minuteLines;
  for (int x = plotRight - 60; x > 0; x -= 60)
    minuteLines.push_back(x);
  ASSERT_GE(minuteLines.size(), 2u);
  for (int x = 0; x < plotRight - 1; ++x) {
    if (std::find(minuteLines.begin(), minuteLines.end(), x) != minuteLines.end()) continue;
    SCOPED_TRACE(x);
    EXPECT_EQ(image.pixel(x, height - 1), Rgb(Send));
    // No value grid and nothing above the series.
    EXPECT_EQ(CountTextPixels(image, QRect(x, 0, 1, height - 2), {Back}), 0);
  }
  // A dot every four pixels from the top, over the full height.
  for (const int x : minuteLines)
    for (int y = 0; y < height - 1; ++y) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      EXPECT_EQ(image.pixel(x, y), Rgb(y % 4 == 0 ? Tick : Back));
    }
  // Nothing but the background beside the plot: no value labels.
  EXPECT_EQ(CountTextPixels(image, QRect(plotRight, 0, width - plotRight, height)), 0);
}

TEST(HistogramTest, ColumnsCoverTheirValuesRowsWithTheOverlapOnTop) {
  THistogram chart;
  Colour(chart);
  chart.SetMultiplier(1000);
  chart.Load(Constant(1'000'000), Constant(400'000));
  const int height = 200;
  chart.PaintBuffer(QSize(500, height));
  const THistogramScale& scale = chart.Scale();
  ASSERT_GT(scale.UnitsPerPixel, 0);
  const int recvRows = int(1'000'000 / scale.UnitsPerPixel);
  const int sendRows = int(400'000 / scale.UnitsPerPixel);
  ASSERT_GT(sendRows, 2);
  // A column between two minute lines, read from the bottom up.
  const int x = scale.Plot.Right - 30;
  const int bottom = scale.Plot.Bottom;
  EXPECT_EQ(bottom, height);
  for (int row = 1; row <= recvRows + 1; ++row) {
    SCOPED_TRACE(row);
    const QRgb pixel = chart.Buffer().pixel(x, bottom - row);
    const TColor expected = row <= sendRows ? Overlap : row <= recvRows ? Recv : Back;
    if (expected != Back || pixel != Rgb(Tick)) {
      EXPECT_EQ(pixel, Rgb(expected));
    }
  }
  // Five-second groups: every fifth column (sample index divisible by 5) stays empty; no
  // overlap series, the send series on top.
  chart.SetLineType(2);
  chart.PaintBuffer(QSize(500, height));
  for (int k = 0; k < 10; ++k)
    EXPECT_EQ(chart.Buffer().pixel(scale.Plot.Right - 1 - k, bottom - 1), Rgb(k % 5 == 0 ? Back : Send)) << k;
  // Labels name the grid's values at the right.
  EXPECT_GT(CountTextPixels(chart.Buffer(), QRect(scale.Plot.Right, 0, chart.AxisWidth(), height)), 0);
}

TEST(HistogramTest, TitleBoxIsDarkenedAndOutlined) {
  THistogram chart;
  Colour(chart);
  chart.PaintBuffer(QSize(400, 150));
  EXPECT_EQ(chart.Buffer().pixel(8, 8), Rgb(Back));

  const QString title = QStringLiteral("firefox-esr & co");
  chart.SetTitle(title);
  chart.PaintBuffer(QSize(400, 150));
  const QImage& image = chart.Buffer();
  const QFontMetrics metrics(QGuiApplication::font());
  const QRect box(5, 5, metrics.horizontalAdvance(title) + 10, metrics.height() + 10);
  EXPECT_EQ(image.pixel(box.center().x(), box.top()), Rgb(0xA4A0A0));
  EXPECT_EQ(image.pixel(box.center().x(), box.bottom()), Rgb(0xA4A0A0));
  EXPECT_EQ(image.pixel(box.left(), box.center().y()), Rgb(0xA4A0A0));
  EXPECT_EQ(image.pixel(box.left() + 2, box.top() + 2), Rgb(DarkenColor(Back, 50)));
  EXPECT_EQ(image.pixel(box.right() + 1, box.center().y()), Rgb(Back));
  // The whole text inside the box, in the text colour.
  const int inside = CountTextPixels(image, box.adjusted(1, 1, -1, -1), {DarkenColor(Back, 50)});
  EXPECT_GT(inside, 20);
  // Nothing of the text outside the box.
  const std::initializer_list<TColor> plain{Back, Tick, DarkenColor(Back, 50), 0xA4A0A0};
  EXPECT_EQ(CountTextPixels(image, QRect(0, 0, 400, 150), plain), CountTextPixels(image, box, plain));
}

TEST(HistogramTest, ScrollTimeShowsOnlyWhenSetAndScrolled) {
  const struct {
    bool Show;
    int Offset;
    bool Shown;
  } cases[] = {{true, 120, true}, {true, 0, false}, {false, 120, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Show << " " << c.Offset);
    THistogram chart;
    Colour(chart);
    chart.SetShowScrollTime(c.Show);
    chart.ScrollOffset = c.Offset;
    chart.PaintBuffer(QSize(400, 150));
    const int text = CountTextPixels(chart.Buffer(), QRect(0, 0, 400 - chart.AxisWidth(), 150));
    if (c.Shown) {
      EXPECT_GT(text, 10);
    } else {
      EXPECT_EQ(text, 0);
    }
  }
}

TEST(HistogramTest, TimeLabelsStayInTheirBoxesInEveryLanguage) {
  // A large default font: the labels must shrink to fit the widest of them, by the clock
  // ("1h 59min" in German) or a word ("maintenant", now, in French).
  struct TLargeFont {
    TLargeFont() {
      QFont large = Saved;
      large.setPointSize(16);
      QGuiApplication::setFont(large);
    }
    ~TLargeFont() { QGuiApplication::setFont(Saved); }
    const QFont Saved = QGuiApplication::font();
  } largeFont;
  const TSelectedLanguage english(QStringLiteral("English"));
  for (const QString& language : Language().GetLanguages()) {
    Language().SetLanguage(language);
    // From the right: now, 1m, 2m, ...; then 1h 57m, 1h 58m, 1h 59m.
    for (const int64_t offset : {int64_t(0), int64_t(7140 - 2 * 60)}) {
      SCOPED_TRACE(language.toStdString() + " from " + std::to_string(offset) + " s");
      THistogram chart;
      Colour(chart);
      chart.ShowTimeAxis = true;
      chart.ScrollOffset = offset;
      const int width = 600;
      const int height = 200;
      chart.PaintBuffer(QSize(width, height));
      const QImage& image = chart.Buffer();
      const int strip = int(std::nearbyint(1.2 * chart.TextHeight()));
      int boxes = 0;
      for (int x = width - chart.AxisWidth() - 60; x > 0; x -= 60, ++boxes) {
        SCOPED_TRACE(x);
        const QRect box(x, height - strip, 60, strip);
        EXPECT_GT(CountTextPixels(image, box), 0);
        // Centred text that fits leaves both edges of its box free.
        EXPECT_EQ(CountTextPixels(image, QRect(box.left(), box.top(), 1, strip)), 0);
        EXPECT_EQ(CountTextPixels(image, QRect(box.right(), box.top(), 1, strip)), 0);
      }
      EXPECT_GE(boxes, 3);
    }
  }
}

// A mouse event at Point with Button changing and Buttons held.
void SendMouse(QWidget& Widget, QEvent::Type Type, QPoint Point, Qt::MouseButton Button, Qt::MouseButtons Buttons) {
  QMouseEvent event(Type, QPointF(Point), Widget.mapToGlobal(QPointF(Point)), Button, Buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(&Widget, &event);
}

TEST(HistogramTest, DraggingMovesTheScrollOffsetAndRestoresTheCursor) {
  QWidget window;
  auto& chart = *new THistogram(&window);      // owned by the window, as in the console
  chart.resize(chart.AxisWidth() + 1000, 150); // 16 minutes: at most 7200 - 960
  SendMouse(chart, QEvent::MouseButtonPress, {100, 50}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(chart.testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(chart.cursor().shape(), Qt::PointingHandCursor);
  SendMouse(chart, QEvent::MouseMove, {160, 50}, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(chart.ScrollOffset, 60);
  SendMouse(chart, QEvent::MouseMove, {150, 20}, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(chart.ScrollOffset, 50);
  SendMouse(chart, QEvent::MouseMove, {0, 20}, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(chart.ScrollOffset, 0);
  SendMouse(chart, QEvent::MouseMove, {30000, 20}, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(chart.ScrollOffset, 7200 - 960);
  SendMouse(chart, QEvent::MouseButtonRelease, {30000, 20}, Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(chart.testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(chart.cursor().shape(), Qt::ArrowCursor);

  // Moves without the left button's drag, and other buttons, leave the offset alone.
  SendMouse(chart, QEvent::MouseMove, {100, 20}, Qt::NoButton, Qt::NoButton);
  SendMouse(chart, QEvent::MouseButtonPress, {100, 20}, Qt::RightButton, Qt::RightButton);
  SendMouse(chart, QEvent::MouseMove, {300, 20}, Qt::NoButton, Qt::RightButton);
  SendMouse(chart, QEvent::MouseButtonRelease, {300, 20}, Qt::RightButton, Qt::NoButton);
  EXPECT_EQ(chart.ScrollOffset, 7200 - 960);
  EXPECT_FALSE(chart.testAttribute(Qt::WA_SetCursor));
}

TEST(HistogramTest, LoadCopiesEqualHistoriesAndClearsBeforeRefusingUnequalOnes) {
  THistogram chart;
  chart.Step(7, 9);
  chart.Step(7, 9);
  EXPECT_EQ(chart.StepCount(), 2);
  EXPECT_EQ(chart.RecvFlow().GetItem(1), 7u);
  chart.Load(Constant(3), Constant(4));
  EXPECT_EQ(chart.StepCount(), 0);
  EXPECT_EQ(chart.RecvFlow().GetSum(), 3u * 7200);
  EXPECT_EQ(chart.SendFlow().GetItem(7199), 4u);

  chart.Step(1, 1);
  try {
    chart.Load(TFlowInfo::CreateLarge(), TFlowInfo::CreateSmall());
    FAIL() << "no assertion failure";
  } catch (const EAssertionFailed& e) {
    EXPECT_TRUE(QString::fromStdString(e.what()).startsWith(
        QStringLiteral("Assertion failure (GUI.Component.Histogram, line ")))
        << e.what();
  }
  EXPECT_EQ(chart.StepCount(), 0);
  EXPECT_EQ(chart.RecvFlow().GetSum(), 0u);
  EXPECT_EQ(chart.SendFlow().GetSum(), 0u);
}

TEST(HistogramTest, DemoDataLiesInItsRanges) {
  THistogram chart;
  chart.FillDemoData();
  for (int i = 0; i < 7200; ++i) {
    const uint64_t recv = chart.RecvFlow().GetItem(i);
    const uint64_t send = chart.SendFlow().GetItem(i);
    ASSERT_TRUE(recv >= 200000 && recv < 220000) << i << " " << recv;
    ASSERT_TRUE(send >= 100000 && send < 190000) << i << " " << send;
  }
}

TEST(HistogramTest, ConstructionMeasuresTheDefaultFontAndSetsTheDefaults) {
  THistogram chart;
  const QFontMetrics metrics(QGuiApplication::font());
  EXPECT_EQ(chart.TextHeight(), metrics.height());
  EXPECT_GE(chart.AxisWidth(), metrics.horizontalAdvance(UISettings.FormatRate(999999999, -1)));
  EXPECT_TRUE(chart.testAttribute(Qt::WA_OpaquePaintEvent));
  EXPECT_EQ(chart.RecvColor(), 0x800000);
  EXPECT_EQ(chart.SendColor(), 0x008000);
  EXPECT_TRUE(chart.ShowScrollTime());
  EXPECT_FALSE(chart.ShowTimeAxis);
  EXPECT_EQ(chart.LineType(), 0);
  EXPECT_EQ(chart.Multiplier(), 1024);
  const QPen pen = chart.CreateTickPen();
  EXPECT_TRUE(pen.isCosmetic());
  EXPECT_EQ(pen.width(), 1);
  EXPECT_EQ(pen.style(), Qt::CustomDashLine);
  EXPECT_EQ(pen.dashPattern(), (QList<qreal>{1, 3}));
  EXPECT_EQ(pen.capStyle(), Qt::FlatCap);
  EXPECT_EQ(pen.color(), ColorToQColor(0xC0C0C0));
}

} // namespace
