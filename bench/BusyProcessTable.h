#pragma once

// The process table of a busy computer, as the benchmarks of the command server's
// live-state replies poll it: 1,000 processes with ten connections each, the first
// half of them (and so half of the connections) with a minute of traffic in their
// histories, behind the real command server of a test harness.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "Common.Catalogue.h"
#include "Common.Streaming.h"
#include "Core.MemoryReuse.h"
#include "Core/CommandServerHarness.h"
#include "Core/LiveTableSupport.h"

namespace qvbench {

constexpr uint32_t ProcessCount = 1000;
constexpr uint32_t ConnectionsPerProcess = 10;
constexpr uint32_t FirstProcessId = 1000;

// The flow key of connection Index of process ProcessId.
constexpr uint64_t FlowKeyOf(uint32_t ProcessId, uint32_t Index) { return uint64_t{ProcessId} << 20 | Index; }

// Fills the harness's table: processes FirstProcessId.. with their connections, then a
// minute in which every connection of the busy half receives 1500 and sends 120 bytes a
// second.
inline void FillTable(qvtest::TCommandServerHarness& Harness) {
  TProcessDictionary& table = Harness.Table();
  for (uint32_t i = 0; i < ProcessCount; ++i) {
    const uint32_t processId = FirstProcessId + i;
    Harness.StartProcess(processId, "/opt/bench/program-" + std::to_string(i));
    for (uint32_t c = 0; c < ConnectionsPerProcess; ++c)
      qvtest::AddConnection(table, processId, FlowKeyOf(processId, c),
                            "127.0." + std::to_string(c) + "." + std::to_string(i % 250 + 1), 443);
  }
  qvtest::PassSeconds(table, 1); // every counter's baseline
  for (int second = 0; second < 60; ++second) {
    for (uint32_t i = 0; i < ProcessCount / 2; ++i)
      for (uint32_t c = 0; c < ConnectionsPerProcess; ++c)
        qvtest::CountTraffic(table, FirstProcessId + i, FlowKeyOf(FirstProcessId + i, c), 1500, 120);
    qvtest::PassSeconds(table, 1);
  }
}

// How often Part occurs in Text.
inline size_t Occurrences(const std::string& Text, const std::string& Part) {
  size_t count = 0;
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size()))
    ++count;
  return count;
}

// The request body of a console's process-table poll.
inline std::string ProcessTableRequest(bool Online) {
  std::string body;
  TCommandWriter writer(body);
  writer.SetCommand(XmlGetProcessTable);
  writer.WriteBool(NodeOnline, Online);
  writer.Save();
  return body;
}

// Runs the benchmarks that the command line names with the allocator set up as the
// service sets it; false when the command line holds arguments nobody knows.
inline bool RunAsTheServiceAllocates(int argc, char** argv) {
  KeepFreedMemoryForReuse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

} // namespace qvbench
