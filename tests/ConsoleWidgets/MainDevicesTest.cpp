// The main window while services come and go: the charts after a service connects or
// reconnects, and the window's event loop while a service hangs or floods it.
#include "MainWindowFixture.h"

#include "GUI.Connect.h"

#include "Support/Sanitizers.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// A port on 127.0.0.1 where the kernel takes connections that nobody ever accepts or
// answers: its queue is full at once (one waiting connection of its own), so a console's
// connection to it hangs until its time-out.
class THangingPeer {
public:
  THangingPeer() : FListener(Socket()), FFiller(Socket()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(FListener, 0) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    FPort = ntohs(address.sin_port);
    if (connect(FFiller, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throw std::runtime_error("cannot fill the peer's queue");
  }
  ~THangingPeer() {
    close(FFiller);
    close(FListener);
  }
  THangingPeer(const THangingPeer&) = delete;
  THangingPeer& operator=(const THangingPeer&) = delete;

  QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(FPort); }

private:
  static int Socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

  int FListener;
  int FFiller;
  uint16_t FPort = 0;
};

// How late the main thread's event loop answers a timer that asks every 5 ms, at worst,
// while it lives: in time, and in the processor time the main thread spent meanwhile,
// which a busy machine that lets the thread wait does not lengthen.
class TLoopLatency {
public:
  TLoopLatency() {
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Measure(true); });
    FSince.start();
    FBusySince = ThreadTime();
    FTimer.start();
  }
  std::chrono::milliseconds Worst() {
    Measure(false);
    return std::chrono::milliseconds(FWorst);
  }
  std::chrono::milliseconds WorstBusy() {
    Measure(false);
    return std::chrono::duration_cast<std::chrono::milliseconds>(FWorstBusy);
  }

private:
  static std::chrono::nanoseconds ThreadTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }
  void Measure(bool Restart) {
    const auto busy = ThreadTime();
    FWorst = std::max(FWorst, Restart ? FSince.restart() : FSince.elapsed());
    FWorstBusy = std::max(FWorstBusy, busy - FBusySince);
    if (Restart) FBusySince = busy;
  }

  QTimer FTimer;
  QElapsedTimer FSince;
  qint64 FWorst = 0;
  std::chrono::nanoseconds FBusySince{}, FWorstBusy{};
};

// The processor time the whole program has used so far.
std::chrono::nanoseconds ProcessTime() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs the event loop until Done, or until the program has spent Budget of processor time
// in the wait: work that takes too long shows in processor time, which a busy machine that
// lets the program wait does not lengthen. Three minutes of waiting (longer in sanitized
// builds) end it in any case.
bool WaitForWithin(const std::function<bool()>& Done, std::chrono::milliseconds Budget) {
  const auto spent = [start = ProcessTime()] { return ProcessTime() - start; };
  const auto longest = qvtest::Widened(std::chrono::milliseconds(3min));
  return QTest::qWaitFor([&] { return Done() || spent() > Budget; }, static_cast<int>(longest.count())) && Done();
}

class MainDevicesTest : public TMainWindowFixture {
protected:
  // A two-hour history whose every sample differs, so that a shifted copy shows.
  static TFlowInfo DistinctHistory() {
    TFlowInfo history = TFlowInfo::CreateLarge();
    for (int i = 0; i < history.GetSize(); ++i)
      history.SetItem(i, 1000 + uint64_t(i));
    return history;
  }
  static TNodeDevice& DeviceAt(TfmQuorvane& Window, size_t Index) {
    return Window.Model().DeviceOf(Window.Model().Devices().at(Index));
  }
  static void Tick(TfmQuorvane& Window) {
    Window.tmMainTimer();
    Settle(Window);
  }
};

} // namespace

