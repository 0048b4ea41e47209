// The usage window: against the real service (in a network namespace of its own, its
// database seeded before the start) for what it lists, selects, charts and resets;
// against fake peers for failures, late replies, painting and saving.
#include "GUI.UsageReport.h"

#include "Common.Catalogue.h"
#include "Common.Format.h"
#include "Common.Lang.h"
#include "Core.DB.h"
#include "GUI.Desktop.h"
#include "GUI.FileDialog.h"
#include "GUI.Images.h"
#include "GUI.ProcessIcon.h"
#include "GUI.Startup.h"
#include "Reporting.CSV.h"

#include "ConsoleWidgets/RecordedMessages.h"
#include "Support/FakeServicePeer.h"
#include "Support/NetworkNamespaces.h"
#include "Support/QtPrinters.h"
#include "Support/ServiceProcess.h"
#include "Support/TempFolder.h"

#include <QAction>
#include <QApplication>
#include <QDateEdit>
#include <QFile>
#include <QHeaderView>
#include <QPointer>
#include <QSplitter>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace std::chrono_literals;
using qvtest::TFakeServicePeer;
using qvtest::TNamespaceScope;

namespace {

// The upper limit of every wait in this file; qWaitFor returns false once it passes, so an
// assertion fails instead of the test hanging.
constexpr int WaitMs = 10000;
// Passed as the tree node of every selection the windows are opened with.
constexpr TNodeId TreeDeviceNode = 42;

// Reads the view's model, not the source data, so a header sort shows up here in its new order.
QStringList Column0(const TUsageListView& List) {
  QStringList texts;
  for (int row = 0; row < List.model()->rowCount(); ++row)
    texts.append(List.model()->index(row, 0).data().toString());
  return texts;
}

// Gives an empty string when the list has no current index, so a list without focus never matches
// a program's name.
QString Focused(const TUsageListView& List) {
  const QModelIndex index = List.currentIndex();
  return index.isValid() ? index.siblingAtColumn(0).data().toString() : QString();
}

// Formats through the same display settings as the window's date list, so the expected strings
// follow whatever those settings print.
QString DateText(const QDate& Date) {
  return UISettings.DateToStr(EncodeDate(Date.year(), unsigned(Date.month()), unsigned(Date.day())));
}

// A ready device of the tree at Host; its worker lives in the current namespace.
std::shared_ptr<TNodeDevice> TreeDevice(const QString& Host) {
  // The node name set here is the text the window later shows as its title.
  auto device = TNodeDevice::Create(Host, QString());
  device->SetNodeName(QStringLiteral("ServiceA"));
  // A ready state is what the file-location action needs, and what a failed window must leave
  // unchanged on the tree's device.
  device->SetState(dsReady);
  return device;
}

// A usage window opened on an owner as the main window opens it: for a device or one of
// its processes (RowId not 0); it frees itself when closed.
struct TOpenedWindow {
  // Shown at a fixed size before the window is made, and the window's parent, so the window opens
  // as a child of a visible owner.
  QWidget Owner;
  // Becomes null once the window deletes itself, which the failure tests wait for.
  QPointer<TfmUsageReport> Window;
  // Counts close callbacks; tests expect exactly one close, even when a late failure follows a
  // close.
  int Closes = 0;

