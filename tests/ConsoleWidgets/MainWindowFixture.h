#pragma once

// The main window against services stood in for by fake peers (real HTTP on 127.0.0.1):
// the fake service, recording stand-ins for the window's parts, and the fixture that
// makes a window and waits for its services.
#include "GUI.Main.h"

#include "Common.Catalogue.h"
#include "Common.Types.h"
#include "RecordedMessages.h"
#include "Support/FakeServicePeer.h"
#include "Support/TempFolder.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using qvtest::TFakeServicePeer;

inline constexpr int WaitMs = 10000;

using TRow = std::vector<std::pair<const char*, std::string>>;

inline std::string FlowText(uint64_t Newest) {
  TFlowInfo flow = TFlowInfo::CreateSmall();
  flow.SetItem(0, Newest);
  return flow.GetAsString();
}

inline TRow ProcessRow(int64_t Pid, const std::string& Name, uint64_t Recv = 0, bool Connected = false,
                       const std::string& Description = "") {
  return {{NodeRow, std::to_string(Pid)}, {NodePid, std::to_string(Pid)},         {NodeName, "/usr/bin/" + Name},
          {NodeDesc, Description},        {NodeConnected, Connected ? "1" : "0"}, {NodeRecvBytes, std::to_string(Recv)},
          {NodeRecvFlow, FlowText(Recv)}, {NodeSendFlow, FlowText(Recv / 2)}};
}

inline TRow ConnectionRow(uint64_t Hash, const std::string& Remote) {
  return {{NodeHash, std::to_string(Hash)}, {NodeRemote, Remote}, {NodeRecvFlow, FlowText(Hash)}};
}

// Holds the replies of one command until opened.
class TGate {
public:
  void Close() {
    std::lock_guard lock(FLock);
    FOpen = false;
  }
  void Open() {
    {
      std::lock_guard lock(FLock);
      FOpen = true;
    }
    FChanged.notify_all();
  }
  void Pass() {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return FOpen; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = true;
};

// A service as the fake peer plays it: its version and name, its process table and the
// connections of each process, each command's reply held by a gate or failed at will.
class TFakeService {
public:
  TFakeService() {
    Peer.SetHandler(
        [this](const httplib::Request& Request, httplib::Response& Response) { Answer(Request, Response); });
  }
  ~TFakeService() {
    Tables.Open();
    Connections.Open();
    // The handler reads the tables below, which go before the peer would end by itself.
    Peer.Stop();
  }

  QString Host() const { return QString::fromStdString(Peer.Host()); }
  void SetProcesses(std::vector<TRow> Rows) {
    std::lock_guard lock(FLock);
    FProcesses = std::move(Rows);
  }
  void SetConnections(int Pid, std::vector<TRow> Rows) {
    std::lock_guard lock(FLock);
    FConnections[Pid] = std::move(Rows);
  }
  size_t Count(TXMLCommand Command) const {
    size_t count = 0;
    for (const auto& request : Peer.Requests())
      count += request.Command == Command;
    return count;
  }

  TFakeServicePeer Peer;
  TGate Tables;
  TGate Connections;
  std::string Version = GetVersionString();
  std::string NodeName = "box";
  // The two-hour histories every XmlGetLargeFlow is answered with (empty: none).
  std::string LargeRecvFlow;
  std::string LargeSendFlow;
  std::atomic<bool> FailTables = false;
  // How long each icon request takes to answer (with no icon).
  std::atomic<int> IconDelayMs = 0;
  // A command the service refuses (status 0, "Denied").
  std::atomic<TXMLCommand> FailCommand = XmlInvalidCommand;
  // Answers a request before the service looks at it (a refused login, say) when it gives
  // true; set before the first request.
  std::function<bool(const httplib::Request&, httplib::Response&)> Screen;

private:
  void Answer(const httplib::Request& Request, httplib::Response& Response) {
    if (Screen && Screen(Request, Response)) return;
    TCommandReader request(Request.body);
    request.Load();
    std::string reply;
    TCommandWriter writer(reply);
    writer.SetCommand(request.Command());
    writer.SetStatus(true);
    std::unique_lock lock(FLock);
    if (request.Command() == FailCommand) {
      writer.SetStatus(false);
      writer.SetMessage("Denied");
    }
    switch (request.Command()) {
    case XmlSessionSetup: {
      writer.WriteString(NodeVersion, Version);
      writer.WriteString(NodeNodename, NodeName);
      {
        const TXMLBaseIO::TPushedNode settings(writer);
        writer.OpenNode(NodeSettings);
        writer.WriteBool(NodeFiltered, true);
        writer.WriteInteger(NodeMStarts, 5);
      }
      const TXMLBaseIO::TPushedNode limits(writer);
      writer.OpenNode(NodeLimits);
      writer.WriteInteger(NodeRecvLimit, 1000);
      break;
    }
    case XmlGetProcessTable:
      lock.unlock();
      Tables.Pass();
      lock.lock();
      if (FailTables) {
        writer.SetStatus(false);
        writer.SetMessage("Table gone");
      }
      WriteList(writer, NodeProcess, FProcesses);
      break;
    case XmlGetProcessIcon:
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(IconDelayMs.load()));
      lock.lock();
      break;
    case XmlGetLargeFlow:
      if (!LargeRecvFlow.empty()) writer.WriteString(NodeRecvFlow, LargeRecvFlow);
      if (!LargeSendFlow.empty()) writer.WriteString(NodeSendFlow, LargeSendFlow);
      break;
    case XmlGetAutoBlock: {
      const TXMLBaseIO::TPushedNode list(writer);
      writer.OpenNode(NodeAutoBlock);
      break;
    }
    case XmlGetConnections: {
      const int pid = static_cast<int>(request.ReadInt64(NodePid));
      lock.unlock();
      Connections.Pass();
      lock.lock();
      WriteList(writer, NodeConnection, FConnections[pid]);
      break;
    }
    default:
      break;
    }
    writer.Save();
    Response.set_content(reply, "text/html; charset=utf-8");
  }

