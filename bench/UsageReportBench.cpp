// The usage reports hold the database lock while they read, and the usage writer and
// every new process wait for that lock meanwhile. This measures the three reports as
// the console asks for them (over HTTP on loopback) on a year of hourly usage of 200
// programs, about 1.75 million rows, and the clearing of that history with its VACUUM.
//
// The reports run first without the report index (as files of earlier versions were
// until this version opened them), then with it as the database makes it at open (USAGE
// by program, then date, covering both totals, with the planner's statistics).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "Common.Catalogue.h"
#include "Core/CommandServerHarness.h"

namespace {

using namespace std::chrono;

constexpr int Programs = 200;
constexpr int Days = 365;
constexpr int64_t Rows = int64_t{Days} * 24 * Programs;
// Every hour of 2025; today is late in December, month start 1.
constexpr TDate Today = TDate{year{2025} / December / 20};

// One year of usage, written in the order the usage writer writes it (date, hour,
// then program); program n receives 1000 + n and sends 100 bytes in every hour.
constexpr const char* FillSQL =
    "WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 364), "
    "h(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM h WHERE n < 23), "
    "p(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM p WHERE n < 200) "
    "INSERT INTO USAGE (DATE, HOUR, PROCESS_ID, RECV_BYTES, SEND_BYTES) "
    "SELECT date('2025-01-01', '+' || d.n || ' days'), h.n, p.n, 1000 + p.n, 100 FROM d, h, p ORDER BY 1, 2, 3";
constexpr const char* DropReportIndexSQL = "DROP INDEX IF EXISTS USAGE_PROCESS_DATE; DROP TABLE IF EXISTS sqlite_stat1";
constexpr const char* ProgramsSQL =
    "WITH RECURSIVE p(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM p WHERE n < 200) "
    "INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, FLAGS) SELECT n, '/usr/bin/program' || n, 'Program ' || n, n % 2 "
    "FROM p";

// CPU time of every thread of this program (the server's included), in milliseconds:
// the work a report costs, whatever else the machine is running.
double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Sums the CPU time of what it measures, and reports it per round as "cpu ms".
class TCpuMeter {
public:
  template <typename TWork> auto Measure(TWork Work) {
    const double start = ProcessCpuMs();
    auto result = Work();
    FSpent += ProcessCpuMs() - start;
    return result;
  }
  void Report(benchmark::State& State) const {
    State.counters["cpu ms"] = FSpent / static_cast<double>(State.iterations());
  }

private:
  double FSpent = 0;
};

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "UsageReportBench: %s\n", What.c_str());
  std::abort();
}

qvtest::TCommandServerHarness& Harness() {
  static const std::unique_ptr<qvtest::TCommandServerHarness> harness = [] {
    auto made = std::make_unique<qvtest::TCommandServerHarness>();
    made->SetToday(Today);
    TDatabase& database = made->Database();
    TLockGuard guard(database);
    database.ExecSQL(ProgramsSQL);
    return made;
  }();
  return *harness;
}

int64_t UsageRows() {
  TDatabase& database = Harness().Database();
  TLockGuard guard(database);
  TSQLiteQuery query(database, "SELECT COUNT(*) FROM USAGE");
  database.Next();
  const int64_t count = database.GetFieldAsInt64(0);
  query.Free();
  return count;
}