  // A non-zero RowId opens the window on that program's row through a process selection; zero
  // selects the whole device.
  explicit TOpenedWindow(TNodeDevice& Device, uint64_t RowId = 0, TProcessIcon* Icons = nullptr) {
    Owner.resize(800, 600);
    Owner.show();
    Window = new TfmUsageReport(&Owner, Icons);
    if (RowId != 0) {
      TProcessSelected entry(Device, TreeDeviceNode);
      entry.RowId = RowId;
      Window->SetObjectSelected(entry);
    } else {
      Window->SetObjectSelected(TDeviceSelected(Device, TreeDeviceNode));
    }
    Window->SetOnFormClose([this](TfmUsageReport&) { ++Closes; });
    Window->show();
  }
  // Runs the event loop while it polls, and the replies of the window's workers are handled only
  // then; it returns false after WaitMs.
  bool WaitFor(const std::function<bool()>& Condition) const { return QTest::qWaitFor(Condition, WaitMs); }
  // Waits until the application list shows Names and the focused row is Focused.
  bool WaitForNames(const QStringList& Names, const QString& Selected) const {
    // Both the names and the focused row must match in the same poll, so a list that is right but
    // still focused on another row keeps waiting.
    return WaitFor([&] { return Column0(*Window->stNames) == Names && ::Focused(*Window->stNames) == Selected; });
  }
  bool WaitForDates(const QStringList& Dates) const {
    return WaitFor([&] { return Column0(*Window->stDates) == Dates; });
  }
  // With no matching name the selection is left as it was; with several matches the last one
  // becomes current.
  void SelectName(const QString& Name) const {
    const QAbstractItemModel& model = *Window->stNames->model();
    for (int row = 0; row < model.rowCount(); ++row)
      if (model.index(row, 0).data().toString() == Name)
        Window->stNames->selectionModel()->setCurrentIndex(model.index(row, 0), QItemSelectionModel::ClearAndSelect |
                                                                                    QItemSelectionModel::Rows);
  }
};

// ---------------------------------------------------------------------------
// Against the real service

std::string CoreProgram() { return QV_CORE_PROGRAM; }

// The seeded history: three programs over today, yesterday and an older day.
const QDate Today = QDate::currentDate();
// It can fall in the month or year before today, which CurlDatesThisMonth and the year tab test
// allow for.
const QDate Yesterday = Today.addDays(-1);
// A fixed day far in the past, so it lies outside the current month; it lies in the current year
// only when today is in 2020.
const QDate OlderDay(2020, 3, 10);

// Runs before the service starts, so the service finds this history already stored when it opens
// the same folder.
void SeedDatabase(const std::filesystem::path& Folder) {
  TDatabase database(Folder / "Quorvane.DB");
  // The database stays locked until every insert below is done.
  const TLockGuard<TSQLiteDBEx> guard(database);
  // Writes the ISO form yyyy-MM-dd into the DATE column.
  const auto day = [](const QDate& Date) { return Date.toString(Qt::ISODate).toStdString(); };
  database.ExecSQL("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, FLAGS) VALUES "
                   "(1, '/usr/bin/curl', 'cURL', 0), (2, '/usr/bin/wget', NULL, 0), (3, '/usr/bin/old', NULL, 0)");
  struct TRow {
    std::string Date;
    int Hour;
    int Process;
    int Recv;
    int Send;
  };
  // curl has hours 9 and 14 today (1000 and 3000 received), hour 10 yesterday and hour 8 on the
  // older day; wget has today and yesterday; old has only the older day.
  for (const TRow& row :
       {TRow{day(Today), 9, 1, 1000, 100}, TRow{day(Today), 14, 1, 3000, 300}, TRow{day(Yesterday), 10, 1, 500, 50},
        TRow{day(OlderDay), 8, 1, 7, 7}, TRow{day(Today), 9, 2, 200, 0}, TRow{day(Yesterday), 11, 2, 100, 0},
        TRow{day(OlderDay), 8, 3, 40, 4}})
    database.ExecSQL(Format("INSERT INTO USAGE (DATE, HOUR, PROCESS_ID, RECV_BYTES, SEND_BYTES) VALUES "
                            "('%s', %d, %d, %d, %d)",
                            row.Date.c_str(), row.Hour, row.Process, row.Recv, row.Send));
}

// This month's dates of curl, newest first (yesterday may lie in the month before).
QStringList CurlDatesThisMonth() {
  // When yesterday lies in the month before, only today is left; wget's days are a subset of
  // curl's, so the Total row shows the same list.
  QStringList dates{DateText(Today)};
  if (Yesterday.month() == Today.month()) dates.append(DateText(Yesterday));
  return dates;
}

class UsageReportServiceTest : public testing::Test {
protected:
  void SetUp() override {
    // A non-empty reason means this system cannot make namespaces, so the test is skipped rather
    // than failed.
    const std::string reason = qvtest::NamespacesUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (!std::filesystem::exists(CoreProgram())) GTEST_SKIP() << "QVCore is not built: " << CoreProgram();
    // Seeded before the service starts, in the folder it is given below.
    SeedDatabase(FFolder.Path());
    FNamespace = std::make_unique<qvtest::TNamespace>();
    FService = std::make_unique<qvtest::TServiceProcess>(CoreProgram(), FNamespace->Name(), FFolder.Path());
    // Waits for the loopback address inside the namespace; the service's output is printed when it
    // never listens.
    ASSERT_TRUE(FService->WaitUntilListening("127.0.0.1", qvtest::Widened(20s))) << FService->Output();
  }

  // The tree's device and a window opened for it, both made inside the namespace: the
  // workers' threads inherit it.
  std::unique_ptr<TOpenedWindow> Open(uint64_t RowId) {
    // Active only while this call runs, which is long enough to make the device and the window.
    const TNamespaceScope inside(FNamespace->Name());
    FDevice = TreeDevice(QStringLiteral("127.0.0.1"));
    return std::make_unique<TOpenedWindow>(*FDevice, RowId);
  }

  // The service's whole history by application, as another console asks for it.
  size_t StoredApplications() {
    const TNamespaceScope inside(FNamespace->Name());
    TGUIHttpClient client;
    client.SetHost(QStringLiteral("127.0.0.1"));
    client.SendCommand(XmlGetProcessUsage, {QString::fromLatin1(NodeType)}, {uint8_t(utAllTime)});
    return ReadProcessUsage(client.Reader()).size();
  }

