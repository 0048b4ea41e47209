/*
 * Tests the taskbar display's picture and its window. The picture side is pure: DrawTaskbarContent
 * paints a content description using the global UISettings, LayoutTaskbarContent places text and
 * graph, LitLedCount turns a sample into lit LEDs, and DefaultTaskbarSize fits the widest rates.
 * Draw runs painting and layout on the same inputs so pixel checks can find the graph. TfmTaskbar
 * reads and writes its own settings file, calls its OnResizeEnd handler after showing and after
 * each drag, and paints through DrawContent. TDisplayColours sets distinct colours for one scope
 * and restores every setting after.
 */
#include "GUI.Taskbar.Content.h"
#include "GUI.Taskbar.Form.h"

#include "Common.Exceptions.h"
#include "GUI.Desktop.h"

#include "RecordedMessages.h"
#include "Support/QtPrinters.h"
#include "Support/TempFolder.h"
#include "TaskbarMouse.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>

#include <cstdint>
#include <vector>

namespace {

using qvtest::DragWithin;
using qvtest::SendMouse;

// Distinct receive, send and background colours, so each pixel tells which part painted it.
constexpr TColor Recv = 0x0000FF;
constexpr TColor Send = 0x00FF00;
constexpr TColor Back = 0x202020;
// Black with alpha 1: what a transparent display paints where an opaque one paints the frame and
// background.
const QRgb FaintBlack = qRgba(0, 0, 0, 1);
// The frame colour an opaque display draws on its edge.
const QRgb Frame = qRgb(0xC0, 0xC0, 0xC0);
// Used for samples past 2 GiB/s.
constexpr uint64_t GiB = 1024ull * 1024 * 1024;

QRgb Rgb(TColor Color) { return ColorToQColor(Color).rgb(); }

// Colours that tell the parts of the picture apart, for one test.
class TDisplayColours {
public:
  // Copies the whole settings object, so the destructor restores every field, not only the four
  // set here.
  explicit TDisplayColours(int TickWidth = 5) : FSaved(UISettings) {
    UISettings.RecvColor = Recv;
    UISettings.SendColor = Send;
    UISettings.BackColor = Back;
    UISettings.TickWidth = TickWidth;
  }
  ~TDisplayColours() { UISettings = FSaved; }

private:
  TSettings FSaved;
};

// Index 0 is the newest sample; entries not listed keep the values they had when the flow was
// created.
TFlowInfo Flow(std::initializer_list<uint64_t> NewestFirst, bool Large = false) {
  TFlowInfo flow = Large ? TFlowInfo::CreateLarge() : TFlowInfo::CreateSmall();
  int i = 0;
  for (const uint64_t value : NewestFirst)
    flow.SetItem(i++, value);
  return flow;
}

// Same family, 9 points and no style, like a display's default font (see the form test of Show).
QFont TestFont() { return TaskbarFontToQFont({QGuiApplication::font().family(), 9, 0}); }

struct TPicture {
  QImage Image;
  TTaskbarLayout Layout;
};

// Paints and lays out the same content, so each picture comes with the rectangles its pixels were
// drawn in.
TPicture Draw(QSize Size, const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow, bool Vertical = false,
              bool Transparent = false) {
  const TTaskbarContent content{.Size = Size,
                                .Font = TestFont(),
                                .Vertical = Vertical,
                                .Transparent = Transparent,
                                .RecvFlow = RecvFlow,
                                .SendFlow = SendFlow};
  return {DrawTaskbarContent(content, UISettings),
          LayoutTaskbarContent(Size, content.Font, Vertical, TaskbarSendText(SendFlow, UISettings),
                               TaskbarRecvText(RecvFlow, UISettings))};
}

// Bounds are inclusive: QRect's right() and bottom() are its last pixel.
int CountPixels(const QImage& Image, const QRect& Area, QRgb Colour) {
  int count = 0;
  for (int y = Area.top(); y <= Area.bottom(); ++y)
    for (int x = Area.left(); x <= Area.right(); ++x)
      count += Image.pixel(x, y) == Colour ? 1 : 0;
  return count;
}

TEST(TaskbarContentTest, TransparentLeavesFaintBlackAndOpaqueDrawsFrameAndBackground) {
  const TDisplayColours colours;
  const TFlowInfo zero = Flow({});
  struct TCase {
    bool Transparent;
    QRgb Edge;
    QRgb Inside;
  };
  // Transparent: the edges and the inside are all faint black. Opaque: the frame is on the edge
  // and the background inside.
  for (const TCase& c : {TCase{true, FaintBlack, FaintBlack}, TCase{false, Frame, Rgb(Back)}}) {
    SCOPED_TRACE(c.Transparent);
    const TPicture picture = Draw(QSize(140, 40), zero, zero, false, c.Transparent);
    const QImage& image = picture.Image;
    ASSERT_EQ(image.size(), QSize(140, 40));
    // The four corners and the middle of the top edge.
    for (const QPoint edge : {QPoint(0, 0), QPoint(139, 0), QPoint(0, 39), QPoint(139, 39), QPoint(70, 0)})
      EXPECT_EQ(image.pixel(edge), c.Edge) << edge.x() << "," << edge.y();
    // Inside the frame and over the whole (unlit) graph.
    EXPECT_EQ(image.pixel(1, 1), c.Inside);
    const QRect graph = picture.Layout.Graph;
    EXPECT_EQ(CountPixels(image, graph, c.Inside), graph.width() * graph.height());
  }
}

TEST(TaskbarContentTest, RatesOfZeroAreWrittenAndTheScaleIsNeverBelow1024) {
  const TDisplayColours colours;
  const TFlowInfo zero = Flow({});
  // A zero rate is still written: an up triangle and the formatted zero for send, a down triangle
  // for receive.
  EXPECT_EQ(TaskbarSendText(zero, UISettings), QStringLiteral(u"\u25B2") + UISettings.FormatRate(0, -1));
  EXPECT_EQ(TaskbarRecvText(zero, UISettings), QStringLiteral(u"\u25BC") + UISettings.FormatRate(0, -1));
  EXPECT_GT(UISettings.FormatRate(0, -1).size(), 0);

  const TPicture picture = Draw(QSize(160, 40), zero, zero);
  ASSERT_TRUE(picture.Layout.ShowGraph);
  const QRect block = picture.Layout.TextBlock;
  // Each half of the text block must hold a pixel that is not background, so both rates are drawn.
  const QRect upper(block.left(), block.top(), block.width(), block.height() / 2);
  const QRect lower(block.left(), block.top() + block.height() / 2, block.width(), block.height() / 2);
  // Text is smoothed: count every pixel that is not background.
  EXPECT_LT(CountPixels(picture.Image, upper, Rgb(Back)), upper.width() * upper.height());
  EXPECT_LT(CountPixels(picture.Image, lower, Rgb(Back)), lower.width() * lower.height());
  EXPECT_EQ(CountPixels(picture.Image, picture.Layout.Graph, Rgb(Back)),
            picture.Layout.Graph.width() * picture.Layout.Graph.height());

  // The scale is at least 1024 bytes: a lone 512 lights half the rows, not all.
  const TPicture half = Draw(QSize(160, 40), Flow({512}), zero);
  const QRect graph = half.Layout.Graph;
  // There is one LED per four rows of the graph. A sample of 512 against the 1024 floor lights
  // ceil(rows / 2) LEDs of two pixels each; for example, 9 LEDs give 5 lit and 10 receive pixels.
  const int rows = graph.height() / 4;
  // The second-to-last x of the graph, inside the newest column and clear of the one-pixel gap on
  // its left.
  const int x = graph.left() + graph.width() - 2;
  EXPECT_EQ(CountPixels(half.Image, QRect(x, graph.top(), 1, graph.height()), Rgb(Recv)), 2 * ((rows + 1) / 2));
}

TEST(TaskbarContentTest, LitLedCountRoundsUpExactlyAndNeverPassesTheRows) {
  struct TCase {
    uint64_t Sample, Scale;
    int Rows, Expected;
  };
  // Expected is the ceiling of Sample × Rows ÷ Scale, capped at Rows. For example, 512 × 9 ÷ 1024
  // = 4.5 gives 5, 2048 of 1024 in 5 rows gives 10, capped to 5, and zero rows give 0. UINT64_MAX
  // ÷ 7 rounds down, so UINT64_MAX / 7 * 3 of UINT64_MAX in 7 rows comes to just under 3 and
  // rounds up to 3.
  const TCase cases[] = {
      {0, 1024, 9, 0},
      {1, 1024, 9, 1},
      {512, 1024, 9, 5},        // 4.5 rounds up
      {300, 1000, 10, 3},       // exactly 3: a double would make it 3.0000000000000004
      {3 * GiB, 3 * GiB, 9, 9}, // beyond 2 GiB/s
      {3 * GiB / 2, 3 * GiB, 8, 4},
      {UINT64_MAX, UINT64_MAX, 7, 7}, // the product needs 128 bits
      {UINT64_MAX / 7 * 3, UINT64_MAX, 7, 3},
      {1, UINT64_MAX, 7, 1},
      {2048, 1024, 5, 5}, // above the scale: the full column
      {100, 1024, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Sample << " of " << c.Scale << " in " << c.Rows);
    EXPECT_EQ(LitLedCount(c.Sample, c.Scale, c.Rows), c.Expected);
  }
}

// Each column: TickWidth − 1 pixels and a one-pixel gap, newest at the right; each LED
// two rows on a pitch of four from the bottom; send over receive.
TEST(TaskbarContentTest, ColumnsAndBarsFillExactPixelsWithSendOverReceive) {
  for (const int tick : {2, 5}) {
    for (const uint64_t full : {uint64_t{4096}, 3 * GiB}) {
      SCOPED_TRACE(testing::Message() << "tick " << tick << ", full " << full);
      const TDisplayColours colours(tick);
      // Newest: receive full and send half; then receive full alone; then nothing.
      const TFlowInfo recv = Flow({full, full});
      const TFlowInfo send = Flow({full / 2, 0});
      const TPicture picture = Draw(QSize(200, 44), recv, send);
      ASSERT_TRUE(picture.Layout.ShowGraph);
      const QRect graph = picture.Layout.Graph;
      const int right = graph.left() + graph.width(); // exclusive
      const int bottom = graph.top() + graph.height();
      const int rows = graph.height() / 4;
      // Half of full lights ceil(rows / 2) send LEDs, for example 5 of 9.
      const int sendRows = (rows + 1) / 2;
      // Expected colour by column (0 is newest) and by row counted from the bottom. Rows 0–1 of
      // each four are LED pixels, but only within the whole LEDs that fit. The newest column shows
      // send in its lower sendRows LEDs and receive above them, the next column shows receive all
      // the way up, and the third shows nothing.
      auto expected = [&](int Column, int Row) -> QRgb {
        // Row counted up from the bottom (0 = bottom − 1).
        const int led = Row / 4;
        const bool lit = Row % 4 < 2 && led < rows;
        if (!lit) return Rgb(Back);
        if (Column == 0) return led < sendRows ? Rgb(Send) : Rgb(Recv);
        return Column == 1 ? Rgb(Recv) : Rgb(Back);
      };
      for (int column = 0; column < 3; ++column) {
        const int columnRight = right - column * tick;
        for (int x = columnRight - tick; x < columnRight; ++x)
          for (int row = 0; row < graph.height(); ++row) {
            // The leftmost pixel of each column is the gap, so a tick of 5 paints 4 pixels and a
            // tick of 2 paints 1.
            const bool gap = x == columnRight - tick;
            const QRgb want = gap ? Rgb(Back) : expected(column, row);
            ASSERT_EQ(picture.Image.pixel(x, bottom - 1 - row), want)
                << "column " << column << " x " << x << " row " << row;
          }
      }
    }
  }
}

TEST(TaskbarContentTest, GraphShowsOnlyBeyondFortyWideOrTwentyHigh) {
  const TDisplayColours colours;
  const TFlowInfo full = Flow({8192, 8192, 8192});
  const QFontMetrics metrics(TestFont());
  // The wider rate text, rounded up to a multiple of 20: for example, 53 becomes 60.
  const int textWidth = (std::max(metrics.horizontalAdvance(TaskbarSendText(full, UISettings)),
                                  metrics.horizontalAdvance(TaskbarRecvText(full, UISettings))) +
                         19) /
                        20 * 20;
  // The height of two text lines, rounded up to a multiple of 20 the same way.
  const int textHeight = (2 * metrics.height() + 19) / 20 * 20;
  struct TCase {
    bool Vertical;
    QSize Size;
    bool Shown;
  };
  // With 4 pixels beside the text, 40 left over horizontally or 20 vertically hides the graph, and
  // one more shows it. With a text width of 60, a 104-wide display hides the graph and a 105-wide
  // one shows it.
  const TCase cases[] = {
      {false, QSize(4 + textWidth + 40, 40), false},
      {false, QSize(4 + textWidth + 41, 40), true},
      {true, QSize(60, 4 + textHeight + 20), false},
      {true, QSize(60, 4 + textHeight + 21), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Vertical ? "vertical " : "horizontal ") << c.Size.width() << "x"
                                    << c.Size.height());
    const TPicture picture = Draw(c.Size, full, Flow({}), c.Vertical);
    EXPECT_EQ(picture.Layout.ShowGraph, c.Shown);
    // The graph rectangle takes the leftover even when hidden, but nothing is painted in it then.
    EXPECT_EQ(c.Vertical ? picture.Layout.Graph.height() : picture.Layout.Graph.width(),
              c.Shown ? (c.Vertical ? 21 : 41) : (c.Vertical ? 20 : 40));
    EXPECT_EQ(CountPixels(picture.Image, picture.Layout.Graph, Rgb(Recv)) > 0, c.Shown);
  }
}

