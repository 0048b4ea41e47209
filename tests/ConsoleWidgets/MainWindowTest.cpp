// The main window against services stood in for by fake peers (real HTTP on 127.0.0.1):
// connecting the remembered services at start, the timer's order and retries, the
// version check, the merges of process tables and connections, the bottom chart's
// samples, one poll in flight per service; and the window's settings, closing to the
// notification area and Exit.
#include "MainWindowFixture.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

namespace {
// No members of its own: gtest makes a fresh fixture for each test, so each test gets a new
// temporary folder and settings path, a new data module, and new recording chart, graph and
// balloon.
class MainWindowTest : public TMainWindowFixture {};
} // namespace

// ---------------------------------------------------------------------------
// Connecting and the timer

TEST_F(MainWindowTest, RememberedServicesConnectAtStartWithTheirPasswords) {
  // Remember stores the two hosts in this order. The test relies on Devices() keeping that order
  // and on the password index following it, so first gets pw0 and second gets pw1.
  TFakeService first, second;
  first.NodeName = "alpha";
  second.NodeName = "beta";
  Remember({first.Host(), second.Host()});
  auto window = MakeWindow();
  // MakeWindow has already stopped the main timer, so the connecting state here can only come from
  // constructing the window.
  EXPECT_EQ(window->GetDevicesByState(dsConnecting).size(), 2u) << "connecting before the first tick";

  // The fakes reply with the console's own version string, so both setups end ready and not in
  // dsVersionMismatch.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->GetDevicesByState(dsReady).size() == 2; }, WaitMs));
  const std::vector<TNodeId> devices = window->Model().Devices();
  EXPECT_EQ(window->Model().DeviceOf(devices[0]).ToString(), "alpha");
  EXPECT_EQ(window->Model().DeviceOf(devices[1]).ToString(), "beta");
  // 1000, the filter flag and the month start of 5 are the values that TFakeService::Answer writes
  // into its session setup reply.
  EXPECT_EQ(window->Model().DeviceOf(devices[0]).RecvLimit, 1000);
  EXPECT_TRUE(window->Model().DeviceOf(devices[0]).Settings().FilterUsed());
  EXPECT_EQ(window->Model().DeviceOf(devices[0]).Settings().MonthStarts(), 5);
  EXPECT_EQ(window->Model().DeviceOf(devices[1]).Settings().Password(), "pw1");
  // Settle queues an XmlGetAutoBlock marker on each ready device, so the marker counts among the
  // requests checked below.
  Settle(*window);
  for (TFakeService* service : {&first, &second}) {
    const auto requests = service->Peer.Requests();
    // At least the setup, one process table and the large flow request, plus the marker.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].Command, XmlSessionSetup);
    // Each setup reply polls every ready service, so a service whose poll was answered
    // before the other's setup ended is polled twice.
    EXPECT_GE(service->Count(XmlGetProcessTable), 1u) << "the setup polls at once";
    EXPECT_EQ(service->Count(XmlGetLargeFlow), 1u) << "and asks for the two-hour totals";
  }
  // The user name is admin and the password is the pw0 that Remember stored, Base64-encoded as in
  // HTTP Basic authentication.
  EXPECT_EQ(first.Peer.Requests()[0].Authorization, "Basic " + QByteArray("admin:pw0").toBase64().toStdString());
  // The floating graph gets the large (two-hour) history size once the setup's XmlGetLargeFlow is
  // answered, even though the fake sends no flow strings.
  EXPECT_EQ(Graph.LoadedSize, TFlowInfo::CreateLarge().GetSize());
}

TEST_F(MainWindowTest, TickPollsThenStepsTotalsAndRetriesOfflineServicesAtTheFirstAndEverySixtiethTick) {
  TFakeService service;
  // This handler replaces Answer, so every setup is refused and the device ends in dsNotConnected.
  service.Peer.SetHandler(TFakeServicePeer::Fail("Not today"));
  Remember({service.Host()});
  auto window = MakeWindow();
  auto offline = [&] { return window->GetDevicesByState(dsNotConnected).size() == 1; };
  ASSERT_TRUE(QTest::qWaitFor(offline, WaitMs));
  ASSERT_EQ(service.Count(XmlSessionSetup), 1u);

  // The handler is called by hand because the timer is stopped. This is call 1, and it both steps
  // the graph and retries.
  window->tmMainTimer();
  EXPECT_EQ(Graph.Steps.size(), 1u) << "every tick steps the floating graph";
  ASSERT_TRUE(service.Peer.WaitForRequests(2)) << "the first tick retries";
  ASSERT_TRUE(QTest::qWaitFor(offline, WaitMs));
  // Calls 2 to 60. None of them retries, so the setup count stays at 2.
  for (int tick = 1; tick < 60; ++tick)
    window->tmMainTimer();
  // A short wait lets any request sent by mistake reach the peer before it is counted.
  QTest::qWait(200);
  EXPECT_EQ(service.Count(XmlSessionSetup), 2u) << "no retry before the 60th tick";
  // Call 61, sixty calls after the first, is the next retry. TimerCount counts every call, hence
  // 61.
  window->tmMainTimer();
  EXPECT_TRUE(service.Peer.WaitForRequests(3)) << "the 60th tick retries";
  EXPECT_EQ(window->TimerCount(), 61);
  // Polls go only to ready devices, and this one never got past setup.
  EXPECT_EQ(service.Count(XmlGetProcessTable), 0u) << "nothing polls a service that is not ready";
}