  qvtest::TempFolder FFolder;
  std::unique_ptr<qvtest::TNamespace> FNamespace;
  std::unique_ptr<qvtest::TServiceProcess> FService;
  // Holds the tree's device for the window made by the latest Open call.
  std::shared_ptr<TNodeDevice> FDevice;
};

// Row 1 is curl; "old" has nothing this month, so the list holds only Total, curl and wget.
TEST_F(UsageReportServiceTest, OpensOnTheProcessRowWithItsDatesOrOnTheTotalRow) {
  const auto curl = Open(1);
  EXPECT_EQ(curl->Window->windowTitle(), QStringLiteral("ServiceA"));
  ASSERT_TRUE(curl->WaitForNames({"Total", "curl", "wget"}, "curl"))
      << Column0(*curl->Window->stNames).join(',').toStdString();
  ASSERT_TRUE(curl->WaitForDates(CurlDatesThisMonth())) << Column0(*curl->Window->stDates).join(',').toStdString();
  // A window that is not active cannot hold the focus, so the check accepts that case too.
  EXPECT_TRUE(curl->Window->stNames->hasFocus() || !curl->Window->isActiveWindow());
  EXPECT_EQ(curl->Window->stNames->header()->sortIndicatorSection(), -1) << "reply order until a header is clicked";

  // "old" has no usage this month: the Total row is selected, with every program's dates.
  const auto old = Open(3);
  // Row 3 is old, which is missing from this month's list.
  ASSERT_TRUE(old->WaitForNames({"Total", "curl", "wget"}, "Total"));
  ASSERT_TRUE(old->WaitForDates(CurlDatesThisMonth()));
  EXPECT_EQ(old->Window->RememberedRowId(), 3u) << "the Total row leaves the remembered program";
}

// Row 2 is wget: the all-time tab adds "old", and wget's dates are today and yesterday.
TEST_F(UsageReportServiceTest, TotalRowListsEveryDateAndATabChangeReturnsToTheLastProgram) {
  const auto w = Open(2);
  ASSERT_TRUE(w->WaitForNames({"Total", "curl", "wget"}, "wget"));
  w->Window->tcUsageReport->setCurrentIndex(utAllTime);
  ASSERT_TRUE(w->WaitForNames({"Total", "curl", "wget", "old"}, "wget"));
  ASSERT_TRUE(w->WaitForDates({DateText(Today), DateText(Yesterday)}));

  w->SelectName(QStringLiteral("Total"));
  // The Total row takes every program's dates, including the older day that only curl and old
  // have.
  ASSERT_TRUE(w->WaitForDates({DateText(Today), DateText(Yesterday), DateText(OlderDay)}));
  // Choosing Total keeps wget as the program to return to.
  EXPECT_EQ(w->Window->RememberedRowId(), 2u);

  w->Window->tcUsageReport->setCurrentIndex(utCurrentYear);
  // old appears under this year only when the older day lies in the current year.
  const QStringList thisYear = OlderDay.year() == Today.year() ? QStringList{"Total", "curl", "wget", "old"}
                                                               : QStringList{"Total", "curl", "wget"};
  ASSERT_TRUE(w->WaitForNames(thisYear, "wget")) << Focused(*w->Window->stNames).toStdString();
}

// The custom range panel appears only on the date-range tab, and each change of a picker sends a
// new request.
TEST_F(UsageReportServiceTest, CustomShowsThePickersAndRequestsAtOnceAndOnEveryChange) {
  const auto w = Open(1);
  ASSERT_TRUE(w->WaitForNames({"Total", "curl", "wget"}, "curl"));
  EXPECT_TRUE(w->Window->pnCustom->isHidden());
  // The pickers hold today: the range is today alone.
  w->Window->dtpDateFrom->setDate(Today);
  w->Window->dtpDateTo->setDate(Today);
  w->Window->tcUsageReport->setCurrentIndex(utDateRange);
  EXPECT_FALSE(w->Window->pnCustom->isHidden());
  ASSERT_TRUE(w->WaitForDates({DateText(Today)}));

  w->Window->dtpDateFrom->setDate(OlderDay);
  // Widening the range back to the older day brings "old" in and gives curl all three of its
  // dates.
  ASSERT_TRUE(w->WaitForNames({"Total", "curl", "wget", "old"}, "curl"));
  ASSERT_TRUE(w->WaitForDates({DateText(Today), DateText(Yesterday), DateText(OlderDay)}));
  w->Window->dtpDateTo->setDate(OlderDay);
  // On the older day alone, wget has no usage and drops out; old comes before curl in the
  // service's reply order, since no header has been clicked.
  ASSERT_TRUE(w->WaitForNames({"Total", "old", "curl"}, "curl"));
  ASSERT_TRUE(w->WaitForDates({DateText(OlderDay)}));

  w->Window->tcUsageReport->setCurrentIndex(utAllTime);
  EXPECT_TRUE(w->Window->pnCustom->isHidden());
}

// The chart loads the hours of the current date, and hiding it keeps the loaded points.
TEST_F(UsageReportServiceTest, ChartShowsTheFirstDatesHoursKeepsThemHiddenAndSwitchesMode) {
  const auto w = Open(1);
  ASSERT_TRUE(w->WaitForDates(CurlDatesThisMonth()));
  EXPECT_TRUE(w->Window->FUsageChart->isHidden());
  EXPECT_TRUE(w->Window->spBottom()->isHidden());
  // Another date selected first: showing the chart moves the focus to the first one.
  if (w->Window->stDates->model()->rowCount() > 1) {
    w->Window->stDates->setCurrentIndex(w->Window->stDates->model()->index(1, 0));
    ASSERT_TRUE(w->WaitFor([&] { return w->Window->FUsageChart->Series().Count() == 1; }));
  }

  w->Window->acChart->trigger();
  EXPECT_TRUE(w->Window->acChart->isChecked());
  EXPECT_FALSE(w->Window->FUsageChart->isHidden());
  EXPECT_FALSE(w->Window->spBottom()->isHidden());
  // Showing the chart moves the current date back to the first row.
  EXPECT_EQ(w->Window->stDates->currentIndex().row(), 0);
  const QLocale locale;
  const auto captions = [&] {
    QStringList texts;
    const TUsageChartSeries& series = w->Window->FUsageChart->Series();
    for (int point = 0; point < series.Count(); ++point)
      texts.append(series.Point(point).Caption());
    return texts;
  };
  // Today's curl hours are 9 and 14, and the second of them received 3000 bytes in the seeded
  // history.
  const QStringList todaysHours{HourCaption(locale, 9), HourCaption(locale, 14)};
  ASSERT_TRUE(w->WaitFor([&] { return captions() == todaysHours; })) << captions().join(',').toStdString();
  EXPECT_EQ(w->Window->FUsageChart->Series().Point(1).RecvBytes(), 3000u);

  w->Window->acChart->trigger();
  EXPECT_TRUE(w->Window->FUsageChart->isHidden());
  EXPECT_TRUE(w->Window->spBottom()->isHidden());
  EXPECT_EQ(captions(), todaysHours) << "hiding keeps the points";

  // The two draw modes are exclusive checked actions, and stacked is the starting mode.
  EXPECT_TRUE(w->Window->acChartStacked->isChecked());
  w->Window->acChartAlongside->trigger();
  EXPECT_EQ(w->Window->FUsageChart->DrawMode(), ucmAlongside);
  EXPECT_FALSE(w->Window->acChartStacked->isChecked());
  w->Window->acChartStacked->trigger();
  EXPECT_EQ(w->Window->FUsageChart->DrawMode(), ucmStacked);
}

// Reset asks for confirmation: a refusal sends nothing, and a confirmation empties both the
// service and the window.
TEST_F(UsageReportServiceTest, ResetDeclinedSendsNothingAndConfirmedEmptiesServiceAndWindow) {
  const auto w = Open(1);
  w->Window->acChart->trigger();
  // Two points are today's two curl hours, which shows the chart is loaded before the reset.
  ASSERT_TRUE(w->WaitFor([&] { return w->Window->FUsageChart->Series().Count() == 2; }));
  {
    const TRecordedMessages declined(false);
    w->Window->acReset->trigger();
    ASSERT_EQ(declined.Shown().size(), 1u);
    EXPECT_EQ(declined.Shown()[0].Kind, TMessageKind::mkConfirm);
  }
  // Gives a request, had one been sent, time to reach the service before the count.
  QTest::qWait(300);
  EXPECT_EQ(StoredApplications(), 4u) << "Total and three programs";

  const TRecordedMessages confirmed(true);
  w->Window->acReset->trigger();
  ASSERT_TRUE(w->WaitFor([&] { return w->Window->stNames->model()->rowCount() == 0; }));
  EXPECT_EQ(w->Window->stDates->model()->rowCount(), 0);
  EXPECT_TRUE(w->Window->FUsageChart->Series().Count() == 0);
  EXPECT_FALSE(w->Window->acSavePerApp->isEnabled());
  EXPECT_FALSE(w->Window->acSavePerDay->isEnabled());
  EXPECT_EQ(StoredApplications(), 0u);
  // An emptied window stays open.
  EXPECT_EQ(w->Closes, 0);
}

// ---------------------------------------------------------------------------
// Against fake peers

struct TFakeApp {
  uint64_t Row;
  int32_t Flags;
  std::string FileName;
  uint64_t Recv;
  uint64_t Send;
};

// What a fake service answers to the usage commands; everything else succeeds.
struct TFakeUsage {
  std::vector<TFakeApp> Apps;
  std::vector<QDate> Dates;
  // A reset succeeds unless a test sets another handler.
  TFakeServicePeer::THandler Reset = TFakeServicePeer::Succeed;
};

// The usage data is copied into the handler. A reset goes to its own handler, and every other
// command gets a usage node with status true. The process and by-date commands fill it with items,
// and any other command leaves it empty.
TFakeServicePeer::THandler UsageAnswers(TFakeUsage Usage) {
  return [Usage](const httplib::Request& Request, httplib::Response& Response) {
    TCommandReader request(Request.body);
    request.Load();
    if (request.Command() == XmlResetUsage) return Usage.Reset(Request, Response);
    std::string reply;
    TCommandWriter writer(reply);
    writer.OpenNode(NodeUsage);
    // Each item is written while its pushed node is held, so that item's fields go inside its own
    // item node.
    const auto item = [&writer](const std::function<void()>& Write) {
      const TXMLBaseIO::TPushedNode node(writer);
      writer.OpenNode(NodeItem);
      Write();
    };
    if (request.Command() == XmlGetProcessUsage)
      for (const TFakeApp& app : Usage.Apps)
        item([&] {
          writer.WriteUInt64(NodeRow, app.Row);
          writer.WriteInteger(NodeFlags, app.Flags);
          writer.WriteString(NodeFilename, app.FileName);
          writer.WriteUInt64(NodeRecvTotal, app.Recv);
          writer.WriteUInt64(NodeSendTotal, app.Send);
        });
    if (request.Command() == XmlGetUsageByDate)
      for (const QDate& date : Usage.Dates)
        item([&] {
          writer.WriteDate(NodeDate, EncodeDate(date.year(), unsigned(date.month()), unsigned(date.day())));
          // Every date reports 10 bytes received and nothing sent.
          writer.WriteUInt64(NodeRecvTotal, 10);
          writer.WriteUInt64(NodeSendTotal, 0);
        });
    writer.SelectRoot();
    // The reply repeats the command of the request it answers.
    writer.SetCommand(request.Command());
    writer.SetStatus(true);
    writer.Save();
    Response.set_content(reply, "text/html; charset=utf-8");
  };
}

// Counts the requests the peer has recorded for one command.
size_t CountOf(const TFakeServicePeer& Peer, TXMLCommand Command) {
  size_t count = 0;
  for (const auto& record : Peer.Requests())
    count += record.Command == Command ? 1 : 0;
  return count;
}

// curl (row 7) received 300 and sent 0, and sshd (row 8) received 100 and sent 50, so Total is
// 400, 50 and 450; the two dates are today and the older day.
const TFakeUsage TwoApps{{{7, 0, "/usr/bin/curl", 300, 0}, {8, 1, "/usr/sbin/sshd", 100, 50}},
                         {QDate::currentDate(), QDate(2020, 3, 10)}};

struct UsageReportFakeTest : testing::Test {
  TFakeServicePeer Peer;
  // The device points at the fake peer's host, and no namespace is needed.
  std::shared_ptr<TNodeDevice> Device = TreeDevice(QString::fromStdString(Peer.Host()));
};

// A reply with status false closes and frees the window without a message box, and the tree's
// device keeps its ready state.
TEST_F(UsageReportFakeTest, AStatusZeroReplyClosesTheWindowWithoutABox) {
  const TRecordedMessages messages;
  Peer.SetHandler(TFakeServicePeer::Fail("no such table"));
  TOpenedWindow w(*Device);
  ASSERT_TRUE(w.WaitFor([&] { return w.Window.isNull(); })) << "closed and freed";
  EXPECT_EQ(w.Closes, 1);
  EXPECT_TRUE(messages.Shown().isEmpty());
  EXPECT_EQ(Device->State(), dsReady) << "the tree's device is not the window's worker";
}

TEST_F(UsageReportFakeTest, AFailedResetShowsItsErrorThenCloses) {
  TFakeUsage usage = TwoApps;
  usage.Reset = TFakeServicePeer::Fail("Database is locked");
  Peer.SetHandler(UsageAnswers(usage));
  TOpenedWindow w(*Device);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "Total"));
  const TRecordedMessages messages(true);
  w.Window->acReset->trigger();
  ASSERT_TRUE(w.WaitFor([&] { return w.Window.isNull(); }));
  ASSERT_EQ(messages.Shown().size(), 2u);
  EXPECT_EQ(messages.Shown()[0].Kind, TMessageKind::mkConfirm);
  EXPECT_EQ(messages.Shown()[1].Kind, TMessageKind::mkError);
  // The handler's "Database is locked" is expected in lower case in the box's text.
  EXPECT_TRUE(messages.Shown()[1].Text.contains(QStringLiteral("database is locked")))
      << messages.Texts().join('|').toStdString();
  EXPECT_EQ(w.Closes, 1);
}

