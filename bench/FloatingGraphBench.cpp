// The floating graph's work on the main thread, on the offscreen platform: a second's
// step of the summed rates with a repaint of a 500 x 200 window in graph view, and a
// process-table refresh (the list of 1,000 programs replaced and repainted) in
// applications view. Each checks that it drew what it claims.
#include <benchmark/benchmark.h>

#include "GUI.Desktop.h"
#include "GUI.FloatingGraph.h"
#include "OffscreenBenchmarks.h"
#include "Support/TempFolder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <cstdio>
#include <memory>

namespace {

constexpr TColor RecvColor = 0x0000FF;
bool GFailed = false;

void Fail(benchmark::State& State, const char* What) {
  GFailed = true;
  State.SkipWithError(What);
  std::fprintf(stderr, "FAILED: %s\n", What);
}

std::unique_ptr<TfmFloatingGraph> MakeWindow(const qvtest::TempFolder& Folder, bool ProcessMode) {
  TFloatingGraphParts parts;
  parts.SettingsPath = QString::fromStdString((Folder.Path() / "Quorvane.ini").string());
  parts.Hotkey = std::make_unique<TNoGlobalHotkey>();
  auto window = std::make_unique<TfmFloatingGraph>(std::move(parts));
  window->resize(500, 200);
  if (ProcessMode) window->acProcessMode().trigger(); // applies the view (and saves it)
  window->show();
  // Painting waits until the platform has exposed the window.
  QElapsedTimer waited;
  waited.start();
  while (!window->windowHandle()->isExposed() && waited.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return window;
}

bool ImageHolds(const QImage& Image, QRgb Colour) {
  for (int y = 0; y < Image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(Image.constScanLine(y));
    for (int x = 0; x < Image.width(); ++x)
      if (line[x] == Colour) return true;
  }
  return false;
}

void BM_StepWithRepaint(benchmark::State& State) {
  const qvtest::TempFolder folder;
  const auto window = MakeWindow(folder, false);
  window->Histogram().SetRecvColor(RecvColor);
  window->Histogram().SetSendColor(0x00FF00);
  uint64_t second = 0;
  for (auto _ : State) {
    ++second;
    window->Step(200'000 + second % 90'000, 100'000 + second % 70'000);
    window->repaint();
  }
  if (window->Histogram().StepCount() != int(State.iterations()) ||
      !ImageHolds(window->Histogram().Buffer(), ColorToQColor(RecvColor).rgb()))
    return Fail(State, "the graph did not step or paint the received series");
  if (window->RateView().RecvText().isEmpty()) Fail(State, "the rate bar shows no rate");
}

void BM_UpdateProcessView(benchmark::State& State) {
  const qvtest::TempFolder folder;
  const auto window = MakeWindow(folder, true);
  std::vector<TProcessViewItem> items;
  for (int i = 0; i < 1000; ++i)
    items.push_back({QStringLiteral("program-%1").arg(i), {}, uint64_t(1000 - i) * 3000, uint64_t(1000 - i) * 5000});
  for (auto _ : State) {
    window->UpdateProcessView(items);
    window->ProcessView().repaint();
  }
  if (window->ProcessViewList().Items.size() != items.size() || window->ProcessView().RowsDrawn() < 5)
    return Fail(State, "the list was not replaced or drew too few rows");
  State.SetLabel(std::to_string(window->ProcessView().RowsDrawn()) + " rows drawn");
}

} // namespace

BENCHMARK(BM_StepWithRepaint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateProcessView)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return qvbench::RunOffscreenBenchmarks(argc, argv, [] { return GFailed ? 1 : 0; });
}
