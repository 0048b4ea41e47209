// The rate histogram paints its whole picture on every step, once a second per chart.
// This measures, on the offscreen platform with two 7200-sample histories of varied data,
// one paint of the buffer at 1280 x 200 and at 7400 x 300 (every sample visible) for each
// line type on a linear and a logarithmic scale, and one second's work of three charts
// (a step and a paint each). Every paint is checked for pixels of both series' colours.
#include <benchmark/benchmark.h>

#include "GUI.Component.Histogram.h"
#include "GUI.Desktop.h"
#include "OffscreenBenchmarks.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr TColor RecvColor = 0x0000FF;
constexpr TColor SendColor = 0x00FF00;
bool GFailed = false;

// Bursts, quiet stretches and a slow wave: values over five decades.
TFlowInfo VariedFlow(uint64_t Seed) {
  TFlowInfo flow = TFlowInfo::CreateLarge();
  for (int i = 0; i < flow.GetSize(); ++i) {
    const uint64_t wave = uint64_t(200'000 * (1.2 + std::sin(i / (90.0 + double(Seed) * 7))));
    const uint64_t noise = (uint64_t(i) * 2654435761u + Seed * 40503u) % 150'000;
    const bool quiet = (i / 300 + Seed) % 7 == 0;
    const bool burst = (uint64_t(i) + Seed * 13) % 997 < 3;
    flow.SetItem(i, quiet ? noise % 50 : burst ? 20'000'000 + noise : wave + noise);
  }
  return flow;
}

void SetUpChart(THistogram& Chart, uint8_t LineType, bool Logarithmic) {
  Chart.SetRecvColor(RecvColor);
  Chart.SetSendColor(SendColor);
  Chart.SetOverlapColor(0xFF0000);
  Chart.SetShowScrollTime(false);
  Chart.ShowTimeAxis = true;
  Chart.SetTitle(QStringLiteral("firefox-esr"));
  Chart.SetLineType(LineType);
  Chart.SetLogarithmic(Logarithmic);
  Chart.Load(VariedFlow(1), VariedFlow(2));
}

// The buffer shows both series; a failure skips the benchmark and fails the program.
bool CheckBothSeries(benchmark::State& State, const QImage& Image) {
  const QRgb recv = ColorToQColor(RecvColor).rgb();
  const QRgb send = ColorToQColor(SendColor).rgb();
  bool seenRecv = false;
  bool seenSend = false;
  for (int y = 0; y < Image.height() && !(seenRecv && seenSend); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(Image.constScanLine(y));
    for (int x = 0; x < Image.width(); ++x) {
      seenRecv = seenRecv || line[x] == recv;
      seenSend = seenSend || line[x] == send;
    }
  }
  if (seenRecv && seenSend) return true;
  GFailed = true;
  State.SkipWithError("the buffer lacks a series' colour");
  std::fprintf(stderr, "FAILED: a buffer lacks a series' colour\n");
  return false;
}

// Arguments: width, height, line type, logarithmic.
void BM_PaintBuffer(benchmark::State& State) {
  THistogram chart;
  SetUpChart(chart, uint8_t(State.range(2)), State.range(3) != 0);
  const QSize size(int(State.range(0)), int(State.range(1)));
  for (auto _ : State)
    chart.PaintBuffer(size);
  if (!CheckBothSeries(State, chart.Buffer())) return;
  State.SetLabel(std::string(State.range(3) ? "log" : "linear") + " type " + std::to_string(State.range(2)));
}

// Three charts (the main window's, the floating graph's and the preferences' sample):
// each steps and paints once.
void BM_OneSecondOfThreeCharts(benchmark::State& State) {
  THistogram charts[3];
  for (int i = 0; i < 3; ++i)
    SetUpChart(charts[i], uint8_t(i == 2 ? 1 : State.range(0)), i == 1);
  uint64_t second = 0;
  for (auto _ : State) {
    ++second;
    for (THistogram& chart : charts) {
      chart.Step(100'000 + second % 50'000, 50'000 + second % 70'000);
      chart.PaintBuffer(QSize(1280, 200));
    }
  }
  for (THistogram& chart : charts)
    if (!CheckBothSeries(State, chart.Buffer())) return;
}

void PaintArguments(benchmark::internal::Benchmark* Bench) {
  for (const auto& [width, height] : {std::pair{1280, 200}, std::pair{7400, 300}})
    for (int logarithmic = 0; logarithmic <= 1; ++logarithmic)
      for (int lineType = 0; lineType <= 2; ++lineType)
        Bench->Args({width, height, lineType, logarithmic});
}

} // namespace

BENCHMARK(BM_PaintBuffer)->Apply(PaintArguments)->ArgNames({"w", "h", "type", "log"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneSecondOfThreeCharts)->Arg(0)->Arg(2)->ArgName("type")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return qvbench::RunOffscreenBenchmarks(argc, argv, [] { return GFailed ? 1 : 0; });
}