// The box handler closes the window and runs deferred deletes while the error is shown, as a box's
// own event loop would.
TEST_F(UsageReportFakeTest, ClosedWhileItsErrorBoxIsOpenTheWindowGoesOnce) {
  TFakeUsage usage = TwoApps;
  usage.Reset = TFakeServicePeer::Fail("Database is locked");
  Peer.SetHandler(UsageAnswers(usage));
  TOpenedWindow w(*Device);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "Total"));
  int errors = 0;
  TDialogMessage::SetHandler([&](TMessageKind Kind, const QString&, const QString&) {
    if (Kind != TMessageKind::mkError) return true;
    ++errors;
    // The operator closes the window while its error box is open; the box's own event
    // loop then frees it.
    w.Window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
  });
  w.Window->acReset->trigger();
  const bool gone = w.WaitFor([&] { return w.Window.isNull(); });
  // Removed before the assertion, so a failing check does not leave the handler in place for later
  // tests.
  TDialogMessage::SetHandler({});
  ASSERT_TRUE(gone);
  // Lets any late event run before the counts are checked.
  QTest::qWait(50);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(w.Closes, 1);
}

// With the device selected, the first reply lists the programs and the second gives Total's dates;
// the tab change is the third request, which the silent peer holds.
TEST_F(UsageReportFakeTest, AReplyAfterTheCloseChangesNothing) {
  Peer.SetHandler(UsageAnswers(TwoApps));
  TOpenedWindow w(*Device);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "Total"));
  ASSERT_TRUE(w.WaitForDates({DateText(QDate::currentDate()), DateText(QDate(2020, 3, 10))}));
  // The next request waits at the peer while the window closes; it then fails.
  Peer.SetHandler(Peer.Silent());
  w.Window->tcUsageReport->setCurrentIndex(utAllTime);
  ASSERT_TRUE(Peer.WaitForRequests(3));
  w.Window->close();
  EXPECT_EQ(w.Closes, 1);
  // The held request then fails, after the window has already closed.
  Peer.Release();
  ASSERT_TRUE(w.WaitFor([&] { return w.Window.isNull(); }));
  QTest::qWait(100);
  EXPECT_EQ(w.Closes, 1) << "the failure after the close closes nothing again";
}