  static void WriteList(TCommandWriter& Writer, const char* List, const std::vector<TRow>& Rows) {
    const TXMLBaseIO::TPushedNode list(Writer);
    Writer.OpenNode(List);
    for (const TRow& row : Rows) {
      const TXMLBaseIO::TPushedNode item(Writer);
      Writer.OpenNode(NodeItem);
      for (const auto& [name, value] : row)
        Writer.WriteString(name, value);
    }
  }

  mutable std::mutex FLock;
  std::vector<TRow> FProcesses;
  std::map<int, std::vector<TRow>> FConnections;
};

// Runs Answer on the next modal dialog once it shows (its own message loop runs).
inline void WhenModal(std::function<void(QWidget&)> Answer) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, Answer = std::move(Answer)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    timer->stop();
    timer->deleteLater();
    Answer(*modal);
  });
  timer->start();
}

// The received history a chart draws: loaded, then stepped once a second.
struct TRecvCurve {
  void Load(const TFlowInfo& Recv) { History.SetData(Recv.GetData()); }
  void Step(uint64_t Recv) { History.MoveThenSet(Recv); }
  TFlowInfo History = TFlowInfo::CreateLarge();
};

class TRecordingChart final : public IBottomChart {
public:
  void Clear() override { Curve.History.Clear(); }
  void SetTitle(const QString& Value) override { Title = Value; }
  void Step(uint64_t Recv, uint64_t Send) override {
    Steps.emplace_back(Recv, Send);
    Curve.Step(Recv);
  }
  void Load(const TFlowInfo& Recv, const TFlowInfo&) override {
    ++Loads;
    Curve.Load(Recv);
  }
  std::vector<std::pair<uint64_t, uint64_t>> Steps;
  int Loads = 0;
  QString Title;
  TRecvCurve Curve;
};

class TRecordingGraph final : public IFloatingGraph {
public:
  void Step(uint64_t Recv, uint64_t Send) override {
    Steps.emplace_back(Recv, Send);
    Curve.Step(Recv);
  }
  void Load(const TFlowInfo& Recv, const TFlowInfo&) override {
    ++Loads;
    LoadedSize = Recv.GetSize();
    Curve.Load(Recv);
  }
  int Loads = 0;
  TRecvCurve Curve;
  void UpdateProcessView(const std::vector<TProcessViewItem>& Items) override {
    Names = Items;
    ++ProcessViews;
  }
  int ProcessViews = 0;
  void ShowGraph() override { ++Shown; }
  void GetGraphSettings() override { ++SettingsCopies; }
  int Shown = 0;
  int SettingsCopies = 0; // how often the graph took the main chart's settings over
  std::vector<std::pair<uint64_t, uint64_t>> Steps;
  int LoadedSize = 0;
  std::vector<TProcessViewItem> Names;
};