TEST_F(MainWindowTest, VersionMismatchWarnsOnceWithTheTextsFilledLiterallyAndTheServiceIsLeftAlone) {
  TRecordedMessages messages;
  TFakeService service;
  // Differs only by a build suffix; the name holds markers, markup and a line break (which
  // reaches the console as "\r\n"), the version a right-to-left override.
  service.Version = GetVersionString() + " build 7\xE2\x80\xAE";
  service.NodeName = "host %s %1 <b>x</b>\n";
  Remember({service.Host()});
  auto window = MakeWindow();
  // The wait ends as soon as the reply is judged a mismatch; no tick is needed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->GetDevicesByState(dsVersionMismatch).empty(); }, WaitMs));

  ASSERT_EQ(messages.Shown().size(), 1);
  EXPECT_EQ(messages.Shown()[0].Kind, TMessageKind::mkWarning);
  const QString own = QString::fromStdString(GetVersionString());
  // In the expected text, the name's control characters and the version's override show as <U+...>
  // marks, while %s, %1 and the markup appear unchanged, so no placeholder is expanded a second
  // time and no markup is rendered.
  EXPECT_EQ(messages.Shown()[0].Text, "You are trying to connect to a different version of Quorvane.\r\n\r\n"
                                      "The service version on host %s %1 <b>x</b><U+000D><U+000A> is " +
                                          own + " build 7<U+202E> while the management console version is " + own +
                                          ".\r\n\r\nPlease update your installation to the newest version.");
  TNodeDevice& device = window->Model().DeviceOf(window->Model().Devices()[0]);
  // The host string stays the device's name, because a mismatching reply does not rename the
  // device.
  EXPECT_EQ(device.NodeName(), service.Host()) << "the name is not taken";
  // 61 ticks include both retry points seen in the earlier test (the first and the 61st call), yet
  // the setup is never sent again.
  for (int tick = 0; tick < 61; ++tick)
    window->tmMainTimer();
  QTest::qWait(200);
  EXPECT_EQ(service.Count(XmlSessionSetup), 1u) << "never retried by the timer";
  EXPECT_EQ(service.Count(XmlGetProcessTable), 0u) << "never polled";
  EXPECT_EQ(messages.Shown().size(), 1);
}

// ---------------------------------------------------------------------------
// Merges