TEST_F(MainDevicesTest, TheFloatingGraphAgreesWithTheBottomChartAfterASecondServiceConnects) {
  TFakeService first, second;
  first.LargeRecvFlow = DistinctHistory().GetAsString();
  first.SetProcesses({ProcessRow(1, "a", 40)});
  second.NodeName = "second"; // no traffic, no history
  auto window = ReadyWindow(first);
  window->View().setCurrentIndex(ViewIndex(*window, window->Model().Devices()[0]));
  Settle(*window);
  ASSERT_EQ(Chart.Loads, 1);
  // Minutes pass, as seconds here: both charts move on with the first service's traffic.
  for (int second = 0; second < 5; ++second)
    Tick(*window);
  ASSERT_EQ(Chart.Curve.History.GetItem(0), 40u);

  // The second service's setup polls the first: its reply waits, so that the chart takes
  // no sample that the graph, stepped by the timer only, does not.
  first.Tables.Close();
  const int loads = Graph.Loads;
  window->Connect(window->AddDevice(second.Host(), QString(), QString()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Graph.Loads > loads; }, WaitMs));
  for (int sample = 0; sample < 60; ++sample)
    ASSERT_EQ(Graph.Curve.History.GetItem(sample), Chart.Curve.History.GetItem(sample)) << "sample " << sample;
  first.Tables.Open();
}

TEST_F(MainDevicesTest, TheBottomChartTitlesAndLoadsTheFocusedServiceWhenItBecomesReadyAndAfterReconnect) {
  TFakeService service;
  service.NodeName = "office-pc";
  service.LargeRecvFlow = DistinctHistory().GetAsString();
  Remember({service.Host()});
  auto window = MakeWindow();
  const TNodeId node = window->Model().Devices()[0];
  // Focused while connecting: the host as typed, and no history to ask for yet.
  window->View().setCurrentIndex(ViewIndex(*window, node));
  EXPECT_EQ(Chart.Title, service.Host());
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
  Settle(*window);
  EXPECT_EQ(Chart.Title, "office-pc");
  EXPECT_EQ(Chart.Loads, 1);
  EXPECT_EQ(Chart.Curve.History.GetItem(0), 1000u);

  // The service fails; Reconnect brings it back.
  service.FailTables = true;
  window->PollProcessTables();
  ASSERT_TRUE(QTest::qWaitFor([&] { return DeviceAt(*window, 0).State() == dsNotConnected; }, WaitMs));
  EXPECT_EQ(Chart.Title, "office-pc: Not connected (table gone)");
  service.FailTables = false;
  window->View().selectionModel()->select(ViewIndex(*window, node),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  window->UpdateActions();
  WhenModal([](QWidget& Modal) { dynamic_cast<TfmConnect&>(Modal).accept(); });
  window->Action(TMainAction::DeviceReconnect)->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
  Settle(*window);
  EXPECT_EQ(Chart.Title, "office-pc");
  EXPECT_EQ(Chart.Loads, 2) << "the history of the service as it is now";
}

TEST_F(MainDevicesTest, ARefusedFirstConnectionSaysWhyWaitsAsAskedAndConnectToMendsTheListedDevice) {
  TFakeService service;
  // The service has no password and refuses an empty one from another computer; then it
  // throttles every login for 2 s; then it takes the password given.
  enum TMode { Refusing, Throttling, Taking };
  std::atomic<TMode> mode = Refusing;
  service.Screen = [&mode](const httplib::Request&, httplib::Response& Response) {
    if (mode == Refusing)
      TFakeServicePeer::Refuse(403, std::string(RemoteWithoutPasswordText))({}, Response);
    else if (mode == Throttling)
      TFakeServicePeer::Refuse(429, "Too many failed logins", "2")({}, Response);
    return mode != Taking;
  };
  TConsoleSettings settings;
  settings.Devices.push_back({service.Host(), QString(), QString()});
  SaveConsoleSettingsFile(settings, SettingsPath);
  auto window = MakeWindow();
  const TNodeId node = window->Model().Devices()[0];
  ASSERT_TRUE(QTest::qWaitFor([&] { return DeviceAt(*window, 0).State() == dsNotConnected; }, WaitMs));
  EXPECT_EQ(DeviceAt(*window, 0).ToString(),
            service.Host() + ": Not connected (" + QString::fromUtf8(RemoteWithoutPasswordText) + ")")
      << "what the service refused and how to mend it";
  // The refused login is not sent again by itself.
  window->ReconnectOffline();
  QTest::qWait(200);
  EXPECT_EQ(service.Peer.RequestCount(), 1u);

  // Connect to... the same address with a password: the listed device takes it.
  mode = Throttling;
  WhenModal([&](QWidget& Modal) {
    auto& dialog = dynamic_cast<TfmConnect&>(Modal);
    dialog.SetHostName(service.Host());
    dialog.SetPassword(QStringLiteral("pw"));
    dialog.accept();
  });
  window->Action(TMainAction::Connect)->trigger();
  ASSERT_EQ(window->Model().Devices(), std::vector<TNodeId>{node}) << "no second device for the same service";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return service.Peer.RequestCount() == 2 && DeviceAt(*window, 0).State() == dsNotConnected; }, WaitMs));
  EXPECT_EQ(DeviceAt(*window, 0).StatusText(), "too many login attempts: the service takes the next one in 2 s");
  // Not before the service's wait.
  mode = Taking;
  window->ReconnectOffline();
  QTest::qWait(200);
  EXPECT_EQ(service.Peer.RequestCount(), 2u);
  QTest::qWait(2000);
  window->ReconnectOffline();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
  EXPECT_EQ(DeviceAt(*window, 0).Password(), "pw");
  window->SaveSettings();
  TConsoleSettings saved;
  LoadConsoleSettingsFile(saved, SettingsPath);
  ASSERT_EQ(saved.Devices.size(), 1u);
  EXPECT_EQ(saved.Devices[0].Password, "pw");
}

