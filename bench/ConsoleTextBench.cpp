// The console translates every text it paints (every visible cell of the tree, once a
// second) and formats every rate and size it shows. This measures one call of each:
// Translate for a text in the table, one that is not, a text ending in "...", and a
// text of two lines, and FormatRate and FormatSize, in German.
#include <benchmark/benchmark.h>

#include "Common.Lang.h"
#include "Common.UITypes.h"

#include <QString>

namespace {

TLanguage& German() {
  static TLanguage language(QLocale(QLocale::German, QLocale::Germany));
  return language;
}

// Fails the benchmark loudly when a call does not give what it is meant to measure.
bool Check(benchmark::State& State, const QString& Actual, const QString& Expected) {
  if (Actual == Expected) return true;
  State.SkipWithError(("unexpected result: " + Actual + " instead of " + Expected).toUtf8().constData());
  return false;
}

void RunTranslate(benchmark::State& State, const QString& Text, const QString& Expected) {
  if (!Check(State, German().Translate(Text), Expected)) return;
  for (auto _ : State)
    benchmark::DoNotOptimize(German().Translate(Text));
}

void BM_TranslateHit(benchmark::State& State) { RunTranslate(State, "Not connected", "Nicht verbunden"); }
void BM_TranslateMiss(benchmark::State& State) {
  RunTranslate(State, "A text that is in no table", "A text that is in no table");
}
void BM_TranslateEllipsis(benchmark::State& State) { RunTranslate(State, "Add File...", "Datei hinzufügen..."); }
void BM_TranslateTwoLines(benchmark::State& State) {
  RunTranslate(State, "Version mismatch\r\nPlease update your installation to the newest version.",
               "Versionskonflikt\r\nBitte aktualisieren Sie Ihre Installation auf die neueste Version.");
}

TSettings GermanSettings() {
  TSettings settings;
  settings.SetNumberLocale(QLocale(QLocale::German, QLocale::Germany));
  return settings;
}

void BM_FormatRate(benchmark::State& State) {
  Language().SetLanguage("English");
  const TSettings settings = GermanSettings();
  if (!Check(State, settings.FormatRate(1'536, 1024), "1,5 KB/s")) return;
  uint64_t rate = 1'536;
  for (auto _ : State) {
    benchmark::DoNotOptimize(settings.FormatRate(rate, 1024));
    rate = rate < 1'000'000'000 ? rate * 3 : 1'536;
  }
}

void BM_FormatSize(benchmark::State& State) {
  Language().SetLanguage("English");
  const TSettings settings = GermanSettings();
  if (!Check(State, settings.FormatSize(1'000'000'000'000, 0), "0,9 TB")) return;
  uint64_t size = 999;
  for (auto _ : State) {
    benchmark::DoNotOptimize(settings.FormatSize(size, 0));
    size = size < 1'000'000'000'000'000 ? size * 7 : 999;
  }
}

} // namespace

BENCHMARK(BM_TranslateHit);
BENCHMARK(BM_TranslateMiss);
BENCHMARK(BM_TranslateEllipsis);
BENCHMARK(BM_TranslateTwoLines);
BENCHMARK(BM_FormatRate);
BENCHMARK(BM_FormatSize);

BENCHMARK_MAIN();