TEST_F(MainWindowTest, ProcessTableMergeAddsUpdatesDeletesAndKeepsIdentity) {
  TFakeService service;
  // Receive counts of 100, 10 and 1. Process c carries the description "Old" so that a later step
  // can change it.
  service.SetProcesses({ProcessRow(1, "a", 100), ProcessRow(2, "b", 10), ProcessRow(3, "c", 1, false, "Old")});
  auto window = ReadyWindow(service);
  const TNodeId device = window->Model().Devices()[0];
  ASSERT_EQ(Names(*window, device), (std::vector<std::string>{"a", "b", "c"}));
  // With one device in the tree, the window expands it when its table first arrives.
  EXPECT_TRUE(window->View().isExpanded(ViewIndex(*window, device))) << "the only device opens by itself";
  window->View().collapse(ViewIndex(*window, device));
  // The same table is polled again to show that a merge does not reopen a node the user collapsed.
  Poll(*window);
  EXPECT_FALSE(window->View().isExpanded(ViewIndex(*window, device))) << "once collapsed, never again by itself";
  window->View().expand(ViewIndex(*window, device));
  const TNodeId a = ProcessNode(*window, device, "a");
  const TNodeId c = ProcessNode(*window, device, "c");
  // FlowText puts each row's receive count into flow item 0, so the device's item 0 is 100 + 10 +
  // 1 = 111.
  EXPECT_EQ(window->Model().DeviceOf(device).RecvFlow().GetItem(0), 111u) << "device totals sum the processes";

  // One poll per step: the table the fake sends and the process names expected under the device
  // afterwards, in tree order.
  struct TStep {
    const char* Case;
    std::vector<TRow> Reply;
    std::vector<std::string> Expected;
  };
  // A changed description counts as a new process, so c is removed and appended after d, giving a,
  // d, c. Two equal rows match one existing node once. Two equal new rows add two nodes.
  const std::vector<TStep> steps = {
      {"update and add",
       {ProcessRow(1, "a", 500), ProcessRow(2, "b"), ProcessRow(3, "c", 1, false, "Old"), ProcessRow(4, "d")},
       {"a", "b", "c", "d"}},
      {"delete", {ProcessRow(1, "a", 500), ProcessRow(3, "c", 1, false, "Old"), ProcessRow(4, "d")}, {"a", "c", "d"}},
      {"description change: a new node",
       {ProcessRow(1, "a", 500), ProcessRow(3, "c", 1, false, "New"), ProcessRow(4, "d")},
       {"a", "d", "c"}},
      {"a duplicate of a node updates it once",
       {ProcessRow(1, "a", 7), ProcessRow(1, "a", 8), ProcessRow(4, "d")},
       {"a", "d"}},
      {"new duplicates both become nodes",
       {ProcessRow(1, "a", 7), ProcessRow(4, "d"), ProcessRow(5, "e"), ProcessRow(5, "e")},
       {"a", "d", "e", "e"}},
  };
  // The steps run in order against one window, so each step merges into the tree left by the step
  // before it.
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Case);
    service.SetProcesses(step.Reply);
    Poll(*window);
    EXPECT_EQ(Names(*window, device), step.Expected);
  }
  // Node a is looked up once before the steps. It still exists at the end, so every merge updated
  // it in place.
  EXPECT_TRUE(window->Model().Contains(a)) << "a kept its node throughout";
  // In the duplicate step the rows gave 7 and 8, and only the first applied. The last step sends 7
  // again.
  EXPECT_EQ(window->Model().ProcessOf(a).RecvBytes, 7u) << "the first of two equal rows updates";
  EXPECT_FALSE(window->Model().Contains(c)) << "the changed description made a new node";
  EXPECT_EQ(window->Model().DeviceOf(device).State(), dsReady);
  EXPECT_EQ(Graph.Names.size(), 4u) << "the floating graph lists every process";
  // a, with 7, ranks above d and both e rows, which all have 0.
  EXPECT_EQ(Graph.Names[0].FName, "a") << "highest rate first";
}

TEST_F(MainWindowTest, ConnectionsFollowTheProcessAndALateReplyForADeletedNodeIsIgnored) {
  TFakeService service;
  service.SetProcesses({ProcessRow(1, "a", 10, true)});
  service.SetConnections(1, {ConnectionRow(11, "x:80"), ConnectionRow(12, "y:443")});
  auto window = ReadyWindow(service);
  const TNodeId device = window->Model().Devices()[0];
  TNodeId a = ProcessNode(*window, device, "a");
  // Expanding the process node sends the first XmlGetConnections, and Settle waits for its two
  // rows.
  window->View().expand(ViewIndex(*window, a));
  Settle(*window);
  ASSERT_EQ(window->Model().ChildrenOf(a).size(), 2u);

  // Collapsing while the request is under way: the reply opens it again.
  service.Connections.Close();
  // The second request is held at the Connections gate once the count reaches 2.
  window->RequestConnections(a);
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.Count(XmlGetConnections) == 2; }, WaitMs));
  window->View().collapse(ViewIndex(*window, a));
  // Collapsing removes the connection children at once, while the request is still open.
  EXPECT_TRUE(window->Model().ChildrenOf(a).empty());
  service.Connections.Open();
  Settle(*window);
  // The late reply still counts for this node: it expands the node again and refills it.
  EXPECT_TRUE(window->View().isExpanded(ViewIndex(*window, a)));
  EXPECT_EQ(window->Model().ChildrenOf(a).size(), 2u);

  // "connected" false drops its connections even while expanded.
  service.SetProcesses({ProcessRow(1, "a", 10, false)});
  // Same pid, name and description, so a keeps its node, but the merge drops its connection rows.
  Poll(*window);
  EXPECT_TRUE(window->Model().ChildrenOf(a).empty());

  // The node goes while its request is under way; a new node of the same process takes
  // its place (and may take its address): the late reply must reach neither.
  service.SetProcesses({ProcessRow(1, "a", 10, true)});
  Poll(*window);
  service.Connections.Close();
  window->RequestConnections(a);
  // The condition waits until this request is held at the gate; >= allows for any request the poll
  // itself sent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.Count(XmlGetConnections) >= 4; }, WaitMs));
  // The node is removed from the model directly, while the request that names it is still held.
  window->Model().RemoveNode(a);
  service.Connections.Open();
  Settle(*window);
  // This poll brings pid 1 back as a new node with a different id.
  Poll(*window);
  const TNodeId again = ProcessNode(*window, device, "a");
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, a);
  // Neither the removed node nor its successor got the two rows from the held reply.
  EXPECT_TRUE(window->Model().ChildrenOf(again).empty()) << "the late reply went nowhere";
  EXPECT_EQ(window->Model().DeviceOf(device).State(), dsReady);
}