TEST(TaskbarContentTest, DefaultSizeShowsTheWidestTextsAndTheGraphAtAnyFontSize) {
  const TDisplayColours colours;
  // The widest rates of their units ("99.9 KB/s", "954 MB/s"), as the display writes them.
  const TFlowInfo megabytes = Flow({999'999'999, 999'999'999, 999'999'999, 999'999'999, 999'999'999});
  const TFlowInfo kilobytes = Flow({102'297, 102'297, 102'297, 102'297, 102'297});
  for (const int points : {7, 9, 12, 18}) {
    const QFont font = TaskbarFontToQFont({QGuiApplication::font().family(), points, 0});
    const QFontMetrics metrics(font);
    // A scale of 1.0; the window passes its logical dpi over 96.
    const QSize size = DefaultTaskbarSize(font, UISettings, 1.0);
    // Never below 120 × 60, whatever the font.
    EXPECT_GE(size.width(), 120);
    EXPECT_GE(size.height(), 60);
    for (const TFlowInfo* flow : {&megabytes, &kilobytes}) {
      const QString send = TaskbarSendText(*flow, UISettings);
      const QString recv = TaskbarRecvText(*flow, UISettings);
      for (const bool vertical : {false, true}) {
        SCOPED_TRACE(testing::Message() << points << " pt " << send.toStdString() << (vertical ? " vertical" : ""));
        // In both orientations the same size must show the graph and leave room for the wider text
        // on two lines.
        const TTaskbarLayout layout = LayoutTaskbarContent(size, font, vertical, send, recv);
        EXPECT_TRUE(layout.ShowGraph);
        EXPECT_GE(layout.TextBlock.width(), std::max(metrics.horizontalAdvance(send), metrics.horizontalAdvance(recv)));
        EXPECT_GE(layout.TextBlock.height(), 2 * metrics.height());
      }
    }
  }
}

TEST(TaskbarFontTest, StyleBitsAndSizeSurviveTheFontDialogsForm) {
  // Styles 0 to 15 cover single bits and their combinations; each must convert to a QFont and back
  // unchanged.
  for (const uint8_t style : {0, 1, 2, 4, 8, 15}) {
    SCOPED_TRACE(int(style));
    const TTaskbarFont font{"DejaVu Sans Mono", 13, style};
    const QFont qfont = TaskbarFontToQFont(font);
    EXPECT_EQ(qfont.family(), "DejaVu Sans Mono");
    EXPECT_EQ(qfont.pointSize(), 13);
    EXPECT_EQ(qfont.bold(), (style & TTaskbarFont::Bold) != 0);
    EXPECT_EQ(qfont.italic(), (style & TTaskbarFont::Italic) != 0);
    EXPECT_EQ(qfont.underline(), (style & TTaskbarFont::Underline) != 0);
    EXPECT_EQ(qfont.strikeOut(), (style & TTaskbarFont::StrikeOut) != 0);
    EXPECT_EQ(QFontToTaskbarFont(qfont), font);
  }
}

// A display of its own settings file, placed where its owner would put it.
class TaskbarFormTest : public testing::Test {
protected:
  // Each form gets a handler that counts resize ends and moves the window so its far corner sits
  // at PanelEnd, as its owner would. After each call, geometry().right() is PanelEnd.x − 1.
  std::unique_ptr<TfmTaskbar> MakeForm(bool Vertical) {
    auto form = std::make_unique<TfmTaskbar>(Vertical, nullptr, SettingsPath);
    form->SetOnResizeEnd([this](TfmTaskbar& Sender) {
      ++ResizeEnds;
      // The owner keeps the window's far corner where the panel ends.
      Sender.move(PanelEnd - QPoint(Sender.width(), Sender.height()));
    });
    return form;
  }
  // Sizes stored ("Width=120\n"), for the tests of dragging from a known size.
  void StoreSize(const QByteArray& Keys) const {
    std::filesystem::create_directories(Folder.Path() / "Orvindel");
    QFile file(SettingsPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Deskband]\n" + Keys);
  }
  // Empty when the file does not exist, as it is before any save.
  QString StoredText() const {
    QFile file(SettingsPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  // Declared first, so the colours are set before the other members are built and restored after
  // they are gone.
  const TDisplayColours Colours;
  qvtest::TempFolder Folder;
  QString SettingsPath = QString::fromStdString((Folder.Path() / "Orvindel" / "Quorvane.ini").string());
  QPoint PanelEnd{1000, 700};
  int ResizeEnds = 0;
};

TEST_F(TaskbarFormTest, ShowReadsTheSettingsAndHandsTheWindowToItsOwner) {
  auto form = MakeForm(false);
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(form->testAttribute(Qt::WA_TranslucentBackground));
  form->show();
  // Showing calls the resize-end handler once, and that handler places the window.
  EXPECT_EQ(ResizeEnds, 1);
  // The default size, scaled by the window's logical dpi over 96, with its far corner at PanelEnd.
  const QSize size = DefaultTaskbarSize(TestFont(), UISettings, form->logicalDpiX() / 96.0);
  EXPECT_EQ(form->geometry(), QRect(PanelEnd - QPoint(size.width(), size.height()), size));
  EXPECT_TRUE(form->Transparent());
  EXPECT_EQ(form->TaskbarFont(), (TTaskbarFont{QGuiApplication::font().family(), 9, 0}));
  // Showing writes nothing.
  EXPECT_TRUE(StoredText().isEmpty());
}

TEST_F(TaskbarFormTest, UnreadableSettingsAreReportedAndTheDefaultsShown) {
  std::filesystem::create_directories(Folder.Path() / "Orvindel");
  {
    QFile file(SettingsPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Deskband]\nWidth=300\n");
    // Padding of MaxIniTextSize semicolons after the keys; the form treats this file as
    // unreadable, reports it and ignores Width=300.
    file.write(QByteArray(MaxIniTextSize, ';'));
  }
  const qint64 size = QFileInfo(SettingsPath).size();
  TRecordedMessages messages;
  auto form = MakeForm(false);
  form->show();
  EXPECT_EQ(messages.Shown().size(), 1);
  EXPECT_EQ(ResizeEnds, 1) << "placed all the same";
  // The default size, not the stored 300.
  EXPECT_EQ(form->size(), DefaultTaskbarSize(TestFont(), UISettings, form->logicalDpiX() / 96.0));
  // A resize cannot be saved either, and the file stays as it was.
  DragWithin(*form, QPoint(2, 2), QPoint(-20, 2));
  EXPECT_EQ(messages.Shown().size(), 2);
  EXPECT_EQ(QFileInfo(SettingsPath).size(), size);
}

TEST_F(TaskbarFormTest, DragFromTheStripMovesThatEdgeOnlyAndSavesTheWidth) {
  StoreSize("Width=120\n");
  auto form = MakeForm(false);
  form->SetMaximumLength(300);
  form->show();
  const int right = form->geometry().right();
  struct TStep {
    int ToX;
    int Width;
  };
  // From x 5 within the strip: left grows the window, right shrinks it, both within the limits.
  for (const TStep step : {TStep{-30, 155}, TStep{150, 20}, TStep{-400, 300}, TStep{40, 265}}) {
    SCOPED_TRACE(step.ToX);
    ResizeEnds = 0;
    // The origin is taken again each step because the window's left edge has moved.
    const QPoint origin = form->mapToGlobal(QPoint(0, 0));
    SendMouse(*form, QEvent::MouseButtonPress, origin + QPoint(5, 10));
    SendMouse(*form, QEvent::MouseMove, origin + QPoint(step.ToX, 10));
    EXPECT_EQ(form->width(), step.Width);
    EXPECT_EQ(form->geometry().right(), right);
    // No resize end while the button is still down; it comes with the release, which also saves.
    EXPECT_EQ(ResizeEnds, 0);
    SendMouse(*form, QEvent::MouseButtonRelease, origin + QPoint(step.ToX, 10));
    EXPECT_EQ(ResizeEnds, 1);
    EXPECT_EQ(form->width(), step.Width);
    EXPECT_TRUE(StoredText().contains(QString("Width=%1").arg(step.Width))) << StoredText().toStdString();
  }
  // A horizontal drag saves no height.
  EXPECT_FALSE(StoredText().contains("Height="));

  // A press elsewhere resizes nothing.
  ResizeEnds = 0;
  const QRect before = form->geometry();
  // x 40 lies outside the strip, so nothing resizes.
  DragWithin(*form, QPoint(40, 10), QPoint(0, 10));
  EXPECT_EQ(form->geometry(), before);
  EXPECT_EQ(ResizeEnds, 0);
}

TEST_F(TaskbarFormTest, VerticalDisplayDragsItsTopAndReadsTheStoredHeight) {
  StoreSize("Width=120\nHeight=60\n");
  {
    auto horizontal = MakeForm(false);
    horizontal->show();
    DragWithin(*horizontal, QPoint(2, 2), QPoint(-20, 2));
    // From x 2 to −20 is 22 pixels wider, 120 to 142, saved as Width.
    EXPECT_EQ(horizontal->width(), 142);
  }
  auto form = MakeForm(true);
  form->show();
  // The height is the default's; the width the horizontal display stored.
  EXPECT_EQ(form->size(), QSize(142, 60));
  const int bottom = form->geometry().bottom();
  // The top edge is dragged 40 up, from y 3 to −37, so 60 grows to 100 while the bottom stays put.
  DragWithin(*form, QPoint(60, 3), QPoint(60, -37));
  EXPECT_EQ(form->height(), 100);
  EXPECT_EQ(form->geometry().bottom(), bottom);
  EXPECT_TRUE(StoredText().contains("Height=100"));
  EXPECT_TRUE(StoredText().contains("Width=142"));
}

TEST_F(TaskbarFormTest, TransparencyAndFontAreSavedAndShownAtTheNextShow) {
  {
    auto form = MakeForm(false);
    form->show();
    form->SetTransparent(false);
    form->SetTaskbarFont({"DejaVu Serif", 12, TTaskbarFont::Italic});
    // Opaque now, so the top-left pixel is the frame instead of faint black.
    EXPECT_EQ(form->DrawContent().pixel(0, 0), Frame);
  }
  auto form = MakeForm(false);
  // A new form on the same file shows the saved values.
  form->show();
  EXPECT_FALSE(form->Transparent());
  EXPECT_EQ(form->TaskbarFont(), (TTaskbarFont{"DejaVu Serif", 12, TTaskbarFont::Italic}));
}

TEST_F(TaskbarFormTest, LoadTakesLongHistoriesAndStepMovesTheNewestSampleIn) {
  auto form = MakeForm(false);
  form->show();
  form->resize(200, 40);
  // Samples at ages 0 and 5 with zeros between them, in a large flow.
  const TFlowInfo large = Flow({4096, 0, 0, 0, 0, 4096}, true);
  form->Load(large, TFlowInfo::CreateLarge());
  const QImage loaded = form->DrawContent();
  const TTaskbarLayout layout =
      LayoutTaskbarContent(form->size(), TaskbarFontToQFont(form->TaskbarFont()), false,
                           TaskbarSendText(TFlowInfo::CreateSmall(), UISettings), TaskbarRecvText(large, UISettings));
  // The column of age n has its last pixel at right − 1 − n × tick. The bottom row of an unlit
  // column is faint black because the form is transparent by default.
  const int right = layout.Graph.left() + layout.Graph.width();
  const int bottomRow = layout.Graph.top() + layout.Graph.height() - 1;
  const int tick = UISettings.TickWidth;
  EXPECT_EQ(loaded.pixel(right - 1, bottomRow), Rgb(Recv));         // second 0
  EXPECT_EQ(loaded.pixel(right - 1 - tick, bottomRow), FaintBlack); // second 1
  EXPECT_EQ(loaded.pixel(right - 1 - 5 * tick, bottomRow), Rgb(Recv));

  // After Step(0, 4096) the newest column's bottom turns send-coloured, so the 4096 is a send
  // sample; every older column moves one tick left, and age 5 becomes age 6.
  form->Step(0, 4096);
  const QImage stepped = form->DrawContent();
  EXPECT_EQ(stepped.pixel(right - 1, bottomRow), Rgb(Send));
  EXPECT_EQ(stepped.pixel(right - 1 - tick, bottomRow), Rgb(Recv));
  EXPECT_EQ(stepped.pixel(right - 1 - 6 * tick, bottomRow), Rgb(Recv));
}

TEST_F(TaskbarFormTest, RightClickPopsTheMenuOutsideTheStripOnly) {
  QMenu menu;
  menu.addAction("Exit");
  auto form = MakeForm(false);
  form->SetPopupMenu(&menu);
  form->show();
  struct TCase {
    QPoint At;
    bool Pops;
  };
  // x 5 is in the resize strip and pops nothing, while x 60 pops the menu.
  for (const TCase c : {TCase{QPoint(5, 20), false}, TCase{QPoint(60, 20), true}}) {
    SCOPED_TRACE(c.At.x());
    QContextMenuEvent event(QContextMenuEvent::Mouse, c.At, form->mapToGlobal(c.At));
    QApplication::sendEvent(form.get(), &event);
    EXPECT_EQ(menu.isVisible(), c.Pops);
    menu.hide();
  }
}

} // namespace
