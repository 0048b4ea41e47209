// The main thread's work for one poll second of the console, on the offscreen platform:
// one device of 1,000 processes, 100 of them expanded with 100 connections each; the
// process-table reply and the 100 connections replies merged into the tree (the rows
// read from the loaded replies, matched and applied), then one repaint of the main window
// at 1280 x 800. Histories on every row, and on one row in ten (the others all zero, as
// the service leaves them out). Replies alternate between two sets of values, so every
// second changes every row's numbers.
#include <benchmark/benchmark.h>

#include "Common.Catalogue.h"
#include "GUI.Main.h"
#include "OffscreenBenchmarks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPixmap>

#include "Support/TempFolder.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int ProcessCount = 1000;
constexpr int ExpandedCount = 100;
constexpr int ConnectionsPerProcess = 100;
constexpr QSize WindowSize(1280, 800);

std::string FlowText(uint64_t Seed) {
  TFlowInfo flow = TFlowInfo::CreateSmall();
  for (int i = 0; i < flow.GetSize(); ++i)
    flow.SetItem(i, (Seed * 7919 + uint64_t(i) * 104729) % 5'000'000 + 1);
  return flow.GetAsString();
}

// One loaded reply holding one list; Row writes item i's values.
template <typename TWriteRow> std::unique_ptr<TCommandReader> Reply(const char* List, int Count, TWriteRow WriteRow) {
  std::string stream;
  TCommandWriter writer(stream);
  {
    const TXMLBaseIO::TPushedNode list(writer);
    writer.OpenNode(List);
    for (int i = 0; i < Count; ++i) {
      const TXMLBaseIO::TPushedNode item(writer);
      writer.OpenNode(NodeItem);
      WriteRow(writer, i);
    }
  }
  writer.SetStatus(true);
  writer.Save();
  auto reader = std::make_unique<TCommandReader>(stream);
  reader->Load();
  return reader;
}

[[noreturn]] void Fail(const char* What) {
  std::fprintf(stderr, "ConsolePollBench: %s\n", What);
  std::abort();
}

struct TConsole {
  // HistoryEvery: every how many rows carry histories.
  explicit TConsole(int HistoryEvery) {
    TMainWindowParts parts;
    parts.SettingsPath = QString::fromStdString((Folder.Path() / "Quorvane.ini").string());
    Window = std::make_unique<TfmQuorvane>(DataModule, std::move(parts));
    Window->MainTimer().stop();
    Window->resize(WindowSize);
    // A device that is never asked anything here: no event is processed while measuring.
    Device = Window->AddDevice(QStringLiteral("127.0.0.1:1"), QString(), QString());
    Window->Model().DeviceOf(Device).SetState(dsReady);
    for (int round = 0; round < 2; ++round) {
      Tables[round] = Reply(NodeProcess, ProcessCount, [&](TCommandWriter& Writer, int I) {
        Writer.WriteUInt64(NodeRow, uint64_t(I));
        Writer.WriteInteger(NodePid, 1000 + I);
        Writer.WriteString(NodeName, "/usr/bin/app" + std::to_string(I));
        Writer.WriteString(NodeDesc, "App " + std::to_string(I));
        Writer.WriteBool(NodeConnected, I < ExpandedCount);
        Writer.WriteUInt64(NodeRecvBytes, uint64_t(I) * 1'000'003 + uint64_t(round));
        if (I % HistoryEvery == 0) {
          Writer.WriteString(NodeRecvFlow, FlowText(uint64_t(I * 3 + round)));
          Writer.WriteString(NodeSendFlow, FlowText(uint64_t(I * 3 + 1 + round)));
        }
      });
      Connections[round] = Reply(NodeConnection, ConnectionsPerProcess, [&](TCommandWriter& Writer, int C) {
        Writer.WriteUInt64(NodeHash, uint64_t(C) + 1);
        Writer.WriteString(NodeRemote, "host" + std::to_string(C) + ".example.org: https");
        Writer.WriteString(NodeLocation, C % 2 ? "DE" : "XX");
        Writer.WriteUInt64(NodeRecvBytes, uint64_t(C) * 1000 + uint64_t(round));
        if (C % HistoryEvery == 0) {
          Writer.WriteString(NodeRecvFlow, FlowText(uint64_t(C + round)));
          Writer.WriteString(NodeSendFlow, FlowText(uint64_t(C * 2 + round)));
        }
      });
    }
    PollSecond(0);
    for (int i = 0; i < ExpandedCount; ++i)
      Window->View().expand(Window->View().Proxy().mapFromSource(Window->Model().IndexOf(Processes()[size_t(i)])));
    PollSecond(1);
    Check();
  }

  std::vector<TNodeId> Processes() const { return Window->Model().ChildrenOf(Device); }

  // The main thread's work of one poll second; the repaint's size. Adds the time of the
  // merges and of the repaint to MergeNs and PaintNs.
  QSize PollSecond(int Round) {
    QElapsedTimer clock;
    clock.start();
    TNodeDevice& device = Window->Model().DeviceOf(Device);
    Window->ProcessTableReply(device, *Tables[Round % 2], TCommandContext::Node(Device));
    // A table comes in over turns of the event loop.
    while (!Window->TableMerged(Device))
      QCoreApplication::processEvents();
    const std::vector<TNodeId> processes = Processes();
    for (int i = 0; i < ExpandedCount; ++i)
      Window->ConnectionsReply(device, *Connections[Round % 2], TCommandContext::Node(processes[size_t(i)]));
    MergeNs += clock.nsecsElapsed();
    clock.restart();
    const QSize painted = Window->grab().size();
    PaintNs += clock.nsecsElapsed();
    return painted;
  }

  int64_t MergeNs = 0;
  int64_t PaintNs = 0;

  // The tree holds what the replies say, and the repaint covered the whole window.
  void Check() {
    const std::vector<TNodeId> processes = Processes();
    if (processes.size() != size_t(ProcessCount)) Fail("the tree does not hold every process");
    size_t connections = 0;
    for (const TNodeId process : processes)
      connections += Window->Model().ChildrenOf(process).size();
    if (connections != size_t(ExpandedCount * ConnectionsPerProcess)) Fail("the tree does not hold every connection");
    if (Window->grab().size() != WindowSize) Fail("the repaint did not cover 1280 x 800");
  }

  qvtest::TempFolder Folder;
  TdmMain DataModule;
  std::unique_ptr<TfmQuorvane> Window;
  TNodeId Device = 0;
  std::unique_ptr<TCommandReader> Tables[2];
  std::unique_ptr<TCommandReader> Connections[2];
};

void BM_PollSecond(benchmark::State& State) {
  TConsole console(static_cast<int>(State.range(0)));
  console.MergeNs = console.PaintNs = 0;
  int round = 0;
  for (auto _ : State) {
    const QSize painted = console.PollSecond(round++);
    benchmark::DoNotOptimize(painted);
  }
  console.Check();
  const double rounds = double(State.iterations());
  State.counters["merge_ms"] = double(console.MergeNs) / 1e6 / rounds;
  State.counters["repaint_ms"] = double(console.PaintNs) / 1e6 / rounds;
  State.SetLabel(State.range(0) == 1 ? "histories on every row" : "histories on one row in ten");
}
BENCHMARK(BM_PollSecond)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  return qvbench::RunOffscreenBenchmarks(argc, argv, [] { return 0; });
}