TEST_F(MainWindowTest, ValidateContextAbortsForAGoneNodeOrAnotherKind) {
  TFakeService service;
  service.SetProcesses({ProcessRow(1, "a")});
  auto window = ReadyWindow(service);
  const TNodeId device = window->Model().Devices()[0];
  const TNodeId a = ProcessNode(*window, device, "a");
  EXPECT_NO_THROW(window->ValidateContext(TCommandContext::Node(a), nkProcess));
  // The node exists but is a process, so asking for a device aborts.
  EXPECT_THROW(window->ValidateContext(TCommandContext::Node(a), nkDevice), EAbort);
  // An id 1000 past a is a node the model does not contain.
  EXPECT_THROW(window->ValidateContext(TCommandContext::Node(a + 1000), nkProcess), EAbort);
  // An empty context throws; the check here is only for an Exception.
  EXPECT_THROW(window->ValidateContext(NoContext(), nkProcess), Exception);
}

// ---------------------------------------------------------------------------
// The bottom chart and the polls in flight

TEST_F(MainWindowTest, BottomChartStepsOnceAPollWithTwoServices) {
  TFakeService first, second;
  // Both services report pid 1 named a. Only the first one's 40 should reach the chart.
  first.SetProcesses({ProcessRow(1, "a", 40)});
  second.SetProcesses({ProcessRow(1, "a", 90)});
  Remember({first.Host(), second.Host()});
  auto window = MakeWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->GetDevicesByState(dsReady).size() == 2; }, WaitMs));
  Settle(*window);
  const TNodeId firstDevice = window->Model().Devices()[0];

  // Focusing the process node lets the chart's title and its steps follow that process alone.
  window->View().setCurrentIndex(ViewIndex(*window, ProcessNode(*window, firstDevice, "a")));
  EXPECT_FALSE(Chart.Title.isEmpty()) << "a focused process titles the chart";
  Chart.Steps.clear();
  Poll(*window);
  // ProcessRow sets the send flow to half the receive count, so 40 gives {40, 20}. The second
  // service's 90 never appears.
  EXPECT_EQ(Chart.Steps, (std::vector<std::pair<uint64_t, uint64_t>>{{40, 20}})) << "the focused process's merge only";

  window->View().setCurrentIndex(ViewIndex(*window, firstDevice));
  Chart.Steps.clear();
  Poll(*window);
  // The first device has only process a, so its totals are also 40 and 20.
  EXPECT_EQ(Chart.Steps, (std::vector<std::pair<uint64_t, uint64_t>>{{40, 20}})) << "the focused device's totals only";
  Settle(*window);
  EXPECT_GE(Chart.Loads, 1) << "a focus change loads the two-hour history";
}