TEST_F(UsageReportFakeTest, ActionsFollowTheListsAndTheWorkersPlace) {
  // An empty reply gives no rows, so no date request is made and every save or open action stays
  // disabled.
  Peer.SetHandler(UsageAnswers({}));
  TOpenedWindow empty(*Device);
  ASSERT_TRUE(Peer.WaitForRequests(1));
  QTest::qWait(200);
  EXPECT_FALSE(empty.Window->acSavePerApp->isEnabled());
  EXPECT_FALSE(empty.Window->acSavePerDay->isEnabled());
  EXPECT_FALSE(empty.Window->acOpenFileLocation->isEnabled());
  EXPECT_EQ(CountOf(Peer, XmlGetUsageByDate), 0u) << "no row, no dates";

  Peer.SetHandler(UsageAnswers(TwoApps));
  TOpenedWindow w(*Device, 7);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "curl"));
  ASSERT_TRUE(w.WaitForDates({DateText(QDate::currentDate()), DateText(QDate(2020, 3, 10))}));
  EXPECT_TRUE(w.Window->acSavePerApp->isEnabled());
  EXPECT_TRUE(w.Window->acSavePerDay->isEnabled());
  EXPECT_TRUE(w.Window->acOpenFileLocation->isEnabled()) << "a program selected on a local worker";
  // Column ucSend of row 1 is curl's, with nothing sent, and it shows as an empty cell rather than
  // a zero.
  EXPECT_TRUE(w.Window->stNames->model()->index(1, ucSend).data().toString().isEmpty()) << "nothing sent: empty cell";

  // Showing the chart asks for the first date's hours once.
  const size_t hoursBefore = CountOf(Peer, XmlGetUsageByHour);
  w.Window->acChart->trigger();
  QTest::qWait(300);
  EXPECT_EQ(CountOf(Peer, XmlGetUsageByHour), hoursBefore + 1);
  // Hiding and showing again asks for the first date's hours once more.
  w.Window->acChart->trigger();
  w.Window->acChart->trigger();
  QTest::qWait(300);
  EXPECT_EQ(CountOf(Peer, XmlGetUsageByHour), hoursBefore + 2) << "the first date was selected already";

  // A worker that is not ready cannot tell that the file lies on this computer.
  w.Window->Worker().SetState(dsConnecting);
  w.Window->stNames->selectionModel()->clearSelection();
  w.SelectName(QStringLiteral("curl"));
  EXPECT_FALSE(w.Window->acOpenFileLocation->isEnabled());
  w.Window->Worker().SetState(dsReady);
}

