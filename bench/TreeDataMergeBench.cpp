// Once a second the console merges every service's process table into its tree: it reads
// the reply's rows into entries, matches them with the device's current entries by
// identity and lets the matched entries take the new values. This measures that data half
// of a merge for a 1,000-process reply (both histories on every row) against 1,000 current
// entries, per stage and whole, in the steady state (every row known) and with 100 rows
// replaced by new processes; beside it the straightforward rescan that matches every entry
// against the whole other list.
#include <benchmark/benchmark.h>

#include "ConsoleCore/MergeByRescan.h"
#include "GUI.TreeData.h"

#include <string>

namespace {

constexpr int ProcessCount = 1000;

// A reply of ProcessCount processes; the first Replaced of them have process ids that the
// current entries do not have.
std::string ProcessTableReply(int Replaced) {
  TFlowInfo flow = TFlowInfo::CreateSmall();
  for (int i = 0; i < flow.GetSize(); ++i)
    flow.SetItem(i, 1000 + uint64_t(i) * 37);
  const std::string history = flow.GetAsString();
  std::string stream;
  TCommandWriter writer(stream);
  writer.OpenNode("process");
  for (int i = 0; i < ProcessCount; ++i) {
    const TXMLBaseIO::TPushedNode item(writer);
    writer.OpenNode("item");
    writer.WriteCardinal("pid", uint32_t(i < Replaced ? 100'000 + i : 1000 + i));
    writer.WriteUInt64("row", uint64_t(i % 300) + 1);
    writer.WriteString("name", "/usr/lib/program-" + std::to_string(i % 300) + "/bin/program");
    writer.WriteString("desc", "Program number " + std::to_string(i % 300));
    writer.WriteBool("service", i % 7 == 0);
    writer.WriteBool("critical", false);
    writer.WriteBool("connected", i % 2 == 0);
    writer.WriteUInt64("recv-bytes", 1'000'000 + uint64_t(i));
    writer.WriteUInt64("send-bytes", 2'000'000 + uint64_t(i));
    writer.WriteString("recv-flow", history);
    writer.WriteString("send-flow", history);
    writer.WriteInteger("ctrl-type", 0);
    writer.WriteInteger("priority", 0);
    writer.WriteInteger("recv-limit", 0);
    writer.WriteInteger("send-limit", 0);
    writer.WriteInteger("recv-delay", 0);
    writer.WriteInteger("send-delay", 0);
    writer.WriteBool("pinned", false);
    writer.WriteBool("skipped", false);
  }
  writer.SetCommand(XmlGetProcessTable);
  writer.SetStatus(true);
  writer.Save();
  writer.Finish();
  return stream;
}

// The loaded reply of one case, and the device's entries as the previous poll left them.
struct TMergeCase {
  explicit TMergeCase(int Replaced) : Reader(ProcessTableReply(Replaced)) {
    Reader.Load();
    TCommandReader previous(ProcessTableReply(0));
    previous.Load();
    CurrentEntries = ReadProcessRows(previous, nullptr);
    for (const auto& entry : CurrentEntries)
      Current.push_back(entry.get());
  }

  TCommandReader Reader;
  std::vector<std::unique_ptr<TNodeProcess>> CurrentEntries;
  std::vector<const TNodeProcess*> Current;
};

TMergeCase& Case(int Replaced) {
  static TMergeCase steady(0);
  static TMergeCase replaced(100);
  return Replaced == 0 ? steady : replaced;
}

using TMatcher = TMergePlan (*)(std::span<const TNodeProcess* const>, std::span<const std::unique_ptr<TNodeProcess>>);
TMergePlan ByIndex(std::span<const TNodeProcess* const> Current, std::span<const std::unique_ptr<TNodeProcess>> Reply) {
  return MatchEntries(Current, Reply);
}
TMergePlan ByRescan(std::span<const TNodeProcess* const> Current,
                    std::span<const std::unique_ptr<TNodeProcess>> Reply) {
  return qvtest::MatchEntriesByRescan<TNodeProcess>(Current, Reply);
}

// Fails the benchmark loudly unless the plan is the one the case was built for.
bool CheckPlan(benchmark::State& State, const TMergePlan& Plan, size_t RowCount, int Replaced) {
  const size_t replaced = size_t(Replaced);
  if (RowCount == ProcessCount && Plan.Updates.size() == ProcessCount - replaced && Plan.Deletions.size() == replaced &&
      Plan.Additions.size() == replaced)
    return true;
  State.SkipWithError(("unexpected merge: " + std::to_string(RowCount) + " rows, " +
                       std::to_string(Plan.Updates.size()) + " updates, " + std::to_string(Plan.Deletions.size()) +
                       " deletions, " + std::to_string(Plan.Additions.size()) + " additions")
                          .c_str());
  return false;
}

void CopyMatchedValues(TMergeCase& C, const std::vector<std::unique_ptr<TNodeProcess>>& Rows, const TMergePlan& Plan) {
  for (const TMergePlan::TUpdate& update : Plan.Updates)
    C.CurrentEntries[update.Current]->CopyValues(*Rows[update.Reply]);
}

// Read, match and copy: the whole data half of one merge.
void RunMerge(benchmark::State& State, TMatcher Match) {
  const int replaced = int(State.range(0));
  TMergeCase& c = Case(replaced);
  for (auto _ : State) {
    const auto rows = ReadProcessRows(c.Reader, nullptr);
    const TMergePlan plan = Match(c.Current, rows);
    CopyMatchedValues(c, rows, plan);
    if (!CheckPlan(State, plan, rows.size(), replaced)) return;
  }
}

void BM_Merge(benchmark::State& State) { RunMerge(State, ByIndex); }
void BM_MergeByRescan(benchmark::State& State) { RunMerge(State, ByRescan); }

void BM_ReadRows(benchmark::State& State) {
  TMergeCase& c = Case(int(State.range(0)));
  for (auto _ : State) {
    const auto rows = ReadProcessRows(c.Reader, nullptr);
    if (rows.size() != ProcessCount) return State.SkipWithError("rows missing");
  }
}

void RunMatch(benchmark::State& State, TMatcher Match) {
  const int replaced = int(State.range(0));
  TMergeCase& c = Case(replaced);
  const auto rows = ReadProcessRows(c.Reader, nullptr);
  for (auto _ : State) {
    const TMergePlan plan = Match(c.Current, rows);
    if (!CheckPlan(State, plan, rows.size(), replaced)) return;
  }
}

void BM_Match(benchmark::State& State) { RunMatch(State, ByIndex); }
void BM_MatchByRescan(benchmark::State& State) { RunMatch(State, ByRescan); }

void BM_CopyValues(benchmark::State& State) {
  const int replaced = int(State.range(0));
  TMergeCase& c = Case(replaced);
  const auto rows = ReadProcessRows(c.Reader, nullptr);
  const TMergePlan plan = MatchEntries(c.Current, rows);
  if (!CheckPlan(State, plan, rows.size(), replaced)) return;
  for (auto _ : State)
    CopyMatchedValues(c, rows, plan);
}

// The reply's parse, which the device's worker does before the merge runs (for scale).
void BM_ParseReplyOnWorker(benchmark::State& State) {
  const std::string reply = ProcessTableReply(0);
  for (auto _ : State) {
    TCommandReader reader(reply);
    reader.Load();
  }
}

void Cases(benchmark::internal::Benchmark* Benchmark) {
  Benchmark->ArgName("replaced")->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(BM_Merge)->Apply(Cases);
BENCHMARK(BM_MergeByRescan)->Apply(Cases);
BENCHMARK(BM_ReadRows)->Apply(Cases);
BENCHMARK(BM_Match)->Apply(Cases);
BENCHMARK(BM_MatchByRescan)->Apply(Cases);
BENCHMARK(BM_CopyValues)->Apply(Cases);
BENCHMARK(BM_ParseReplyOnWorker)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