TEST_F(MainWindowTest, FindBoxHidesProcessesWhoseNameLacksItsTextAndNewOnesAsTheyCome) {
  TFakeService service;
  service.SetProcesses({ProcessRow(1, "alpha", 10), ProcessRow(2, "beta", 10)});
  auto window = ReadyWindow(service);
  const TNodeId device = window->Model().Devices()[0];
  // The find box is found by its object name.
  auto* find = window->findChild<QLineEdit*>(QStringLiteral("edFind"));
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(find->placeholderText(), "Find...");
  const auto shownNames = [&] {
    std::vector<std::string> names;
    const QModelIndex deviceIndex = ViewIndex(*window, device);
    for (int row = 0; row < window->View().Proxy().rowCount(deviceIndex); ++row)
      names.push_back(window->View().Proxy().index(row, tcName, deviceIndex).data().toString().toStdString());
    // The names are sorted so the count check does not depend on the proxy's row order.
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(shownNames().size(), 2u);
  // Upper-case "ALP" still matches alpha, so the match ignores case.
  find->setText("ALP");
  EXPECT_EQ(shownNames().size(), 1u);
  service.SetProcesses({ProcessRow(1, "alpha", 10), ProcessRow(2, "beta", 10), ProcessRow(3, "alphabet", 10)});
  Poll(*window);
  // alphabet arrives with a poll and passes the active filter; beta stays hidden.
  EXPECT_EQ(shownNames().size(), 2u) << "a new process is filtered as it is added";
  find->clear();
  EXPECT_EQ(shownNames().size(), 3u);
}

TEST_F(MainWindowTest, ProcessesWithoutAFileNameShowTheirDescriptionSortedAndFound) {
  TFakeService service;
  // ProcessRow writes "/usr/bin/" plus the name into the name column. The loop below empties that
  // column, leaving only the description.
  TRow kernelThread = ProcessRow(2, "", 10, false, "[kworker/0:1]");
  for (auto& [name, value] : kernelThread)
    if (std::string_view(name) == NodeName) value.clear();
  service.SetProcesses({ProcessRow(1, "zeta", 10), kernelThread, ProcessRow(3, "alpha", 10)});
  auto window = ReadyWindow(service);
  // The action is checked first, so trigger() toggles it off. The test then expects ViewAsName to
  // read false.
  window->acViewAsName().setChecked(true);
  window->acViewAsName().trigger(); // the "EXE" view: file names where there are any
  ASSERT_FALSE(ViewAsName);
  const TNodeId device = window->Model().Devices()[0];
  const auto shownNames = [&] {
    QStringList names;
    const QModelIndex deviceIndex = ViewIndex(*window, device);
    for (int row = 0; row < window->View().Proxy().rowCount(deviceIndex); ++row)
      names.append(window->View().Proxy().index(row, tcName, deviceIndex).data().toString());
    return names;
  };
  window->View().expandAll();
  window->View().header()->setSortIndicator(tcName, Qt::AscendingOrder);
  QStringList sorted = shownNames();
  EXPECT_TRUE(sorted.contains(u"[kworker/0:1]"_qs)) << sorted.join(',').toStdString();
  // The expected order is the natural comparison of each shown text's UTF-8 form. stable_sort
  // keeps equal texts where they were.
  std::stable_sort(sorted.begin(), sorted.end(), [](const QString& Left, const QString& Right) {
    return CompareNatural(Left.toUtf8().toStdString(), Right.toUtf8().toStdString()) < 0;
  });
  EXPECT_EQ(shownNames(), sorted) << "sorted by the text it shows";

  // Typing in the view finds the row by its shown description, not by an empty file name.
  window->View().keyboardSearch(u"[kw"_qs);
  EXPECT_EQ(window->Model().CellText(window->View().FocusedNode(), tcName), u"[kworker/0:1]"_qs);
  // The find box matches on the description too, ignoring case.
  window->findChild<QLineEdit*>(QStringLiteral("edFind"))->setText(u"KWORKER"_qs);
  EXPECT_EQ(shownNames(), QStringList{u"[kworker/0:1]"_qs});
}

TEST_F(MainWindowTest, PollIsSkippedWhileUnansweredAndResumesAfterAFailure) {
  TFakeService service;
  auto window = ReadyWindow(service);
  // Exactly the one poll that the session setup sent.
  ASSERT_EQ(service.Count(XmlGetProcessTable), 1u);

  service.Tables.Close();
  // The tick sends the second poll, and the closed gate holds it.
  window->tmMainTimer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.Count(XmlGetProcessTable) == 2; }, WaitMs));
  // Three more ticks while the poll is in flight send nothing.
  for (int tick = 0; tick < 3; ++tick)
    window->tmMainTimer();
  QTest::qWait(200);
  EXPECT_EQ(service.Count(XmlGetProcessTable), 2u) << "one poll in flight";

  // Answered, it leaves no stale polls behind it.
  service.Tables.Open();
  Settle(*window);
  // After the release, no polls skipped during the wait are sent late.
  EXPECT_EQ(service.Count(XmlGetProcessTable), 2u) << "no polls piled up behind the slow one";
  Poll(*window);
  // Poll sends one new request, so the finished poll left no in-flight mark behind.
  EXPECT_EQ(service.Count(XmlGetProcessTable), 3u) << "answered polls leave no mark";

  // A held poll fails: the service goes offline, and once reconnected it is polled again.
  service.Tables.Close();
  window->tmMainTimer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.Count(XmlGetProcessTable) == 4; }, WaitMs));
  // FailTables is set before the gate opens, so the held reply comes back with status false and
  // "Table gone".
  service.FailTables = true;
  service.Tables.Open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->GetDevicesByState(dsNotConnected).empty(); }, WaitMs));
  service.FailTables = false;
  // The reconnect is started by hand instead of waiting for a timer retry.
  window->ReconnectOffline();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
  Settle(*window);
  // The reconnection's setup sends the fifth poll.
  EXPECT_EQ(service.Count(XmlGetProcessTable), 5u) << "the session setup polls again";
  Poll(*window);
  EXPECT_EQ(service.Count(XmlGetProcessTable), 6u);
}

