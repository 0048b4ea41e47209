#pragma once

// The main of the benchmarks of the console's widgets: the registered benchmarks inside a
// Qt application, on the offscreen platform unless the environment names another.

#include <functional>

#include <benchmark/benchmark.h>

#include <QApplication>

namespace qvbench {

// Runs the registered benchmarks; Finish runs while the application still lives and gives
// the exit status.
inline int RunOffscreenBenchmarks(int argc, char** argv, const std::function<int()>& Finish) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Finish();
}

} // namespace qvbench
