// The main tree repaints once a second and sorts again whenever a merge changes its
// rows. This measures, on the offscreen platform with one device of 1,000 processes and
// 10,000 connections (every process expanded, histories on every row): one repaint of a
// 1280 x 800 view sorted by Download, Chart cells included; a re-sort by Name (natural
// order) and by Download; and the find filter over all processes. Then how long the
// main window's event loop is held at most while a process table of 3,000 or 200,000
// processes comes in (the window shown at 1280 x 800, the device open; the first table,
// then tables whose every row changes): the window's answer time.
#include <benchmark/benchmark.h>

#include "Common.Catalogue.h"
#include "Common.UITypes.h"
#include "GUI.Main.h"
#include "GUI.MainView.h"
#include "OffscreenBenchmarks.h"

#include "Support/TempFolder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTimer>

#include <algorithm>
#include <thread>

#include <memory>

namespace {

constexpr int ProcessCount = 1000;
constexpr int ConnectionsPerProcess = 10;

TFlowInfo Flow(uint64_t Seed) {
  TFlowInfo flow = TFlowInfo::CreateSmall();
  for (int i = 0; i < flow.GetSize(); ++i)
    flow.SetItem(i, (Seed * 7919 + uint64_t(i) * 104729) % 5'000'000);
  return flow;
}

struct TWorld {
  TWorld() {
    UISettings.RecvColor = 0xFF0000;
    UISettings.SendColor = 0x008000;
    UISettings.TickWidth = 2;
    Device = TNodeDevice::Create(QStringLiteral("127.0.0.1:1"), QString());
    Device->SetState(dsReady);
    Device->SetNodeName(QStringLiteral("bench"));
    Device->RecvFlow() = Flow(1);
    Device->SendFlow() = Flow(2);
    DeviceId = Model.AddDevice(Device);
    std::vector<std::unique_ptr<TNodeProcess>> processes;
    for (int i = 0; i < ProcessCount; ++i) {
      auto process = std::make_unique<TNodeProcess>(
          Device.get(), TProcessIdentity{uint64_t(i), uint32_t(1000 + i), i % 10 == 0,
                                         QStringLiteral("/usr/bin/app%1").arg(i), QStringLiteral("App %1").arg(i)});
      process->RecvFlow = Flow(uint64_t(i) * 3);
      process->SendFlow = Flow(uint64_t(i) * 3 + 1);
      process->RecvBytes = uint64_t(i) * 1'000'003;
      process->Connected = true;
      processes.push_back(std::move(process));
    }
    Model.AddProcesses(DeviceId, std::move(processes));
    for (const TNodeId process : Model.ChildrenOf(DeviceId)) {
      std::vector<std::unique_ptr<TNodeConnection>> connections;
      for (int c = 0; c < ConnectionsPerProcess; ++c) {
        auto connection = std::make_unique<TNodeConnection>(&Model.ProcessOf(process), process * 100 + uint64_t(c));
        connection->Value = QStringLiteral("host%1.example.org: https").arg(c);
        connection->Location = c % 2 ? QStringLiteral("DE") : QStringLiteral("XX");
        connection->RecvFlow = Flow(process + uint64_t(c));
        connection->SendFlow = Flow(process * 2 + uint64_t(c));
        connections.push_back(std::move(connection));
      }
      Model.AddConnections(process, std::move(connections));
    }
    View.resize(1280, 800);
    View.show();
    View.expandAll();
    QCoreApplication::processEvents();
  }

  size_t ShownRows() const {
    const QModelIndex device = View.model()->index(0, 0);
    size_t rows = 0;
    for (int row = 0; row < View.model()->rowCount(device); ++row)
      rows += 1 + size_t(View.model()->rowCount(View.model()->index(row, 0, device)));
    return rows;
  }