// ---------------------------------------------------------------------------
// Settings, closing and Exit

TEST_F(MainWindowTest, EmptyStoreGivesTheDefaultsAndSettingsMakeTheRoundTrip) {
  {
    // The settings file does not exist yet, so the window starts from defaults.
    auto window = MakeWindow();
    EXPECT_TRUE(window->Model().Devices().empty());
    // All five view options default to checked.
    for (QAction* option : {&window->acViewOnline(), &window->acViewAsName(), &window->acViewChart(),
                            &window->acViewToolbar(), &window->acTaskbar()})
      EXPECT_TRUE(option->isChecked()) << option->text().toStdString();
    // The close-to-tray warning has not been given yet.
    EXPECT_TRUE(window->TrayWarning());
    EXPECT_EQ(window->size(), QSize(760, 540));

    // Each change below touches a different stored setting: option, hidden column, column order,
    // width, geometry and device.
    window->acViewOnline().setChecked(false);
    window->View().setColumnHidden(tcPriority, true);
    window->View().header()->moveSection(window->View().header()->visualIndex(tcSession), 0);
    window->View().header()->resizeSection(tcName, 211);
    window->setGeometry(30, 40, 700, 500);
    window->AddDevice("127.0.0.1:9", "office", "secret");
    // Saved explicitly before the window is destroyed at the end of this scope.
    window->SaveSettings();
  }
  // A new window reads the same SettingsPath from the same folder.
  auto window = MakeWindow();
  EXPECT_FALSE(window->acViewOnline().isChecked());
  EXPECT_TRUE(window->View().isColumnHidden(tcPriority));
  EXPECT_EQ(window->View().header()->visualIndex(tcSession), 0);
  EXPECT_EQ(window->View().header()->sectionSize(tcName), 211);
  EXPECT_EQ(window->geometry(), QRect(30, 40, 700, 500));
  ASSERT_EQ(window->Model().Devices().size(), 1u);
  const TNodeDevice& device = window->Model().DeviceOf(window->Model().Devices()[0]);
  EXPECT_EQ(device.Host(), "127.0.0.1:9");
  EXPECT_EQ(device.Nick(), "office");
  EXPECT_EQ(device.Password(), "secret");
  // The raw file bytes, to check how the password was written.
  const QByteArray stored = [&] {
    QFile file(SettingsPath);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
  }();
  // The password text does not appear anywhere in the stored file.
  EXPECT_FALSE(stored.contains("secret"));
}

// Without a chart of its own choosing the window makes the rate histogram, which takes the
// stored look and keeps its line type and scale across runs.
TEST_F(MainWindowTest, OwnChartTakesTheStoredLookAndItsLineTypeAndScaleMakeTheRoundTrip) {
  TConsoleSettings stored;
  stored.RecvColor = 0x0000FF;
  stored.BackColor = 0x101010;
  // With rvBits stored, the chart is expected to have a multiplier of 1000.
  stored.RateValue = rvBits;
  stored.TickWidth = 3;
  stored.LineType = 2;
  stored.Logarithmic = true;
  SaveConsoleSettingsFile(stored, SettingsPath);
  // OwnChart leaves BottomChart unset in the parts, so the window builds its own histogram.
  const auto makeOwnChartWindow = [this] { return MakeWindow({}, true); };
  {
    auto window = makeOwnChartWindow();
    // The histogram is found by its object name.
    auto* chart = window->findChild<THistogram*>(QStringLiteral("FBottomChart"));
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->RecvColor(), 0x0000FFu);
    EXPECT_EQ(chart->BackColor(), 0x101010u);
    EXPECT_EQ(chart->Multiplier(), 1000);
    EXPECT_EQ(chart->LineType(), 2);
    EXPECT_TRUE(chart->Logarithmic());
    // The tick width goes to the global UISettings and not to the chart.
    EXPECT_EQ(UISettings.TickWidth, 3);
    chart->SetLineType(1);
    chart->SetLogarithmic(false);
    // Only the line type and the scale change before saving; the colour is not touched.
    window->SaveSettings();
  }
  auto window = makeOwnChartWindow();
  auto* chart = window->findChild<THistogram*>(QStringLiteral("FBottomChart"));
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->LineType(), 1);
  EXPECT_FALSE(chart->Logarithmic());
  // The colour is unchanged after the round trip.
  EXPECT_EQ(chart->RecvColor(), 0x0000FFu);
}