void FillUsage() {
  TDatabase& database = Harness().Database();
  {
    TLockGuard guard(database);
    TSQLiteTransaction transaction(database);
    database.ExecSQL(FillSQL);
    transaction.Commit();
    // As between the usage writer's small writes: the file holds the rows, not the log.
    database.ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  if (UsageRows() != Rows) Fail("the year of usage was not written");
}

void EnsureUsage() {
  if (UsageRows() == 0) FillUsage();
}

// The schema without the report index (an earlier version's file), or with it as an
// open makes it.
enum TIndexing { WithoutReportIndex, WithReportIndex };

void Prepare(TIndexing Indexing) {
  EnsureUsage();
  TDatabase& database = Harness().Database();
  TLockGuard guard(database);
  if (Indexing == WithoutReportIndex) {
    database.ExecSQL(DropReportIndexSQL);
    return;
  }
  database.EnsureReportIndex();
  // Without the statistics the planner leaves the index aside.
  database.FetchTable("SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = 'USAGE_PROCESS_DATE'");
  const bool analysed = database.GetResultSet(1) == "1";
  database.CloseTable();
  if (!analysed) Fail("the report index has no statistics");
}

std::string Label(const char* What, TIndexing Indexing) {
  return std::string(What) + (Indexing == WithReportIndex ? ", report index" : ", no report index");
}

// The days a report of Type covers on this data.
int64_t DaysCovered(int Type) {
  switch (Type) {
  case utCurrentMonth:
    return 31; // December
  case utCurrentYear:
    return Days; // the whole year
  case utAllTime:
    return Days - 11; // up to 20 December
  case utDateRange:
    return 7; // one week
  default:
    Fail("unknown type");
  }
}

void WritePeriod(TCommandWriter& Writer, int Type) {
  Writer.WriteCardinal(NodeType, static_cast<uint32_t>(Type));
  Writer.WriteDate(NodeDateFrom, TDate{year{2025} / June / 2});
  Writer.WriteDate(NodeDateTo, TDate{year{2025} / June / 8});
}

const char* TypeLabel(int Type) {
  switch (Type) {
  case utCurrentMonth:
    return "current month";
  case utCurrentYear:
    return "current year";
  case utAllTime:
    return "all time";
  default:
    return "one week";
  }
}

// The work happens on the server's thread: wall time is what the console waits, and
// about what the report holds the database lock.
void EveryPeriod(benchmark::internal::Benchmark* Family) {
  Family->ArgNames({"type"})->Arg(utCurrentMonth)->Arg(utCurrentYear)->Arg(utAllTime)->Arg(utDateRange);
  Family->UseRealTime()->Unit(benchmark::kMillisecond);
}
void EveryPeriodAndRow(benchmark::internal::Benchmark* Family) {
  Family->ArgNames({"type", "row"})->ArgsProduct({{utCurrentMonth, utCurrentYear, utAllTime, utDateRange}, {0, 7}});
  Family->UseRealTime()->Unit(benchmark::kMillisecond);
}
void EveryRow(benchmark::internal::Benchmark* Family) {
  Family->ArgNames({"row"})->Arg(0)->Arg(7)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// By application: every program, with its totals over the period.
void BM_UsageByApplication(benchmark::State& State, TIndexing Indexing) {
  Prepare(Indexing);
  const int type = static_cast<int>(State.range(0));
  const uint64_t days = static_cast<uint64_t>(DaysCovered(type));
  TCpuMeter cpu;
  for (auto _ : State) {
    const qvtest::TReply reply = cpu.Measure(
        [&] { return Harness().Send(XmlGetProcessUsage, [&](TCommandWriter& W) { WritePeriod(W, type); }); });
    State.PauseTiming();
    const auto items = reply.List(NodeUsage);
    if (!reply.Status || items.size() != Programs) Fail("by application: " + reply.Message);
    // The largest first: program 200, every hour of the period.
    if (items.front()[NodeRow] != "200" || items.front()[NodeRecvTotal] != std::to_string(days * 24 * 1200))
      Fail("by application: wrong totals " + items.front()[NodeRecvTotal]);
    State.ResumeTiming();
  }
  State.SetLabel(Label(TypeLabel(type), Indexing));
  State.counters["rows read"] = static_cast<double>(days * 24 * Programs);
  cpu.Report(State);
}
BENCHMARK_CAPTURE(BM_UsageByApplication, NoReportIndex, WithoutReportIndex)->Apply(EveryPeriod);

// By day: every program together (row 0), or one program.
void BM_UsageByDate(benchmark::State& State, TIndexing Indexing) {
  Prepare(Indexing);
  const int type = static_cast<int>(State.range(0));
  const uint64_t row = static_cast<uint64_t>(State.range(1));
  const uint64_t days = static_cast<uint64_t>(DaysCovered(type));
  const uint64_t perHour = row == 0 ? Programs * 1000 + Programs * (Programs + 1) / 2 : 1000 + row;
  TCpuMeter cpu;
  for (auto _ : State) {
    const qvtest::TReply reply = cpu.Measure([&] {
      return Harness().Send(XmlGetUsageByDate, [&](TCommandWriter& W) {
        WritePeriod(W, type);
        W.WriteUInt64(NodeRow, row);
      });
    });
    State.PauseTiming();
    const auto items = reply.List(NodeUsage);
    if (!reply.Status || items.size() != days) Fail("by date: " + reply.Message);
    if (items.front()[NodeRecvTotal] != std::to_string(24 * perHour)) Fail("by date: wrong totals");
    State.ResumeTiming();
  }
  State.SetLabel(Label(TypeLabel(type), Indexing) + (row == 0 ? ", every program" : ", one program"));
  cpu.Report(State);
}
BENCHMARK_CAPTURE(BM_UsageByDate, NoReportIndex, WithoutReportIndex)->Apply(EveryPeriodAndRow);

// By hour: one day's chart, every program together or one.
void BM_UsageByHour(benchmark::State& State, TIndexing Indexing) {
  Prepare(Indexing);
  const uint64_t row = static_cast<uint64_t>(State.range(0));
  TCpuMeter cpu;
  for (auto _ : State) {
    const qvtest::TReply reply = cpu.Measure([&] {
      return Harness().Send(XmlGetUsageByHour, [&](TCommandWriter& W) {
        W.WriteDate(NodeDate, TDate{year{2025} / June / 2});
        W.WriteUInt64(NodeRow, row);
      });
    });
    State.PauseTiming();
    if (!reply.Status || reply.List(NodeUsage).size() != 24) Fail("by hour: " + reply.Message);
    State.ResumeTiming();
  }
  State.SetLabel(Label(row == 0 ? "every program" : "one program", Indexing));
  cpu.Report(State);
}
BENCHMARK_CAPTURE(BM_UsageByHour, NoReportIndex, WithoutReportIndex)->Apply(EveryRow);

// Clearing the whole year; the VACUUM rewrites the file. Each round writes the year again first.
void BM_ResetUsage(benchmark::State& State) {
  TCpuMeter cpu;
  for (auto _ : State) {
    State.PauseTiming();
    EnsureUsage();
    State.ResumeTiming();
    const qvtest::TReply reply = cpu.Measure([] { return Harness().Send(XmlResetUsage); });
    State.PauseTiming();
    if (!reply.Status || UsageRows() != 0) Fail("reset: " + reply.Message);
    State.ResumeTiming();
  }
  State.counters["rows deleted"] = static_cast<double>(Rows);
  cpu.Report(State);
}
BENCHMARK(BM_ResetUsage)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Last, as they make the report index in the scratch database.
BENCHMARK_CAPTURE(BM_UsageByApplication, ReportIndex, WithReportIndex)->Apply(EveryPeriod);
BENCHMARK_CAPTURE(BM_UsageByDate, ReportIndex, WithReportIndex)->Apply(EveryPeriodAndRow);
BENCHMARK_CAPTURE(BM_UsageByHour, ReportIndex, WithReportIndex)->Apply(EveryRow);

} // namespace

BENCHMARK_MAIN();