TEST_F(MainDevicesTest, RemovingAServiceWhoseConnectionHangsLeavesTheWindowAnswering) {
  const TRecordedMessages messages; // the question is answered OK
  THangingPeer peer;
  Remember({peer.Host(), peer.Host()});
  auto window = MakeWindow();
  ASSERT_EQ(window->GetDevicesByState(dsConnecting).size(), 2u);
  TLoopLatency latency;
  // Both workers are inside their connections by now.
  QTest::qWait(300);
  QTimer::singleShot(0, window.get(), [&] {
    window->View().selectionModel()->select(ViewIndex(*window, window->Model().Devices()[0]),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->UpdateActions();
    window->Action(TMainAction::DeviceRemove)->trigger();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->Model().Devices().size() == 1; }, WaitMs));
  QTest::qWait(200);
  // A wait for the hanging connection would last its time-out, seconds; the bounds leave
  // a busy machine room to be late.
  EXPECT_LT(latency.Worst(), 1000ms);

  // Closing the console with the other one still connecting.
  QElapsedTimer closing;
  closing.start();
  window.reset();
  EXPECT_LT(closing.elapsed(), 1000);
}

TEST_F(MainDevicesTest, AHugeProcessTableIsMergedWholeWhileTheWindowKeepsAnswering) {
  TFakeService service;
  // 200,000 programs, each a short row (no histories), as a very large machine sends.
  constexpr size_t Programs = 200000;
  std::vector<TRow> rows;
  rows.reserve(Programs);
  for (size_t pid = 1; pid <= Programs; ++pid)
    rows.push_back({{NodeRow, std::to_string(pid)},
                    {NodePid, std::to_string(pid)},
                    {NodeName, "/usr/bin/program-" + std::to_string(pid)}});
  service.SetProcesses(std::move(rows));
  // The table waits until the window is shown and measured.
  service.Tables.Close();
  Remember({service.Host()});
  auto window = MakeWindow();
  window->ShowApp();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
  QTest::qWait(200);
  TLoopLatency latency;
  service.Tables.Open();
  const TNodeId device = window->Model().Devices()[0];
  // Each whole table costs a few seconds of processor time on an idle machine (most of it
  // in the worker that reads the reply, and in the service that writes it).
  constexpr auto MergeBudget = qvtest::Widened(60s);
  ASSERT_TRUE(WaitForWithin([&] { return window->TableMerged(device) && Graph.ProcessViews > 0; }, MergeBudget));
  EXPECT_EQ(window->Model().ChildrenOf(device).size(), Programs) << "every process of the table";
  // Two more polls of the whole table, merged into the rows there are: in slices, which
  // a busy machine spreads over more time than other commands take.
  const size_t polls = service.Count(XmlGetProcessTable);
  for (int poll = 0; poll < 2; ++poll) {
    const int views = Graph.ProcessViews;
    window->PollProcessTables();
    ASSERT_TRUE(WaitForWithin([&] { return Graph.ProcessViews > views; }, MergeBudget));
  }
  EXPECT_EQ(service.Count(XmlGetProcessTable), polls + 2);
  QTest::qWait(100);
  // The window answers within 100 ms on an idle machine in a release build (MainTreeBench
  // measures it). A whole table in one turn takes seconds of the main thread's processor
  // time, however busy the machine is.
  EXPECT_LT(latency.WorstBusy(), qvtest::Widened(250ms));
  EXPECT_EQ(window->Model().ChildrenOf(device).size(), Programs);
  EXPECT_EQ(window->Model().DeviceOf(device).ToString(), "box") << "a whole table is not marked as cut";
}