TEST_F(MainWindowTest, CloseHidesAndWarnsOnceEverAndExitSavesAndCloses) {
  {
    auto window = MakeWindow();
    window->ShowApp();
    // Closing is ignored by hiding, so close() may return false; in either case the window must be
    // hidden.
    EXPECT_TRUE(window->close() == false || !window->isVisible());
    EXPECT_FALSE(window->isVisible()) << "closing only hides";
    // TrayShown is true, so the first hide shows one balloon.
    EXPECT_EQ(Balloon.Texts.size(), 1);
    window->ShowApp();
    window->close();
    EXPECT_EQ(Balloon.Texts.size(), 1) << "the balloon shows once";
  }
  auto window = MakeWindow();
  // The new window reads the warning flag that the first close stored.
  EXPECT_FALSE(window->TrayWarning()) << "stored at the close";
  window->setGeometry(50, 60, 640, 480);
  // Exit from the icon's menu while the window is hidden ends the message loop.
  QTimer::singleShot(0, window.get(), [&] { window->acExitApp().trigger(); });
  // If Exit does not end the loop, exit(1) after WaitMs makes exec() return 1, and the check fails
  // instead of hanging.
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [] { QApplication::exit(1); });
  fallback.start(WaitMs);
  EXPECT_EQ(QApplication::exec(), 0) << "Exit ends the program";
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(Balloon.Texts.size(), 1) << "no balloon when exiting";
  TConsoleSettings saved;
  LoadConsoleSettingsFile(saved, SettingsPath);
  // Exit stored the geometry set just before it.
  EXPECT_EQ(QRect(saved.Left, saved.Top, saved.Width, saved.Height), QRect(50, 60, 640, 480)) << "Exit saves";
}

TEST_F(MainWindowTest, WithoutANotificationAreaCloseMinimisesAndPromisesNoIcon) {
  TrayShown = false;
  auto window = MakeWindow();
  window->ShowApp();
  window->close();
  // With no notification area, closing only minimises.
  EXPECT_TRUE(window->isVisible()) << "a hidden window could not be brought back";
  EXPECT_TRUE(window->isMinimized());
  // Closed by the user while minimised (the window system's close, from the task list):
  // still there.
  QCloseEvent byTheUser;
  // Marked as spontaneous, the event counts as coming from the window system.
  QSpontaneKeyEvent::setSpontaneous(&byTheUser);
  // Delivered as it comes (sendEvent would mark it as the program's own).
  static_cast<QObject*>(window.get())->event(&byTheUser);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isMinimized());
  // Closed again by the application as it quits: hidden, so that the quit can go through.
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(Balloon.Texts.isEmpty()) << "no balloon about an icon that is not there";
  // The warning was never shown here, so it stays pending.
  EXPECT_TRUE(window->TrayWarning()) << "kept for a desktop that has one";

  // The panel with its notification area starts later: closing hides again.
  TrayShown = true;
  // The tray is now present, so the first hide shows the balloon.
  window->ShowApp();
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(Balloon.Texts.size(), 1);
}

// Started with "-auto" (the window is not shown): hidden where the notification area's
// icon brings it back, minimised where there is none.
TEST_F(MainWindowTest, AutoStartIsMinimisedWithoutANotificationArea) {
  // The same check runs twice, once with a tray and once without.
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "with a notification area" : "without one");
    TrayShown = tray;
    auto window = MakeWindow();
    // A short wait lets any queued show or minimise take effect before the state is checked.
    QTest::qWait(50);
    // MakeWindow never calls ShowApp. The window shows only when there is no tray, and then
    // minimised.
    EXPECT_EQ(window->isVisible(), !tray);
    EXPECT_EQ(window->isMinimized(), !tray);
  }
}

TEST_F(MainWindowTest, TaskbarDisplayFollowsItsSwitchAndGetsTheSummedTraffic) {
  TFakeService service;
  service.SetProcesses({ProcessRow(1, "a", 40), ProcessRow(2, "b", 2)});
  Remember({service.Host()});
  int alive = 0;
  TRecordingTaskbar* taskbar = nullptr;
  // The factory records the display it hands over, and the display's constructor counts it as
  // alive.
  auto window = MakeWindow([&] {
    auto made = std::make_unique<TRecordingTaskbar>(alive);
    taskbar = made.get();
    return made;
  });
  ASSERT_EQ(alive, 1) << "on by default";
  // Right after construction the display is loaded with the small history size.
  EXPECT_EQ(taskbar->LoadedSize, TFlowInfo::CreateSmall().GetSize()) << "loaded with the small histories at once";
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
  Settle(*window);
  // After the setup's large flow reply, it is loaded with the large size.
  EXPECT_EQ(taskbar->LoadedSize, TFlowInfo::CreateLarge().GetSize()) << "the two-hour totals";
  window->tmMainTimer();
  // Processes a and b have 40 and 2, so the tick steps their sum, 42.
  EXPECT_EQ(taskbar->Steps, std::vector<uint64_t>{42}) << "the sum of the last merge";
  EXPECT_EQ(Graph.Steps.back().first, 42u);

  // Each trigger toggles the switch. Off destroys the display (alive 0), and on makes a new one
  // through the factory.
  window->acTaskbar().trigger();
  EXPECT_EQ(alive, 0) << "switched off, the display goes";
  window->acTaskbar().trigger();
  EXPECT_EQ(alive, 1);
}