  TTreeModel Model;
  TProcessIcon Icons{16};
  TMainView View{Model, Icons};
  std::shared_ptr<TNodeDevice> Device;
  TNodeId DeviceId = 0;
};

// Made at the first benchmark, freed before the application object goes.
std::unique_ptr<TWorld> GWorld;
TWorld& World() {
  if (!GWorld) GWorld = std::make_unique<TWorld>();
  return *GWorld;
}

void BM_RepaintSortedByDownload(benchmark::State& State) {
  TWorld& world = World();
  world.View.sortByColumn(tcDownload, Qt::DescendingOrder);
  if (world.ShownRows() != size_t(ProcessCount) * (1 + ConnectionsPerProcess))
    return State.SkipWithError("rows missing");
  for (auto _ : State) {
    const QPixmap picture = world.View.viewport()->grab();
    if (picture.isNull()) return State.SkipWithError("nothing painted");
  }
}

void RunSort(benchmark::State& State, int Column, const QString& ExpectedFirst) {
  TWorld& world = World();
  const int other = Column == tcName ? tcDownload : tcName;
  for (auto _ : State) {
    State.PauseTiming();
    world.View.sortByColumn(other, Qt::AscendingOrder);
    State.ResumeTiming();
    world.View.sortByColumn(Column, Qt::AscendingOrder);
  }
  const QString first = world.View.model()->index(0, tcName, world.View.model()->index(0, 0)).data().toString();
  if (first != ExpectedFirst)
    State.SkipWithError(("first row " + first + " instead of " + ExpectedFirst).toStdString().c_str());
}

void BM_SortByName(benchmark::State& State) { RunSort(State, tcName, QStringLiteral("app0")); }

void BM_SortByDownload(benchmark::State& State) {
  TWorld& world = World();
  // The process with the lowest rate comes first.
  TNodeId slowest = 0;
  uint64_t lowest = UINT64_MAX;
  for (const TNodeId id : world.Model.ChildrenOf(world.DeviceId))
    if (const uint64_t rate = world.Model.ProcessOf(id).RecvFlow.GetRate(); rate < lowest) {
      lowest = rate;
      slowest = id;
    }
  const QString name = world.Model.CellText(slowest, tcName);
  // Ties make any of the slowest first; compare rates, not names.
  RunSort(State, tcDownload, name);
}

void BM_FindFilter(benchmark::State& State) {
  TWorld& world = World();
  int shown = 0;
  for (auto _ : State) {
    world.View.ApplyFilter(QStringLiteral("APP99"));
    State.PauseTiming();
    shown = world.View.model()->rowCount(world.View.model()->index(0, 0));
    world.View.ApplyFilter(QString());
    State.ResumeTiming();
  }
  // app99 and app990 to app999.
  if (shown != 11) State.SkipWithError(("filter kept " + std::to_string(shown) + " processes").c_str());
}

// A loaded process-table reply of Count processes; Round changes every row's numbers,
// and one row in ten has histories (the service leaves out histories that are all zero).
std::unique_ptr<TCommandReader> TableReply(int Count, int Round) {
  std::string stream;
  TCommandWriter writer(stream);
  {
    const TXMLBaseIO::TPushedNode list(writer);
    writer.OpenNode(NodeProcess);
    for (int i = 0; i < Count; ++i) {
      const TXMLBaseIO::TPushedNode item(writer);
      writer.OpenNode(NodeItem);
      writer.WriteUInt64(NodeRow, uint64_t(i));
      writer.WriteInteger(NodePid, 1000 + i);
      writer.WriteString(NodeName, "/usr/bin/app" + std::to_string(i));
      writer.WriteUInt64(NodeRecvBytes, uint64_t(i) * 1'000'003 + uint64_t(Round));
      if (i % 10 == 0) {
        writer.WriteString(NodeRecvFlow, Flow(uint64_t(i * 3 + Round)).GetAsString());
        writer.WriteString(NodeSendFlow, Flow(uint64_t(i * 3 + 1 + Round)).GetAsString());
      }
    }
  }
  writer.SetStatus(true);
  writer.Save();
  auto reader = std::make_unique<TCommandReader>(stream);
  reader->Load();
  return reader;
}

// The longest time the event loop was held: the probe ticks at every turn.
class TTurnProbe {
public:
  TTurnProbe() {
    FProbe.setInterval(0);
    QObject::connect(&FProbe, &QTimer::timeout, [this] { Tick(); });
    FProbe.start();
    FSince.start();
  }
  void Tick() {
    FLongest = std::max(FLongest, FSince.nsecsElapsed());
    FSince.restart();
  }
  double LongestMs() const { return double(FLongest) / 1e6; }

private:
  QTimer FProbe;
  QElapsedTimer FSince;
  qint64 FLongest = 0;
};

// Round 0 is the first table; the others change every row of the table there is.
void BM_WindowAnswersWhileATableComesIn(benchmark::State& State) {
  const int count = static_cast<int>(State.range(0));
  qvtest::TempFolder folder;
  TdmMain dataModule;
  TMainWindowParts parts;
  parts.SettingsPath = QString::fromStdString((folder.Path() / "Quorvane.ini").string());
  TfmQuorvane window(dataModule, std::move(parts));
  window.MainTimer().stop();
  window.resize(1280, 800);
  window.ShowApp();
  // A device that is never asked anything: the replies are handed over here.
  const TNodeId device = window.AddDevice(QStringLiteral("127.0.0.1:1"), QString(), QString());
  window.Model().DeviceOf(device).SetState(dsReady);
  const std::unique_ptr<TCommandReader> replies[2] = {TableReply(count, 0), TableReply(count, 1)};
  double firstLongest = 0;
  double nextLongest = 0;
  double wholeMs = 0;
  int round = 0;
  for (auto _ : State) {
    // The device's worker reads the rows before the completion runs.
    State.PauseTiming();
    TNodeDevice& sender = window.Model().DeviceOf(device);
    TCommandContext context = TCommandContext::Node(device);
    std::thread worker([&] {
      size_t sent = 0;
      std::vector<std::unique_ptr<TNodeProcess>> rows = ReadProcessRows(*replies[round % 2], &sender, &sent);
      context.SetPrepared(std::make_unique<TProcessRows>(std::move(rows), sent));
    });
    worker.join();
    State.ResumeTiming();
    TTurnProbe probe;
    QElapsedTimer whole;
    whole.start();
    window.ProcessTableReply(sender, *replies[round % 2], context);
    probe.Tick(); // the completion's own turn
    while (!window.TableMerged(device))
      QCoreApplication::processEvents();
    QCoreApplication::processEvents(); // the floating graph's turn
    probe.Tick();
    wholeMs += double(whole.nsecsElapsed()) / 1e6;
    (round == 0 ? firstLongest : nextLongest) = std::max(round == 0 ? firstLongest : nextLongest, probe.LongestMs());
    ++round;
  }
  if (window.Model().ChildrenOf(device).size() != size_t(count)) return State.SkipWithError("rows missing");
  State.counters["first_table_longest_turn_ms"] = firstLongest;
  State.counters["next_tables_longest_turn_ms"] = nextLongest;
  State.counters["whole_table_ms"] = wholeMs / double(round);
}

} // namespace

BENCHMARK(BM_WindowAnswersWhileATableComesIn)
    ->Arg(3000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);
BENCHMARK(BM_RepaintSortedByDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortByDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindFilter)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return qvbench::RunOffscreenBenchmarks(argc, argv, [] {
    GWorld.reset(); // its widgets go before the application
    return 0;
  });
}