// The hourly chart takes a share of a large window and grows and shrinks with it, the
// lists above keeping theirs.
TEST_F(UsageReportFakeTest, HourlyChartGrowsWithTheWindow) {
  Peer.SetHandler(UsageAnswers(TwoApps));
  TOpenedWindow w(*Device, 7);
  ASSERT_TRUE(w.WaitForDates({DateText(QDate::currentDate()), DateText(QDate(2020, 3, 10))}));
  w.Window->resize(1000, 800);
  w.Window->acChart->trigger();
  QTest::qWait(100);
  // Taken once the chart has been shown in the 1000 by 800 window, so it can be compared after the
  // window grows.
  const int large = w.Window->FUsageChart->height();
  EXPECT_GE(large, 180) << "a fair share of 800 pixels";
  w.Window->resize(1000, 1000);
  QTest::qWait(100);
  EXPECT_GE(w.Window->FUsageChart->height(), large + 50) << "grows with the window";
  EXPECT_GE(w.Window->stNames->height(), 150);
  // Hidden and shown again in a small window: still a share of it.
  w.Window->acChart->trigger();
  w.Window->resize(700, 500);
  w.Window->acChart->trigger();
  QTest::qWait(100);
  EXPECT_GE(w.Window->FUsageChart->height(), 100);
}

TEST_F(UsageReportFakeTest, HeaderClicksSortAndTypingFindsARowByItsBeginning) {
  Peer.SetHandler(UsageAnswers(TwoApps));
  TOpenedWindow w(*Device);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "Total"));
  QHeaderView& header = *w.Window->stNames->header();
  // A point 5 pixels inside the name section, clicked at the header's middle height.
  const int name = header.sectionViewportPosition(ucName) + 5;
  QTest::mouseClick(header.viewport(), Qt::LeftButton, {}, QPoint(name, header.height() / 2));
  // The first click sorts the rows in one order and the second reverses it.
  EXPECT_EQ(Column0(*w.Window->stNames), (QStringList{"curl", "sshd", "Total"}));
  QTest::mouseClick(header.viewport(), Qt::LeftButton, {}, QPoint(name, header.height() / 2));
  EXPECT_EQ(Column0(*w.Window->stNames), (QStringList{"Total", "sshd", "curl"}));

  // The search ignores case, and a second call within the search interval adds to the same text,
  // so "x" makes "ssx".
  w.Window->stNames->keyboardSearch(QStringLiteral("SS"));
  EXPECT_EQ(Focused(*w.Window->stNames), QStringLiteral("sshd"));
  w.Window->stNames->keyboardSearch(QStringLiteral("x"));
  EXPECT_EQ(Focused(*w.Window->stNames), QStringLiteral("sshd")) << "no row begins with \"ssx\"";
}

TEST_F(UsageReportFakeTest, ImagesOfTheApplicationRows) {
  Peer.SetHandler(UsageAnswers(TwoApps));
  TProcessIcon icons(16);
  TOpenedWindow w(*Device, 0, &icons);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "Total"));
  const auto image = [&](int Row) {
    // Row 0 is Total, row 1 curl and row 2 sshd, in the reply order.
    return w.Window->ApplicationImage(GetNamedItem(w.Window->NamedRow(Row)), 16).toImage();
  };
  const auto drawn = [](const char* Name) { return DrawImage(QString::fromLatin1(Name), 16).toImage(); };
  EXPECT_EQ(image(0), drawn("Toolbar\\sum"));
  EXPECT_EQ(image(2), drawn("TreeView\\gear"));
  // curl's own icon has not arrived yet, so the console image stands in for it while it is
  // requested.
  EXPECT_EQ(image(1), drawn("TreeView\\console")) << "while the program's icon is requested";
  // The icon is asked for through the window's own worker, never the tree's device.
  ASSERT_TRUE(w.WaitFor([&] { return CountOf(Peer, XmlGetProcessIcon) == 1; }));
  // Waits to see that the icon is not requested a second time.
  QTest::qWait(200);
  EXPECT_EQ(CountOf(Peer, XmlGetProcessIcon), 1u) << "asked once";
}

// ---------------------------------------------------------------------------
// Painting

class TDisplayColours {
public:
  TDisplayColours(TColor Recv, TColor Send, bool Dark)
      : FRecv(UISettings.RecvColor), FSend(UISettings.SendColor), FDark(DarkStyle) {
    UISettings.RecvColor = Recv;
    UISettings.SendColor = Send;
    DarkStyle = Dark;
  }
  ~TDisplayColours() {
    UISettings.RecvColor = FRecv;
    UISettings.SendColor = FSend;
    DarkStyle = FDark;
  }

private:
  TColor FRecv;
  TColor FSend;
  bool FDark;
};