TEST_F(MainWindowTest, UnreadableSettingsFileIsReportedAndLeftAsItIs) {
  TRecordedMessages messages;
  std::filesystem::create_directories(Folder.Path() / "Orvindel");
  {
    QFile file(SettingsPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A short header followed by MaxIniTextSize semicolons makes the file longer than that limit.
    file.write("[Auto]\nCount=1\nName0=10.0.0.1\n");
    file.write(QByteArray(MaxIniTextSize, ';'));
  }
  // The size is taken before the window opens, so a later rewrite would show.
  const qint64 size = QFileInfo(SettingsPath).size();
  auto window = MakeWindow();
  // One message reports why the file was not read.
  EXPECT_EQ(messages.Shown().size(), 1) << "the operator learns why";
  EXPECT_TRUE(window->Model().Devices().empty()) << "the defaults";
  window->ShowApp();
  window->close();
  QTest::qWait(50);
  // Closing the window does not save defaults over the unreadable file.
  EXPECT_EQ(QFileInfo(SettingsPath).size(), size) << "not overwritten with the defaults";
}

TEST_F(MainWindowTest, AKeyThatCannotBeReadLeavesTheStoredPasswordsAsTheyAreAndAsksForThem) {
  // The key file sits beside the settings file in the same folder.
  const std::filesystem::path keyFile = Folder.Path() / "Orvindel" / "Quorvane.key";
  const std::filesystem::path keptKey = Folder.Path() / "key.kept";
  // The stored passwords: the store's "Pass" lines.
  const auto storedPasswords = [this] {
    QFile file(SettingsPath);
    QByteArrayList lines;
    if (file.open(QIODevice::ReadOnly))
      for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("Pass")) lines.append(line);
    return lines;
  };
  for (const bool truncated : {true, false}) {
    SCOPED_TRACE(truncated ? "truncated key" : "missing key");
    TFakeService service;
    // The key is removed first; saving through Remember then writes a new one, which the copy
    // below needs.
    std::filesystem::remove(keyFile);
    Remember({service.Host()});
    std::filesystem::copy_file(keyFile, keptKey, std::filesystem::copy_options::overwrite_existing);
    const QByteArrayList before = storedPasswords();
    ASSERT_EQ(before.size(), 1);
    // More than 40 bytes, where the plain password pw0 is three.
    ASSERT_GT(before[0].size(), 40) << "a protected value";
    if (truncated)
      std::filesystem::resize_file(keyFile, 31);
    else
      std::filesystem::remove(keyFile);
    {
      TRecordedMessages messages;
      auto window = MakeWindow();
      const TNodeDevice& device = window->Model().DeviceOf(window->Model().Devices()[0]);
      // The device starts offline, without any attempt to connect.
      EXPECT_EQ(device.State(), dsNotConnected);
      EXPECT_EQ(device.StatusText(), "the remembered password could not be read: give it again with Reconnect");
      ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.Shown().isEmpty(); }, WaitMs));
      EXPECT_TRUE(messages.Texts()[0].startsWith("The key that protects the remembered passwords could not be read"))
          << messages.Texts()[0].toStdString();
      // Neither an empty password nor a retry goes to the service.
      window->tmMainTimer();
      QTest::qWait(100);
      // No request reaches the peer, neither the setup at start nor a retry on the tick.
      EXPECT_EQ(service.Peer.RequestCount(), 0u);
      // Saving and closing here must not rewrite the Pass lines.
      window->SaveSettings();
      window->ShowApp();
      window->close();
    }
    EXPECT_EQ(storedPasswords(), before) << "the stored passwords are as they were";

    std::filesystem::remove(keyFile);
    // The kept key is put back unchanged.
    std::filesystem::copy_file(keptKey, keyFile);
    auto window = MakeWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs))
        << "the key back, the password works";
    // With the key back, the stored value decodes to pw0 again.
    EXPECT_EQ(service.Peer.Requests()[0].Authorization, "Basic " + QByteArray("admin:pw0").toBase64().toStdString());
  }
}
