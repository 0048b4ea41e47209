// The main tree's view: header and rows, the expander, the Columns menu, selection and
// search, focus changes; the flag cache, the program icons fetched from a service, and
// the rate graph's pixels.
#include "GUI.MainView.h"

#include "Common.Component.Throughput.h"
#include "Common.Lang.h"
#include "Common.UITypes.h"
#include "GUI.Images.h"
#include "SelectedLanguage.h"
#include "Support/FakeServicePeer.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QHeaderView>
#include <QImageWriter>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTest>
#include <QToolTip>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

using qvtest::TFakeServicePeer;

namespace {

// ---------------------------------------------------------------------------
// The rate graph

constexpr TColor Recv = 0x0000FF; // red
constexpr TColor Send = 0x00FF00; // green
constexpr TColor Frame = 0x808080;
constexpr TColor Back = 0xFFFFFF;

// Reads the lowest byte as red, the next as green and the third as blue, so Recv 0x0000FF becomes
// QColor(255, 0, 0) and Send 0x00FF00 becomes QColor(0, 255, 0).
QColor ToQColor(TColor Color) { return QColor(Color & 0xFF, (Color >> 8) & 0xFF, (Color >> 16) & 0xFF); }

// The picture as one character a pixel: F frame, R receive, S send, . background.
std::vector<std::string> Pixels(const QImage& Image) {
  std::vector<std::string> rows;
  for (int y = 0; y < Image.height(); ++y) {
    std::string row;
    for (int x = 0; x < Image.width(); ++x) {
      const QColor pixel = Image.pixelColor(x, y);
      // Colours are compared exactly. Any shade outside the four, such as a blended edge, becomes
      // '?', so it shows up plainly in a failed comparison instead of being counted as one of the
      // known colours.
      row += pixel == ToQColor(Frame)  ? 'F'
             : pixel == ToQColor(Recv) ? 'R'
             : pixel == ToQColor(Send) ? 'S'
             : pixel == ToQColor(Back) ? '.'
                                       : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

// Each field is set before Draw, so every picture in these tests comes from the same four colours,
// 3-pixel columns and a 12 x 11 image. Only the samples and the full-scale value differ.
TThroughputGraph Graph(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow, uint64_t Scale) {
  TThroughputGraph graph(RecvFlow, SendFlow);
  graph.FRecvColor = Recv;
  graph.FSendColor = Send;
  graph.FFrameColor = Frame;
  graph.FBackColor = Back;
  graph.FBarWidth = 3;
  graph.FMaxValue = Scale;
  // A 12 x 11 image with a 1-pixel frame leaves a 10 x 9 interior. That holds three LEDs two
  // pixels high with a one-pixel gap under each (rows 1-2, 4-5 and 7-8, then row 9).
  graph.SetSize(12, 11);
  graph.Draw();
  return graph;
}

} // namespace

TEST(ThroughputGraphTest, DrawsLedsTwoRowsHighAndBarWidthLessOneWideNewestOnTheRight) {
  TFlowInfo recv = TFlowInfo::CreateSmall();
  TFlowInfo send = TFlowInfo::CreateSmall();
  recv.SetItem(0, 100); // the full height: three LEDs
  send.SetItem(0, 30);  // 0.9 of one LED lights one, drawn over the receive column
  recv.SetItem(1, 1);   // any sample above 0 lights one LED
  recv.SetItem(2, 500); // above the scale: the full height, no more
  recv.SetItem(3, 100); // the fourth column would start left of the bounds: cut there
  const TThroughputGraph graph = Graph(recv, send, 100);
  // Item 0 fills x 9-10, item 1 fills x 6-7 and item 2 fills x 3-4, each followed by one gap pixel
  // to its left (x 8, 5, 2). Item 3 would need x 0-1, but x 0 is the frame, so only x 1 is lit.
  // Item 1 (value 1) lights just the bottom LED, and the send sample takes the bottom LED of item
  // 0.
  const std::vector<std::string> expected = {
      "FFFFFFFFFFFF", //
      "FR.RR....RRF", //
      "FR.RR....RRF", //
      "F..........F", //
      "FR.RR....RRF", //
      "FR.RR....RRF", //
      "F..........F", //
      "FR.RR.RR.SSF", //
      "FR.RR.RR.SSF", //
      "F..........F", //
      "FFFFFFFFFFFF", //
  };
  // The whole picture is compared in one go, so the frame, the gaps and the background are checked
  // as well as the lit LEDs.
  EXPECT_EQ(Pixels(graph.Image()), expected);
}

TEST(ThroughputGraphTest, ScaleZeroDrawsOnlyTheFrame) {
  TFlowInfo recv = TFlowInfo::CreateSmall();
  recv.SetItem(0, 100);
  // With a full-scale value of 0, the test expects a sample of 100 to light nothing at all.
  const TThroughputGraph graph = Graph(recv, recv, 0);
  const std::vector<std::string> pixels = Pixels(graph.Image());
  EXPECT_EQ(pixels.front(), "FFFFFFFFFFFF");
  EXPECT_EQ(pixels.back(), "FFFFFFFFFFFF");
  // The first and last rows are the frame edges already checked above, so the loop covers only the
  // rows in between.
  for (size_t y = 1; y + 1 < pixels.size(); ++y)
    EXPECT_EQ(pixels[y], "F..........F");
}

// ---------------------------------------------------------------------------
// Flags

TEST(TreeImagesTest, FlagsForTwoLetterCodesOnly) {
  // TTreeImages takes the process icon list as well; here it is used only for its flag list.
  TProcessIcon icons(16);
  TTreeImages images(16, icons);
  struct TCase {
    const char* Code;
    int Expected; // -1 none
    bool Cached;
  };
  // The expected indices come from FlagCodes itself, so the test holds whatever order the flag
  // list has.
  const int unknownPlace = int(FlagCodes().indexOf(QStringLiteral("xx")));
  const int germany = int(FlagCodes().indexOf(QStringLiteral("de")));
  ASSERT_GE(unknownPlace, 0);
  // Cases run in order, and "De" depends on that: "de" is cached first, so the mixed-case spelling
  // finds the same entry and adds none. "XX" reaching the "xx" flag shows the lookup ignores
  // letter case. "qq" gives -1 but is still cached. The remaining cases give -1 and leave the
  // cache as it was.
  const std::vector<TCase> cases = {
      {"XX", unknownPlace, true},
      {"de", germany, true},
      {"De", germany, false}, // one entry per code
      {"qq", -1, true},
      {"x", -1, false},
      {"xxx", -1, false},
      {"\xC3\xA9\xC3\xA9", -1, false},
      {"", -1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    // The cache size is measured before each lookup, so Cached checks the growth caused by that
    // one case alone.
    const int before = images.GeoCacheSize();
    EXPECT_EQ(images.GeoImageIndex(QString::fromUtf8(c.Code)), c.Expected);
    EXPECT_EQ(images.GeoCacheSize(), before + (c.Cached ? 1 : 0));
  }
  EXPECT_FALSE(images.Pixmap({ilGeo, unknownPlace}).isNull());
  // Index -1 is the "no flag" answer, and asking for its pixmap must give a null pixmap rather
  // than some other picture.
  EXPECT_TRUE(images.Pixmap({ilGeo, -1}).isNull());
}

// ---------------------------------------------------------------------------
// Program icons from a service

namespace {

// Qt's "ico" image writer encodes a single-colour square. The EXPECT marks the test failed if the
// writer cannot produce it, for example when the image format plugin is missing.
QByteArray IcoBytes(int Size) {
  QImage image(Size, Size, QImage::Format_ARGB32);
  image.fill(QColor(10, 200, 30));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "ico");
  EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
  return bytes;
}

// An .ico file whose one entry holds a PNG picture of Size pixels (the entry says 256).
QByteArray IcoWithPng(int Size) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImage(Size, Size, QImage::Format_ARGB32).save(&buffer, "png");
  QByteArray ico;
  // Writes a value little-endian, low byte first, as the ICO header expects.
  const auto put16 = [&](int Value) { ico.append(char(Value & 0xFF)).append(char((Value >> 8) & 0xFF)); };
  // A 32-bit value is written as two little-endian 16-bit halves, low half first.
  const auto put32 = [&](qsizetype Value) {
    put16(int(Value & 0xFFFF));
    put16(int(Value >> 16));
  };
  put16(0);                                                            // reserved
  put16(1);                                                            // icon
  put16(1);                                                            // one entry
  ico.append(char(0)).append(char(0)).append(char(0)).append(char(0)); // 256 x 256, no palette
  put16(1);                                                            // planes
  put16(32);                                                           // bits per pixel
  // This is the size of the picture data that follows the directory.
  put32(png.size());
  // The offset of the picture: three put16 calls make a 6-byte header, and the entry is 4 + 2 + 2
  // + 4 + 4 = 16 bytes. So the PNG starts directly after the single directory entry.
  put32(6 + 16);
  return ico + png;
}

// A service that answers every icon request with Text as the icon.
TFakeServicePeer::THandler IconReply(std::string Text) {
  // Text is captured by value, so the handler outlives the caller's string. The request is never
  // read, so every request, whatever it asks for, gets this same successful reply.
  return [Text](const httplib::Request&, httplib::Response& Response) {
    std::string reply;
    TCommandWriter writer(reply);
    writer.WriteString("icon", Text);
    writer.SetCommand(XmlGetProcessIcon);
    writer.SetStatus(true);
    writer.Save();
    Response.set_content(reply, "text/html; charset=utf-8");
  };
}

// The device points at the fake peer's host and is forced to dsReady.
// AnUnansweredRequestIsAskedAgainOnceTheDeviceIsReady shows that no icon request goes out before
// that.
std::shared_ptr<TNodeDevice> ReadyDevice(const TFakeServicePeer& Peer) {
  auto device = TNodeDevice::Create(QString::fromStdString(Peer.Host()), QString());
  device->SetState(dsReady);
  return device;
}

// Keeps processing events until Condition holds or 5000 ms pass, so queued replies and completions
// get a chance to run.
bool WaitUntil(const std::function<bool()>& Condition) { return QTest::qWaitFor(Condition, 5000); }

} // namespace

// a and b share a device and a path and differ only in pid, so they should share one request. c is
// on another device and needs its own. Hence two requests in total and two cached icons.
TEST(ProcessIconTest, AsksOncePerDeviceAndPathAndShowsTheIcon) {
  TFakeServicePeer peer;
  peer.SetHandler(IconReply(IcoBytes(32).toBase64().toStdString()));
  auto first = ReadyDevice(peer);
  auto second = ReadyDevice(peer);
  TProcessIcon icons(16);
  const TNodeProcess a(first.get(), {1, 10, false, QStringLiteral("/usr/bin/app"), {}});
  const TNodeProcess b(first.get(), {1, 11, false, QStringLiteral("/usr/bin/app"), {}});
  const TNodeProcess c(second.get(), {1, 10, false, QStringLiteral("/usr/bin/app"), {}});
  // While a request is pending, every lookup answers -1.
  EXPECT_EQ(icons.GetImageIndex(a, 1), -1);
  EXPECT_EQ(icons.GetImageIndex(b, 1), -1);
  EXPECT_EQ(icons.GetImageIndex(c, 2), -1);
  ASSERT_TRUE(WaitUntil([&] { return icons.Count() == 2; }));
  EXPECT_EQ(peer.RequestCount(), 2u) << "one request per device and path";
  const std::string request = peer.Requests()[0].Body;
  EXPECT_NE(request.find("<filename>/usr/bin/app</filename>"), std::string::npos);
  EXPECT_NE(request.find("<iconsize>16</iconsize>"), std::string::npos);
  EXPECT_GE(icons.GetImageIndex(b, 1), 0);
  // The same path on two devices is cached twice, under different indices.
  EXPECT_NE(icons.GetImageIndex(b, 1), icons.GetImageIndex(c, 2));
  // The 32-pixel icon the peer returns is scaled to the list's 16 pixels.
  EXPECT_EQ(icons.Image(icons.GetImageIndex(a, 1)).size(), QSize(16, 16));
  // This proves the hand-built PNG-in-ICO file decodes at an allowed size. The 300-pixel case in
  // BadIconsKeepTheConsoleImageAndTheDeviceReady therefore fails because of its size, not because
  // the file is malformed.
  EXPECT_EQ(TProcessIcon::DecodeIcon(IcoWithPng(48), 16).size(), QSize(16, 16)) << "the crafted file itself reads";
}

TEST(ProcessIconTest, AnUnansweredRequestIsAskedAgainOnceTheDeviceIsReady) {
  TFakeServicePeer peer;
  // The first icon request fails the device (its queue is cleared); later ones are answered.
  std::atomic<int> iconRequests = 0;
  // The icon handler is built once and captured by value. The counter is captured by reference and
  // stays shared across the server's request calls.
  peer.SetHandler([&, icon = IconReply(IcoBytes(32).toBase64().toStdString())](const httplib::Request& Request,
                                                                               httplib::Response& Response) {
    // The post-increment means only the first call sees 0. Every later call falls through to the
    // real icon.
    if (iconRequests++ == 0) return TFakeServicePeer::Fail("Gone")(Request, Response);
    icon(Request, Response);
  });
  auto device = TNodeDevice::Create(QString::fromStdString(peer.Host()), QString());
  TProcessIcon icons(16);
  const TNodeProcess process(device.get(), {1, 10, false, QStringLiteral("/usr/bin/app"), {}});
  EXPECT_EQ(icons.GetImageIndex(process, 1), -1) << "not ready: nothing is asked";
  // Gives any request that might wrongly go out 50 ms to reach the peer before the count is
  // checked.
  QTest::qWait(50);
  EXPECT_EQ(peer.RequestCount(), 0u);

  device->SetState(dsReady);
  EXPECT_EQ(icons.GetImageIndex(process, 1), -1);
  // The failed first request is what moves the device to dsNotConnected.
  ASSERT_TRUE(WaitUntil([&] { return device->State() == dsNotConnected; }));
  // Once the device is back in dsReady, the lookup must send a new request, because the failure
  // cleared the device's queue.
  device->SetState(dsReady); // as a session setup would
  EXPECT_EQ(icons.GetImageIndex(process, 1), -1) << "asked again";
  ASSERT_TRUE(WaitUntil([&] { return icons.GetImageIndex(process, 1) >= 0; }));
  // The two requests are exactly the failed one and the retry.
  EXPECT_EQ(peer.RequestCount(), 2u);
}

TEST(ProcessIconTest, BadIconsKeepTheConsoleImageAndTheDeviceReady) {
  struct TCase {
    const char* Name;
    std::string Icon;
  };
  const std::vector<TCase> cases = {
      {"empty", ""},
      {"not an icon", QByteArray("this is no picture at all").toBase64().toStdString()},
      {"a PNG, not an icon",
       [] {
         QByteArray bytes;
         QBuffer buffer(&bytes);
         buffer.open(QIODevice::WriteOnly);
         QImage(16, 16, QImage::Format_RGB32).save(&buffer, "png");
         return bytes.toBase64().toStdString();
       }()},
      {"text above 1 MiB", std::string(1024 * 1024 + 4, 'A')},
      {"a frame above 256 x 256", IcoWithPng(300).toBase64().toStdString()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServicePeer peer;
    peer.SetHandler(IconReply(c.Icon));
    auto device = ReadyDevice(peer);
    // Set by the completion of the command queued below. The wait on it marks the point by which
    // the icon's own completion has run.
    bool done = false;
    TProcessIcon icons(16);
    const TNodeProcess process(device.get(), {1, 10, false, QStringLiteral("/usr/bin/app"), {}});
    EXPECT_EQ(icons.GetImageIndex(process, 1), -1);
    // A command queued behind the icon request completes once the icon's completion ran.
    device->AddCommand(
        XmlGetAutoBlock, {}, {}, [&](auto&&...) { done = true; }, NoContext());
    ASSERT_TRUE(WaitUntil([&] { return done; }));
    EXPECT_EQ(icons.GetImageIndex(process, 1), -1);
    // None of the bad payloads may leave an image in the cache, and none may take the device out
    // of dsReady.
    EXPECT_EQ(icons.Count(), 0);
    EXPECT_EQ(device->State(), dsReady);
  }
}

// ---------------------------------------------------------------------------
// The view

namespace {

// Counts Clear calls and keeps the last title, and ignores the flow data, so focus tests can check
// what the view asked of the bottom chart.
class TRecordingChart final : public IBottomChart {
public:
  void Clear() override { ++Clears; }
  void SetTitle(const QString& Value) override { Title = Value; }
  void Step(uint64_t, uint64_t) override {}
  void Load(const TFlowInfo&, const TFlowInfo&) override {}
  int Clears = 0;
  QString Title;
};

// Members are built in declaration order: Peer, Model and Icons come before View, which is given
// Model and Icons. Device is created in the constructor body, pointed at Peer and added to Model
// before the view is shown.
class MainViewTest : public testing::Test {
protected:
  MainViewTest() {
    Device = ReadyDevice(Peer);
    Device->SetNodeName(QStringLiteral("host"));
    DeviceId = Model.AddDevice(Device);
    View.resize(800, 400);
    View.show();
  }

  // Pids start at 100 and grow by one for each call, which
  // FocusClearsTheChartTitlesItAndAsksForTheNodesHistory relies on when it checks for pid 100. The
  // new node is taken to be the device's last child.
  TNodeId AddProcess(const char* Path, bool Connected = false) {
    std::vector<std::unique_ptr<TNodeProcess>> processes;
    processes.push_back(std::make_unique<TNodeProcess>(
        Device.get(), TProcessIdentity{1, NextPid++, false, QString::fromUtf8(Path), {}}));
    processes.back()->Connected = Connected;
    Model.AddProcesses(DeviceId, std::move(processes));
    return Model.ChildrenOf(DeviceId).back();
  }
  // The view shows a proxy model, so model indices must be mapped through it before they mean
  // anything to the view.
  QModelIndex ViewIndex(TNodeId Id, int Column = 0) { return View.Proxy().mapFromSource(Model.IndexOf(Id, Column)); }

  TFakeServicePeer Peer;
  TTreeModel Model;
  TProcessIcon Icons{16};
  TMainView View{Model, Icons};
  std::shared_ptr<TNodeDevice> Device;
  TNodeId DeviceId = 0;
  uint32_t NextPid = 100;
};

} // namespace

TEST_F(MainViewTest, OpensUnsortedWithItsColumnsAndRowHeight) {
  AddProcess("/bin/zeta");
  AddProcess("/bin/alpha");
  View.expandAll();
  // Sorting is enabled, but no section carries the indicator, so rows keep the order in which they
  // were added until a header is clicked.
  EXPECT_EQ(View.header()->sortIndicatorSection(), -1);
  EXPECT_TRUE(View.isSortingEnabled());
  EXPECT_EQ(ViewIndex(Model.ChildrenOf(DeviceId)[0]).row(), 0) << "the service's order until a header is clicked";
  EXPECT_EQ(View.model()->headerData(tcSession, Qt::Horizontal).toString(), QStringLiteral("Session"));
  // The design width of 160 is scaled by the DPI, so at 144 dpi the expected width is 240.
  EXPECT_EQ(View.header()->sectionSize(tcName), 160 * View.logicalDpiX() / 96);
  EXPECT_EQ(View.header()->minimumSectionSize(), 8);
  EXPECT_TRUE(View.header()->sectionsMovable());
  EXPECT_EQ(View.indentation(), 14);
  EXPECT_EQ(View.visualRect(ViewIndex(DeviceId)).height(), 20) << "16-pixel icons: 16 x 1.25";
  View.header()->setSortIndicator(tcName, Qt::AscendingOrder);
  // An ascending sort on the name puts alpha, added second, in row 0.
  EXPECT_EQ(ViewIndex(Model.ChildrenOf(DeviceId)[1]).row(), 0);
}

TEST_F(MainViewTest, ExpanderFollowsConnected) {
  const TNodeId process = AddProcess("/bin/app");
  AddProcess("/bin/other");
  View.expand(ViewIndex(DeviceId));
  const auto branch = [&] {
    QCoreApplication::processEvents();
    const QRect cell = View.visualRect(ViewIndex(process));
    // Grabs the strip left of the cell, from x 0 to the cell's left edge, which is the indentation
    // area where the expander is drawn. processEvents lets pending repaints finish first.
    return View.viewport()->grab(QRect(0, cell.top(), cell.left(), cell.height())).toImage();
  };
  const QImage without = branch();
  // A merge reports its changes by range.
  Model.ProcessOf(process).Connected = true;
  // Rows 0 to 1 cover both children, as a merge would report its changes.
  Model.ChildrenChanged(DeviceId, 0, 1);
  const QImage with = branch();
  EXPECT_NE(with, without) << "the expander appears";
  Model.ProcessOf(process).Connected = false;
  Model.ChildrenChanged(DeviceId, 0, 1);
  EXPECT_EQ(branch(), without) << "and goes";
}

TEST_F(MainViewTest, ColumnsMenuKeepsEachColumnWhereItWasDragged) {
  QMenu menu;
  View.BuildColumnsMenu(menu);
  // One action per column, indexed by column number, which lets the test pick
  // menu.actions()[tcDownload] directly.
  ASSERT_EQ(menu.actions().size(), TreeColumnCount);
  // The column is moved to visual position 4 first, so hiding it and showing it again must bring
  // it back to that position and not to its logical one.
  View.header()->moveSection(View.header()->visualIndex(tcDownload), 4);
  QAction* download = menu.actions()[tcDownload];
  EXPECT_EQ(download->text(), QStringLiteral("Download"));
  download->trigger(); // unchecks it
  EXPECT_TRUE(View.isColumnHidden(tcDownload));
  EXPECT_FALSE(View.isColumnHidden(tcUpload));
  download->trigger();
  EXPECT_FALSE(View.isColumnHidden(tcDownload));
  EXPECT_EQ(View.header()->visualIndex(tcDownload), 4);
  EXPECT_EQ(View.model()->headerData(tcDownload, Qt::Horizontal).toString(), QStringLiteral("Download"));
}

TEST_F(MainViewTest, SelectionStaysOnOneLevel) {
  const TNodeId first = AddProcess("/bin/a");
  const TNodeId second = AddProcess("/bin/b");
  View.expandAll();
  QItemSelectionModel& selection = *View.selectionModel();
  selection.select(ViewIndex(first), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // The device lies on a different level from the first selected row, so it is left out of the
  // result. The second process, on the same level, is kept.
  selection.select(ViewIndex(DeviceId), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  selection.select(ViewIndex(second), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  EXPECT_EQ(View.SelectedNodes(), (std::vector<TNodeId>{first, second}));
}

TEST_F(MainViewTest, SearchStartsFromTheTopAtEveryKeystroke) {
  AddProcess("/bin/cat");
  const TNodeId curl = AddProcess("/bin/Curl");
  const TNodeId cat2 = AddProcess("/bin/cat2");
  // "c" finds cat, the first row from the top. Within the typing interval "U" extends the text to
  // "cU", which matches Curl and not cat. "x" makes "cUx", which matches nothing.
  View.keyboardSearch(QStringLiteral("c"));
  EXPECT_EQ(Model.CellText(View.FocusedNode(), tcName), QStringLiteral("cat"));
  View.keyboardSearch(QStringLiteral("U"));
  EXPECT_EQ(View.FocusedNode(), curl) << "letter case ignored";
  View.keyboardSearch(QStringLiteral("x"));
  EXPECT_EQ(View.FocusedNode(), curl) << "no match keeps the focus";
  // Waiting past the input interval drops the typed text, so "cat2" is searched afresh from the
  // top. It skips cat and lands on cat2.
  QTest::qWait(QApplication::keyboardInputInterval() + 50);
  View.keyboardSearch(QStringLiteral("cat2"));
  EXPECT_EQ(View.FocusedNode(), cat2);
}

TEST_F(MainViewTest, FocusClearsTheChartTitlesItAndAsksForTheNodesHistory) {
  TRecordingChart chart;
  View.SetBottomChart(&chart);
  std::optional<TNodeId> replied;
  // The completion records which node the history reply belongs to, read from the command context.
  View.SetLargeFlowCompletion(
      [&](TNodeDevice&, TCommandReader&, const TCommandContext& Context) { replied = Context.NodeId(); });
  std::optional<TNodeKind> focusKind;
  View.SetOnFocusKind([&](std::optional<TNodeKind> Kind) { focusKind = Kind; });
  const TNodeId process = AddProcess("/usr/bin/firefox");
  View.expandAll();
  View.setCurrentIndex(ViewIndex(process));
  EXPECT_EQ(chart.Clears, 1);
  // The title is the file name without its folder.
  EXPECT_EQ(chart.Title, QStringLiteral("firefox"));
  EXPECT_EQ(focusKind, nkProcess);
  ASSERT_TRUE(WaitUntil([&] { return replied.has_value(); }));
  EXPECT_EQ(*replied, process);
  std::string request;
  for (const auto& record : Peer.Requests())
    if (record.Command == XmlGetLargeFlow) request = record.Body;
  EXPECT_NE(request.find("<type>p</type>"), std::string::npos);
  // pid 100 is the first pid AddProcess hands out.
  EXPECT_NE(request.find("<pid>100</pid>"), std::string::npos);
  // With no current row the title is cleared and the callback gets std::nullopt.
  View.setCurrentIndex({});
  EXPECT_EQ(chart.Title, QString());
  EXPECT_EQ(focusKind, std::nullopt);
}

TEST_F(MainViewTest, RightClickSelectsTheRowUnderThePointer) {
  const TNodeId first = AddProcess("/bin/a");
  const TNodeId second = AddProcess("/bin/b");
  View.expandAll();
  View.setCurrentIndex(ViewIndex(first));
  const QPoint point = View.visualRect(ViewIndex(second)).center();
  QMouseEvent press(QEvent::MouseButtonPress, point, View.viewport()->mapToGlobal(point), Qt::RightButton,
                    Qt::RightButton, Qt::NoModifier);
  // A right press on another row must move both the selection and the focus to it, replacing the
  // earlier current row.
  QCoreApplication::sendEvent(View.viewport(), &press);
  EXPECT_EQ(View.SelectedNodes(), std::vector<TNodeId>{second});
  EXPECT_EQ(View.FocusedNode(), second);
}

TEST_F(MainViewTest, CollapsingLetsTheChildrenGo) {
  const TNodeId process = AddProcess("/bin/app", true);
  std::vector<TNodeId> expanded;
  // The callback fires for expanded processes only. Expanding the device does not add to the list.
  View.SetOnExpandProcess([&](TNodeId Id) { expanded.push_back(Id); });
  View.expand(ViewIndex(DeviceId));
  View.expand(ViewIndex(process));
  EXPECT_EQ(expanded, std::vector<TNodeId>{process});
  std::vector<std::unique_ptr<TNodeConnection>> connections;
  // The connection is added after the expansion, as an answer to the expansion would arrive.
  connections.push_back(std::make_unique<TNodeConnection>(&Model.ProcessOf(process), 5));
  Model.AddConnections(process, std::move(connections));
  View.collapse(ViewIndex(process));
  // Collapsing a process removes its connections from the model.
  EXPECT_TRUE(Model.ChildrenOf(process).empty());
  // Collapsed() stays false while the device is still expanded and becomes true only once the
  // device folds too, which also empties the device's children.
  EXPECT_FALSE(View.Collapsed());
  View.collapse(ViewIndex(DeviceId));
  EXPECT_TRUE(View.Collapsed());
  EXPECT_TRUE(Model.ChildrenOf(DeviceId).empty());
}

namespace {

// Whether Picture, drawn over Background, lies anywhere in Cell pixel for pixel.
bool HoldsPicture(const QImage& Cell, const QPixmap& Picture, const QColor& Background) {
  // The expected patch is the picture drawn over the background. The cell is converted to the same
  // premultiplied format, so equal pixels compare equal.
  QImage expected(Picture.size(), QImage::Format_ARGB32_Premultiplied);
  expected.fill(Background);
  QPainter(&expected).drawPixmap(0, 0, Picture);
  const QImage cell = Cell.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Every position where the patch fits inside the cell is tried, and the match must be exact. The
  // cost grows with the cell area times the picture area.
  for (int top = 0; top + expected.height() <= cell.height(); ++top)
    for (int left = 0; left + expected.width() <= cell.width(); ++left)
      if (cell.copy(left, top, expected.width(), expected.height()) == expected) return true;
  return false;
}

} // namespace

TEST_F(MainViewTest, RateColumnsShowTheControlOfEachDirection) {
  struct TCase {
    const char* Name;
    TCtrlType CtrlType;
    int32_t RecvLimit, SendLimit, RecvDelay, SendDelay;
    const char* DownloadImage; // "" none
    const char* UploadImage;
  };
  // Blocked shows block in both columns. Limited shows speed only where that direction's limit is
  // nonzero, and delayed shows clock only where that delay is nonzero. Regular shows nothing even
  // with nonzero values.
  const std::vector<TCase> cases = {
      {"blocked", ctBlocked, 0, 0, 0, 0, "block", "block"},
      {"limited upload only", ctLimited, 0, 50, 0, 0, "", "speed"},
      {"limited both", ctLimited, 10, 50, 0, 0, "speed", "speed"},
      {"delayed download only", ctDelayed, 0, 0, 300, 0, "clock", ""},
      {"regular", ctRegular, 10, 10, 10, 10, "", ""},
  };
  const QStringList pictures{"block", "speed", "clock"};
  const QColor background = View.palette().color(QPalette::Base);
  View.expandAll();
  // The process pass adds a new process for each case. The device pass reuses the one device row
  // and overwrites its fields in place.
  for (const bool onDevice : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (onDevice ? " device" : " process"));
      TNodeId node = DeviceId;
      if (onDevice) {
        Device->CtrlType = c.CtrlType;
        std::tie(Device->RecvLimit, Device->SendLimit, Device->RecvDelay, Device->SendDelay) =
            std::tuple(c.RecvLimit, c.SendLimit, c.RecvDelay, c.SendDelay);
      } else {
        node = AddProcess("/bin/app");
        TNodeProcess& process = Model.ProcessOf(node);
        process.CtrlType = c.CtrlType;
        std::tie(process.RecvLimit, process.SendLimit, process.RecvDelay, process.SendDelay) =
            std::tuple(c.RecvLimit, c.SendLimit, c.RecvDelay, c.SendDelay);
      }
      // Unselected rows: the images lie on the plain background.
      View.selectionModel()->clear();
      View.viewport()->update();
      QCoreApplication::processEvents();
      for (const auto& [column, image] : {std::pair{tcDownload, c.DownloadImage}, std::pair{tcUpload, c.UploadImage}}) {
        const QImage cell = View.viewport()->grab(View.visualRect(ViewIndex(node, column))).toImage();
        // Each of the three pictures must be found exactly when it is the column's image, so an
        // empty string expects none of them.
        for (const QString& picture : pictures)
          EXPECT_EQ(HoldsPicture(cell, DrawImage("TreeView\\" + picture, View.iconSize().width()), background),
                    picture == QLatin1String(image))
              << "column " << column << ", picture " << picture.toStdString();
      }
    }
  }
}

namespace {

// Restores the application's font when it goes.
class TApplicationFontScope final {
public:
  // Saves the font on construction and puts it back on destruction, so changing the font inside
  // the test leaves nothing behind for later tests.
  TApplicationFontScope() : FFont(QApplication::font()) {}
  ~TApplicationFontScope() { QApplication::setFont(FFont); }
  TApplicationFontScope(const TApplicationFontScope&) = delete;
  TApplicationFontScope& operator=(const TApplicationFontScope&) = delete;

private:
  QFont FFont;
};

} // namespace

TEST(MainViewColumnsTest, DefaultWidthsShowCaptionsAndWidestValuesInEveryLanguageAndFont) {
  const TSelectedLanguage english(QStringLiteral("English"));
  const TApplicationFontScope fontScope;
  const QFont original = QApplication::font();
  // Each language is checked at the current size and again at 1.6 times that size.
  for (const qreal pointSize : {original.pointSizeF(), original.pointSizeF() * 1.6}) {
    QFont font = original;
    font.setPointSizeF(pointSize);
    QApplication::setFont(font);
    for (const QString& language : Language().GetLanguages()) {
      SCOPED_TRACE(language.toStdString() + " at " + std::to_string(pointSize) + " pt");
      Language().SetLanguage(language);
      TTreeModel model;
      TProcessIcon icons(16);
      TMainView view(model, icons);
      const QHeaderView& header = *view.header();
      const QFontMetrics captions(header.font());
      const QFontMetrics cells(view.font());
      // Two header margins plus the sort mark's size.
      const int headerMargins = 2 * view.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header) +
                                view.style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, &header);
      // Text margins on both sides and around the image.
      const int cellMargins = 3 * (view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1);
      for (int column = 0; column < TreeColumnCount; ++column) {
        const QString caption = Translate(TTreeModel::ColumnTitle(column));
        EXPECT_GE(header.sectionSize(column), captions.horizontalAdvance(caption) + headerMargins)
            << caption.toStdString();
      }
      for (const char* amount : {"99.9 KB", "977 KB", "99.9 MB", "954 MB"}) {
        // Each amount is split into figure and unit so that only the unit is translated.
        const QStringList parts = QString::fromLatin1(amount).split(u' ');
        const QString size = parts[0] + u' ' + Translate(parts[1]);
        // A rate is the translated size followed by "/" and the translated "s".
        const QString rate = size + u'/' + Translate(u"s");
        for (const int column : {int(tcDownload), int(tcUpload)})
          EXPECT_GE(header.sectionSize(column), cells.horizontalAdvance(rate) + view.iconSize().width() + cellMargins)
              << rate.toStdString();
        EXPECT_GE(header.sectionSize(tcSession), cells.horizontalAdvance(size) + cellMargins) << size.toStdString();
      }
      EXPECT_GE(header.sectionSize(tcName), 160 * view.logicalDpiX() / 96) << "never below the design width";
    }
  }
}

// Fixed units write longer figures ("976563 KB/s" where the automatic unit writes
// "954 MB/s"): columns at their default width follow the units; one the user narrowed stays.
TEST(MainViewColumnsTest, ValueColumnsAtTheirDefaultWidthFitTheFixedUnitsChosen) {
  const TSelectedLanguage english(QStringLiteral("English"));
  const TSettings saved = UISettings;
  // The destructor copies the saved settings back when the test's scope ends, so the format
  // changes below do not reach other tests.
  struct TRestore {
    const TSettings& Saved;
    ~TRestore() { UISettings = Saved; }
  } restore{saved};
  UISettings.RateFormat = vfAuto;
  UISettings.SizeFormat = vfAuto;
  TTreeModel model;
  TProcessIcon icons(16);
  TMainView view(model, icons);
  QHeaderView& header = *view.header();
  // Narrowed by 10 pixels so that it is no longer at its default width and FitValueColumnsToUnits
  // must leave it alone.
  header.resizeSection(tcUpload, header.sectionSize(tcUpload) - 10);
  const int narrowed = header.sectionSize(tcUpload);
  const int cellMargins = 3 * (view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1);
  const QFontMetrics cells(view.font());

  for (const TValueFormat format : {vfKilo, vfMega}) {
    SCOPED_TRACE(int(format));
    UISettings.RateFormat = format;
    UISettings.SizeFormat = format;
    // Run after each format change. Columns still at their default width are expected to grow to
    // fit the longer figures.
    view.FitValueColumnsToUnits();
    for (const uint64_t value : WidestValues) {
      const QString rate = UISettings.FormatRate(value, -1);
      EXPECT_GE(header.sectionSize(tcDownload), cells.horizontalAdvance(rate) + view.iconSize().width() + cellMargins)
          << rate.toStdString();
      const QString size = UISettings.FormatSize(value, -1);
      EXPECT_GE(header.sectionSize(tcSession), cells.horizontalAdvance(size) + cellMargins) << size.toStdString();
    }
    // "19553 KB": a session of 19 MB in kilobytes.
    EXPECT_GE(header.sectionSize(tcSession),
              cells.horizontalAdvance(UISettings.FormatSize(19'553 * 1024, -1)) + cellMargins);
    EXPECT_EQ(header.sectionSize(tcUpload), narrowed) << "the user's width stays";
  }
}

TEST_F(MainViewTest, NameCutByItsColumnShowsWholeAsATooltip) {
  const TNodeId thread = AddProcess("[kworker/u16:3-events_unbound_highpri_long_name]");
  View.expandAll();
  // Sends a tooltip help event to the viewport at the cell's centre, as hovering would, and reads
  // back whatever QToolTip shows.
  const auto tooltipAt = [&](TNodeId Node) {
    const QRect cell = View.visualRect(ViewIndex(Node));
    QHelpEvent event(QEvent::ToolTip, cell.center(), View.viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(View.viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  const QString name = Model.CellText(thread, tcName);
  ASSERT_TRUE(name.contains(QStringLiteral("events_unbound"))) << name.toStdString();
  // At 120 pixels the long name is cut, so the tooltip is expected to carry it whole.
  View.header()->resizeSection(tcName, 120);
  EXPECT_EQ(tooltipAt(thread), name) << "cut: the whole name";
  // A tooltip goes a moment after it is told to.
  QToolTip::hideText();
  // Waits until the earlier tooltip is really gone, so the next check cannot see the old one.
  ASSERT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
  // At 700 pixels the name fits, and no tooltip may appear.
  View.header()->resizeSection(tcName, 700);
  EXPECT_EQ(tooltipAt(thread), QString()) << "whole already: no tooltip";
}

TEST_F(MainViewTest, DoubleClickRunsTheNodesCommandWithoutFoldingIt) {
  const TNodeId process = AddProcess("/bin/app", true);
  View.expand(ViewIndex(DeviceId));
  View.expand(ViewIndex(process));
  std::vector<std::unique_ptr<TNodeConnection>> connections;
  connections.push_back(std::make_unique<TNodeConnection>(&Model.ProcessOf(process), 5));
  Model.AddConnections(process, std::move(connections));
  View.expandAll();
  ASSERT_TRUE(View.isExpanded(ViewIndex(process)));
  std::vector<TNodeKind> clicked;
  View.SetOnDoubleClick([&](TNodeKind Kind) { clicked.push_back(Kind); });
  // Both nodes are expanded, so a fold caused by the double-click would show up in the check
  // below.
  for (const TNodeId node : {process, DeviceId}) {
    const QModelIndex index = ViewIndex(node);
    const bool expanded = View.isExpanded(index);
    const QPoint point = View.visualRect(index).center();
    View.setCurrentIndex(index);
    // As the window system delivers a double-click: press, release, then press as a double-click.
    const QPointF global = View.viewport()->mapToGlobal(point);
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                                    QEvent::MouseButtonRelease}) {
      // Buttons held: the left button while the event presses it, none after a release.
      const bool down = type != QEvent::MouseButtonRelease;
      QMouseEvent event(type, point, global, Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(View.viewport(), &event);
    }
    // The double-click must leave the expansion state as it found it.
    EXPECT_EQ(View.isExpanded(index), expanded) << "node " << node;
  }
  // The callback receives one kind per double-click, in the order the nodes were clicked.
  EXPECT_EQ(clicked, (std::vector<TNodeKind>{nkProcess, nkDevice}));
}