TEST_F(MainDevicesTest, ALargeTablesTotalsAreWholeAlsoWhenItsDeviceIsCollapsedWhileItComesIn) {
  TFakeService service;
  // 60,000 programs; one in a thousand receives (its pid's thousands, the newest sample).
  constexpr int Programs = 60000;
  uint64_t total = 0;
  std::vector<TRow> rows;
  rows.reserve(Programs);
  for (int pid = 1; pid <= Programs; ++pid) {
    TRow row{{NodeRow, std::to_string(pid)}, {NodePid, std::to_string(pid)}, {NodeName, "/usr/bin/p"}};
    if (pid % 1000 == 0) {
      row.push_back({NodeRecvFlow, FlowText(uint64_t(pid / 1000))});
      total += uint64_t(pid / 1000);
    }
    rows.push_back(std::move(row));
  }
  // First a small table: the device's node opens by itself.
  service.SetProcesses({ProcessRow(1, "p")});
  auto window = ReadyWindow(service);
  window->ShowApp();
  const TNodeId device = window->Model().Devices()[0];
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->View().isExpanded(ViewIndex(*window, device)); }, WaitMs));
  service.SetProcesses(std::move(rows));
  // The operator collapses the device while the large table comes in.
  bool collapsed = false;
  QTimer watch;
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const size_t shown = window->Model().ChildrenOf(device).size();
    if (collapsed || shown <= 1 || shown == size_t(Programs)) return;
    window->View().collapse(ViewIndex(*window, device));
    collapsed = true;
  });
  watch.start();
  const int views = Graph.ProcessViews;
  window->PollProcessTables();
  ASSERT_TRUE(
      WaitForWithin([&] { return window->TableMerged(device) && Graph.ProcessViews > views; }, qvtest::Widened(60s)));
  watch.stop();
  ASSERT_TRUE(collapsed) << "the table came in one turn";
  // The collapse let the rows go; the totals are those of the whole table all the same.
  EXPECT_LT(window->Model().ChildrenOf(device).size(), size_t(Programs));
  EXPECT_EQ(window->Model().DeviceOf(device).RecvFlow().GetItem(0), total);
  window->tmMainTimer();
  EXPECT_EQ(Graph.Steps.back().first, total) << "the floating graph and the rate display take the same";
}

TEST_F(MainDevicesTest, APollGoesBeforeTheIconsOfANewTablesProgramsAndFewAreAskedFor) {
  TFakeService service;
  service.IconDelayMs = 100;
  std::vector<TRow> rows;
  for (int pid = 1; pid <= 300; ++pid)
    rows.push_back(ProcessRow(pid, "program-" + std::to_string(pid), uint64_t(pid)));
  service.SetProcesses(std::move(rows));
  auto window = ReadyWindow(service);
  window->ShowApp();
  QTest::qWait(50); // the shown rows are painted and ask for their icons

  const size_t polls = service.Count(XmlGetProcessTable);
  QElapsedTimer answered;
  answered.start();
  window->PollProcessTables();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service.Count(XmlGetProcessTable) > polls; }, 60000));
  // One icon request may be under way; a queue of one request per program would hold
  // the poll for 30 s.
  EXPECT_LT(answered.elapsed(), 2000);
  EXPECT_LE(service.Count(XmlGetProcessIcon), 16u);
}