// Counts what reaches a taskbar display, and whether it still exists.
class TRecordingTaskbar final : public ITaskbarDisplay {
public:
  explicit TRecordingTaskbar(int& Alive) : FAlive(Alive) { ++FAlive; }
  ~TRecordingTaskbar() override { --FAlive; }
  void Step(uint64_t Recv, uint64_t) override { Steps.push_back(Recv); }
  void Load(const TFlowInfo& Recv, const TFlowInfo&) override { LoadedSize = Recv.GetSize(); }
  bool DisplayExists() const override { return true; }
  TTaskbarFont GetFont() const override { return Font; }
  void SetFont(const TTaskbarFont& Value) override { Font = Value; }
  std::vector<uint64_t> Steps;
  int LoadedSize = 0;
  TTaskbarFont Font{QStringLiteral("DejaVu Sans"), 9, uint8_t(TTaskbarFont::Underline | TTaskbarFont::StrikeOut)};

private:
  int& FAlive;
};

class TRecordingBalloon final : public ITrayBalloon {
public:
  void ShowBalloon(const QString&, const QString& Text) override { Texts.append(Text); }
  QStringList Texts;
};

class TMainWindowFixture : public testing::Test {
protected:
  // The store remembers the services Hosts (passwords "pw" + index).
  void Remember(const std::vector<QString>& Hosts) {
    TConsoleSettings settings;
    for (size_t i = 0; i < Hosts.size(); ++i)
      settings.Devices.push_back({Hosts[i], QString(), QStringLiteral("pw%1").arg(i)});
    SaveConsoleSettingsFile(settings, SettingsPath);
  }
  // OwnChart: the window makes its own rate histogram instead of the recording chart.
  std::unique_ptr<TfmQuorvane> MakeWindow(TTaskbarDisplayFactory CreateTaskbarDisplay = {}, bool OwnChart = false) {
    TMainWindowParts parts;
    parts.CreateTaskbarDisplay = std::move(CreateTaskbarDisplay);
    if (!OwnChart) parts.BottomChart = &Chart;
    parts.FloatingGraph = &Graph;
    parts.Balloon = &Balloon;
    parts.TrayAvailable = [this] { return TrayShown; };
    parts.SettingsPath = SettingsPath;
    auto window = std::make_unique<TfmQuorvane>(DataModule, std::move(parts));
    // The tests tick by hand.
    window->MainTimer().stop();
    return window;
  }
  // A window with one remembered service, ready.
  std::unique_ptr<TfmQuorvane> ReadyWindow(TFakeService& Service) {
    Remember({Service.Host()});
    auto window = MakeWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->AnyReadyDevice(); }, WaitMs));
    Settle(*window);
    return window;
  }
  // Waits until every completion queued on the devices so far has run: a marker command
  // queued behind them completes last (each device completes in queue order).
  static void Settle(TfmQuorvane& Window, int TimeoutMs = WaitMs) {
    for (const TNodeId node : Window.Model().Devices()) {
      TNodeDevice& device = Window.Model().DeviceOf(node);
      if (device.State() != dsReady) continue;
      bool done = false;
      device.AddCommand(
          XmlGetAutoBlock, {}, {}, [&done](auto&&...) { done = true; }, NoContext());
      // A process table comes in over turns of the event loop, the floating graph's list
      // in one more.
      ASSERT_TRUE(QTest::qWaitFor([&] { return done && Window.TableMerged(node); }, TimeoutMs));
      QCoreApplication::processEvents();
    }
  }
  static void Poll(TfmQuorvane& Window, int TimeoutMs = WaitMs) {
    Window.PollProcessTables();
    Settle(Window, TimeoutMs);
  }
  // The process names under a device node, in tree order.
  static std::vector<std::string> Names(TfmQuorvane& Window, TNodeId Device) {
    std::vector<std::string> names;
    for (const TNodeId node : Window.Model().ChildrenOf(Device))
      names.push_back(Window.Model().ProcessOf(node).GetExeName().toStdString());
    return names;
  }
  static TNodeId ProcessNode(TfmQuorvane& Window, TNodeId Device, const QString& Exe) {
    for (const TNodeId node : Window.Model().ChildrenOf(Device))
      if (Window.Model().ProcessOf(node).GetExeName() == Exe) return node;
    return 0;
  }
  static QModelIndex ViewIndex(TfmQuorvane& Window, TNodeId Node) {
    return Window.View().Proxy().mapFromSource(Window.Model().IndexOf(Node));
  }

  qvtest::TempFolder Folder;
  QString SettingsPath = QString::fromStdString((Folder.Path() / "Orvindel" / "Quorvane.ini").string());
  TdmMain DataModule;
  TRecordingChart Chart;
  TRecordingGraph Graph;
  TRecordingBalloon Balloon;
  // The notification area the windows see (the recording balloon stands for its icon).
  bool TrayShown = true;
};