// Shares come from TwoApps: curl received 300 of 400 and sshd 100 of 400, and sshd sent all 50.
TEST_F(UsageReportFakeTest, ShareBarsAreSizedByShareInTheStylesColours) {
  Peer.SetHandler(UsageAnswers(TwoApps));
  TOpenedWindow w(*Device, 8);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "sshd"));
  TUsageListView& list = *w.Window->stNames;
  // The selection's colours would blend into the bars.
  list.selectionModel()->clear();
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const TDisplayColours colours(0x0000C0, 0x00C000, dark);
    // The dark style darkens the colour by 75 and the light style lightens it by 75.
    const auto fill = [dark](TColor Base) {
      return ColorToQColor(dark ? DarkenColor(Base, 75) : LightenColor(Base, 75));
    };
    const QImage shot = list.viewport()->grab().toImage();
    struct TCase {
      int Row;
      int Column;
      double Share;
    };
    // Total: full; curl: 3/4 received, nothing sent; sshd: 1/4 received, all sent.
    for (const TCase& c : {TCase{0, ucRecv, 1.0}, TCase{0, ucSend, 1.0}, TCase{1, ucRecv, 0.75}, TCase{1, ucSend, 0.0},
                           TCase{2, ucRecv, 0.25}, TCase{2, ucSend, 1.0}}) {
      SCOPED_TRACE(testing::Message() << "row " << c.Row << " column " << c.Column);
      const QRect cell = list.visualRect(list.model()->index(c.Row, c.Column));
      const QRect bar = TUsageListDelegate::ShareBar(cell, c.Share);
      const QColor colour = fill(c.Column == ucRecv ? 0x0000C0 : 0x00C000);
      // Above the text, below the rounded corners.
      const int y = cell.top() + 3;
      if (c.Share == 0) {
        EXPECT_TRUE(bar.isEmpty());
        EXPECT_NE(shot.pixelColor(cell.left() + 3, y), colour) << "no bar for 0";
        continue;
      }
      const QRect box = cell.adjusted(1, 1, -1, -1);
      // The width is the share of the cell inset by one pixel on each side, rounded.
      EXPECT_EQ(bar.width(), qRound(box.width() * c.Share));
      EXPECT_EQ(shot.pixelColor(bar.right() - 3, y), colour);
      EXPECT_EQ(shot.pixelColor(bar.left(), y), ColorToQColor(0xC0C0C0)) << "outline";
      // The bar's end is checked only where the cell has room past it.
      if (bar.right() + 3 < cell.right()) {
        EXPECT_NE(shot.pixelColor(bar.right() + 3, y), colour) << "bar ends";
      }
    }
  }
}

namespace {

// The WCAG contrast ratio of two colours (1 to 21).
double ContrastRatio(const QColor& One, const QColor& Other) {
  const auto luminance = [](const QColor& Colour) {
    const auto linear = [](double Channel) {
      return Channel <= 0.04045 ? Channel / 12.92 : std::pow((Channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(Colour.redF()) + 0.7152 * linear(Colour.greenF()) + 0.0722 * linear(Colour.blueF());
  };
  const double one = luminance(One) + 0.05;
  const double other = luminance(Other) + 0.05;
  return std::max(one, other) / std::min(one, other);
}

} // namespace

// Pale colours make a fill near the figure's own colour, and both selected rows have a full sent
// bar.
TEST_F(UsageReportFakeTest, FiguresStayReadableOverTheBarsOfSelectedRows) {
  Peer.SetHandler(UsageAnswers(TwoApps));
  TOpenedWindow w(*Device, 8);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "sshd"));
  TUsageListView& list = *w.Window->stNames;
  for (const int row : {0, 2}) { // the Total row and an application, both with a full bar
    list.selectionModel()->setCurrentIndex(list.model()->index(row, 0),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(testing::Message() << "row " << row << (dark ? " dark" : " light"));
      const TDisplayColours colours(0xFFC0C0, 0xC0FFC0, dark);
      const QColor fill = ColorToQColor(dark ? DarkenColor(0xC0FFC0, 75) : LightenColor(0xC0FFC0, 75));
      const QImage shot = list.viewport()->grab().toImage();
      const QRect cell = list.visualRect(list.model()->index(row, ucSend));
      // Inset by two pixels to leave out the outline and the corners.
      const QRect bar = TUsageListDelegate::ShareBar(cell, 1.0).adjusted(2, 2, -2, -2);
      // The figure's strongest pixel against the bar around it.
      double strongest = 1;
      for (int y = bar.top(); y <= bar.bottom(); ++y)
        for (int x = bar.left(); x <= bar.right(); ++x)
          strongest = std::max(strongest, ContrastRatio(shot.pixelColor(x, y), fill));
      EXPECT_GE(strongest, 4.5) << "the figure over the bar";
    }
  }
}

// A cell of 101 by 18 at (10, 20) gives a bar inset by one pixel: 99 by 16 at (11, 21).
TEST(UsageReportBarTest, ShareBarsKeepInsideTheCell) {
  const QRect cell(10, 20, 101, 18);
  EXPECT_EQ(TUsageListDelegate::ShareBar(cell, 1.0), QRect(11, 21, 99, 16));
  EXPECT_EQ(TUsageListDelegate::ShareBar(cell, 0.5).width(), 50) << "99 / 2 rounded";
  // 99 times 0.001 is 0.099, which rounds to zero width.
  EXPECT_TRUE(TUsageListDelegate::ShareBar(cell, 0.001).isEmpty()) << "less than half a pixel";
  EXPECT_TRUE(TUsageListDelegate::ShareBar(cell, 0).isEmpty());
}

// ---------------------------------------------------------------------------
// Saving

// Answers the save dialog with a file and a filter; restores the dialog at its end.
class TSaveAnswer {
public:
  TSaveAnswer(QString FileName, int Filter) {
    // Records the filters the window offers and answers with the given name and filter index, as
    // if typed into the dialog.
    SetSaveDialogHandler([this, FileName, Filter](const TSaveDialogRequest& Request) {
      Filters = Request.NameFilters;
      return std::optional<TSaveDialogAnswer>({FileName, Filter});
    });
  }
  ~TSaveAnswer() { SetSaveDialogHandler({}); }
  QStringList Filters;
};

// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::filesystem::path& Path) {
  std::ifstream file(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST_F(UsageReportFakeTest, SavesEachTypeWithItsExtensionAndCsvWithRawCounts) {
  // Sets up the report formats before the window saves any report.
  InitUsageReports();
  CSVSeparator = u',';
  Peer.SetHandler(UsageAnswers(TwoApps));
  TOpenedWindow w(*Device, 7);
  ASSERT_TRUE(w.WaitForDates({DateText(QDate::currentDate()), DateText(QDate(2020, 3, 10))}));
  const qvtest::TempFolder folder;
  struct TCase {
    int Filter;
    const char* Typed;
    const char* Written;
    std::string Start;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Filters 0 and 1 add .htm and .txt to a bare name; a name with its own extension keeps it under
  // the CSV filter. Every report starts with the same marker bytes.
  for (const TCase& c :
       {TCase{0, "apps", "apps.htm", bom + "<!DOCTYPE html>"}, TCase{1, "apps", "apps.txt", bom + "Ser"},
        TCase{2, "apps.report", "apps.report", bom + "ServiceA"}}) {
    SCOPED_TRACE(c.Written);
    const TSaveAnswer answer(QString::fromStdString((folder.Path() / c.Typed).string()), c.Filter);
    w.Window->acSavePerApp->trigger();
    EXPECT_EQ(answer.Filters, (QStringList{"HTML files (*.htm)", "Text files (*.txt)", "CSV files (*.csv)"}));
    const std::string text = ReadAll(folder.Path() / c.Written);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, c.Start.size()), c.Start);
    if (c.Filter == 2) {
      // CSV holds raw counts, so Total is 400 received, 50 sent and 450 together.
      EXPECT_NE(text.find("Total,400,50,450"), std::string::npos) << text;
      EXPECT_NE(text.find("curl,300,0,300"), std::string::npos) << "0 as a count, not an empty cell";
    } else {
      // The HTML and text reports show the total of 450 in the formatted size.
      EXPECT_NE(text.find(UISettings.FormatSize(450, 0).toStdString()), std::string::npos) << "sizes formatted";
    }
  }

  // The date list shows "Today"; its report holds the short date.
  const TSaveAnswer answer(QString::fromStdString((folder.Path() / "dates").string()), 1);
  w.Window->acSavePerDay->trigger();
  const std::string dates = ReadAll(folder.Path() / "dates.txt");
  EXPECT_EQ(Column0(*w.Window->stDates).first(), UISettings.DateToStr(DateOf(Now())));
  EXPECT_NE(dates.find(QLocale().toString(QDate::currentDate(), QLocale::ShortFormat).toStdString()), std::string::npos)
      << dates;
  EXPECT_EQ(dates.find(Translate(u"Today").toStdString()), std::string::npos);
  CSVSeparator = QChar();
}

TEST_F(UsageReportFakeTest, AFailedSaveShowsTheErrorAndKeepsTheOldFile) {
  Peer.SetHandler(UsageAnswers(TwoApps));
  TOpenedWindow w(*Device);
  ASSERT_TRUE(w.WaitForNames({"Total", "curl", "sshd"}, "Total"));
  // A name of the longest length a folder takes: the report's temporary file beside it
  // cannot be made.
  const qvtest::TempFolder folder;
  // 251 characters plus ".htm" make a 255-character name, so any longer temporary name beside it
  // cannot be made.
  const std::filesystem::path old = folder.Path() / (std::string(251, 'r') + ".htm");
  std::ofstream(old) << "the old report";
  const TRecordedMessages messages;
  const TSaveAnswer answer(QString::fromStdString(old.string()), 0);
  w.Window->acSavePerApp->trigger();
  ASSERT_EQ(messages.Shown().size(), 1u);
  EXPECT_EQ(messages.Shown()[0].Kind, TMessageKind::mkError);
  // The failed save must leave the old file's content as it was.
  EXPECT_EQ(ReadAll(old), "the old report");
  EXPECT_FALSE(w.Window.isNull()) << "the window stays";
}

// ---------------------------------------------------------------------------
// What the main window remembers

TEST(UsageReportLayoutTest, GivesBackWhatWasAppliedAndTheDesignForZero) {
  QWidget owner;
  owner.resize(900, 700);
  owner.show();
  // A window that is never shown reports its design layout.
  QPointer<TfmUsageReport> fresh = new TfmUsageReport(&owner);
  const TfmUsageReport::TFormLayout design = fresh->FormLayout();
  EXPECT_EQ(design.NamedWidth, (TUsageColumnWidth{195, 120, 120, 120}));

  QPointer<TfmUsageReport> window = new TfmUsageReport(&owner);
  // A zero width stands for the design width of that column.
  window->ApplyFormLayout({.Width = 700,
                           .Height = 520,
                           .Splitter = 150,
                           .NamedWidth = {210, 0, 130, 90},
                           .DatedWidth = {0, 100, 100, 100}});
  window->show();
  // Gives the shown window time to lay out before its layout is read back.
  QTest::qWait(50);
  const TfmUsageReport::TFormLayout back = window->FormLayout();
  EXPECT_EQ(back.State, WindowStateNormal);
  EXPECT_EQ(back.Width, 700);
  EXPECT_EQ(back.Height, 520);
  EXPECT_EQ(back.Splitter, 150);
  // The zero in the second column came back as its design width of 120.
  EXPECT_EQ(back.NamedWidth, (TUsageColumnWidth{210, 120, 130, 90}));
  // The zero in the first column came back as its design width of 195.
  EXPECT_EQ(back.DatedWidth, (TUsageColumnWidth{195, 100, 100, 100}));
}

} // namespace
