// The process-table reply that every console polls once a second, for 1,000 processes
// with 10,000 connections, half of them with traffic: the time of one request over
// loopback, and how long the table lock, which every packet needs, is held for it.
//
// The lock hold is measured twice: the locked part of the handler on its own, and as a
// packet thread sees it, through a probe thread that takes and releases the table lock
// in a loop while the requests run and reports how long it had to wait (on a busy
// machine that wait includes the scheduler's delay in waking the probe).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Common.Catalogue.h"
#include "Core.LiveLists.h"
#include "Core.MemoryReuse.h"
#include "Core/CommandServerHarness.h"
#include "Core/LiveTableSupport.h"

namespace {

constexpr uint32_t ProcessCount = 1000;
constexpr uint32_t ConnectionsPerProcess = 10;
constexpr uint32_t FirstProcessId = 1000;

using TClock = std::chrono::steady_clock;

// The table: processes FirstProcessId.. with ten connections each; the first half of
// the processes, and so half of the connections, carry traffic in their histories.
void FillTable(qvtest::TCommandServerHarness& Harness) {
  TProcessDictionary& table = Harness.Table();
  for (uint32_t i = 0; i < ProcessCount; ++i) {
    const uint32_t processId = FirstProcessId + i;
    Harness.StartProcess(processId, "/opt/bench/program-" + std::to_string(i));
    for (uint32_t c = 0; c < ConnectionsPerProcess; ++c)
      qvtest::AddConnection(table, processId, uint64_t{processId} << 20 | c,
                            "127.0." + std::to_string(c) + "." + std::to_string(i % 250 + 1), 443);
  }
  qvtest::PassSeconds(table, 1); // every counter's baseline
  for (int second = 0; second < 60; ++second) {
    for (uint32_t i = 0; i < ProcessCount / 2; ++i)
      for (uint32_t c = 0; c < ConnectionsPerProcess; ++c)
        qvtest::CountTraffic(table, FirstProcessId + i, uint64_t{FirstProcessId + i} << 20 | c, 1500, 120);
    qvtest::PassSeconds(table, 1);
  }
}

// Takes and releases the table lock until stopped; the longest and mean wait.
class TLockProbe {
public:
  explicit TLockProbe(TProcessDictionary& Table) : FTable(Table), FThread([this] { Run(); }) {}
  ~TLockProbe() { Stop(); }

  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  double MaxWaitMicroseconds() const {
    return FWaits.empty() ? 0 : *std::max_element(FWaits.begin(), FWaits.end()) / 1000.0;
  }
  double MeanWaitMicroseconds() const {
    return FWaits.empty() ? 0 : std::accumulate(FWaits.begin(), FWaits.end(), 0.0) / FWaits.size() / 1000.0;
  }
  // The wait that Share of all waits did not exceed (scheduling noise on a busy machine
  // shows in the maximum).
  double WaitPercentileMicroseconds(double Share) {
    if (FWaits.empty()) return 0;
    const size_t rank = std::min(FWaits.size() - 1, static_cast<size_t>(Share * FWaits.size()));
    std::nth_element(FWaits.begin(), FWaits.begin() + static_cast<long>(rank), FWaits.end());
    return FWaits[rank] / 1000.0;
  }

private:
  void Run() {
    while (!FStop) {
      const TClock::time_point start = TClock::now();
      FTable.Lock();
      const TClock::duration waited = TClock::now() - start;
      FTable.Unlock();
      FWaits.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  TProcessDictionary& FTable;
  std::atomic<bool> FStop{false};
  std::vector<double> FWaits; // nanoseconds
  std::thread FThread;
};

size_t Occurrences(const std::string& Text, const std::string& Part) {
  size_t count = 0;
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size()))
    ++count;
  return count;
}

// The command server's own part of a request: the handler and the reply envelope,
// exactly as the server runs them for a connection, without the network.
class TDirectCommandServer : public THttpCommandServer {
public:
  TDirectCommandServer() : THttpCommandServer([](const std::string&) { return true; }, 0) {}

  std::string Answer(const std::string& Request) {
    TCommandReader reader(Request);
    TCommandWriter writer(FReply);
    FReply.clear();
    reader.Load();
    ExecuteCommand(reader, writer);
    writer.SetStatus(true);
    writer.SetCommand(reader.Command());
    writer.Save();
    return FReply;
  }

private:
  std::string FReply;
};

// One table for every benchmark: filling it takes a while.
qvtest::TCommandServerHarness& FilledHarness() {
  static qvtest::TCommandServerHarness* harness = [] {
    auto* made = new qvtest::TCommandServerHarness(); // lives until the program ends
    FillTable(*made);
    return made;
  }();
  return *harness;
}

std::string RequestBody(bool Online) {
  std::string body;
  TCommandWriter writer(body);
  writer.SetCommand(XmlGetProcessTable);
  writer.WriteBool(NodeOnline, Online);
  writer.Save();
  return body;
}

// Checks once, before the timing, that a reply lists every process and the histories
// of the half with traffic; the reply's size, or the reason it is wrong.
bool CheckReply(benchmark::State& State, qvtest::TCommandServerHarness& Harness, bool Online, size_t& Size) {
  const qvtest::TReply reply =
      Harness.Send(XmlGetProcessTable, [Online](TCommandWriter& Writer) { Writer.WriteBool(NodeOnline, Online); });
  const size_t items = reply.List(NodeProcess).size();
  const size_t histories = Occurrences(reply.Body, "<recv-flow>");
  Size = reply.Body.size();
  if (reply.Status && items == ProcessCount && histories == ProcessCount / 2) return true;
  State.SkipWithError(("reply holds " + std::to_string(items) + " processes and " + std::to_string(histories) +
                       " histories: " + reply.Message)
                          .c_str());
  return false;
}

void ReportCounters(benchmark::State& State, TLockProbe& Probe, size_t ReplySize, size_t Replies) {
  State.SetBytesProcessed(static_cast<int64_t>(ReplySize * Replies));
  State.counters["reply_KiB"] = static_cast<double>(ReplySize) / 1024.0;
  State.counters["lock_wait_max_us"] = Probe.MaxWaitMicroseconds();
  State.counters["lock_wait_p99_us"] = Probe.WaitPercentileMicroseconds(0.99);
  State.counters["lock_wait_mean_us"] = Probe.MeanWaitMicroseconds();
}

// The reply as the server makes it: handler and envelope, no network.
void BM_ProcessTableHandler(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = FilledHarness();
  const bool online = State.range(0) != 0;
  size_t size = 0;
  if (!CheckReply(State, harness, online, size)) return;
  TDirectCommandServer server;
  const std::string request = RequestBody(online);
  TLockProbe probe(harness.Table());
  size_t replies = 0;
  for (auto _ : State) {
    if (server.Answer(request).size() != size) {
      State.SkipWithError("a reply differed from the checked one");
      break;
    }
    ++replies;
  }
  probe.Stop();
  ReportCounters(State, probe, size, replies);
}

// The part of the reply that runs with the table locked: the copy of what the reply
// says, exactly as the handler makes it.
void BM_ProcessTableLockHold(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = FilledHarness();
  const bool online = State.range(0) != 0;
  size_t size = 0;
  if (!CheckReply(State, harness, online, size)) return;
  TProcessDictionary& table = harness.Table();
  for (auto _ : State) {
    std::vector<TProcessEntry> entries;
    {
      TLockGuard guard(table);
      entries = CopyProcessList(table, online);
    }
    if (entries.size() != ProcessCount) {
      State.SkipWithError("the copy missed processes");
      break;
    }
    State.PauseTiming(); // the entries are freed after the lock, outside the hold
    entries.clear();
    State.ResumeTiming();
  }
}

// The computer's two-hour history ("h"): every process's large histories summed with the
// table locked, the text made after it.
void BM_LargeFlowHostHandler(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = FilledHarness();
  std::string request;
  TCommandWriter writer(request);
  writer.SetCommand(XmlGetLargeFlow);
  writer.WriteString(NodeType, LargeFlowHost);
  writer.Save();
  TDirectCommandServer server;
  // The busy half sent 120 bytes a second on each of ten connections for a minute.
  TFlowInfo expected = TFlowInfo::CreateLarge();
  expected.SetAsString(qvtest::TReplyDocument(server.Answer(request)).Root().child_value(NodeSendFlow));
  if (expected.GetItem(0) != uint64_t{ProcessCount / 2} * ConnectionsPerProcess * 120) {
    State.SkipWithError(("the sum's newest second is " + std::to_string(expected.GetItem(0))).c_str());
    return;
  }
  TLockProbe probe(harness.Table());
  for (auto _ : State)
    benchmark::DoNotOptimize(server.Answer(request));
  probe.Stop();
  State.counters["lock_wait_max_us"] = probe.MaxWaitMicroseconds();
  State.counters["lock_wait_p99_us"] = probe.WaitPercentileMicroseconds(0.99);
}

// The whole request of a console over loopback: sent, answered, received (not parsed).
void BM_ProcessTableRequest(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = FilledHarness();
  const bool online = State.range(0) != 0;
  size_t size = 0;
  if (!CheckReply(State, harness, online, size)) return;
  const std::string request = RequestBody(online);
  httplib::Client client("127.0.0.1", harness.Server().Port());
  client.set_keep_alive(true);
  client.set_basic_auth("admin", "");
  client.set_read_timeout(5, 0);
  client.set_tcp_nodelay(true); // as the console's client: a request in two writes waits for no ACK
  TLockProbe probe(harness.Table());
  size_t replies = 0;
  for (auto _ : State) {
    const auto reply = client.Post("/", request, "text/xml");
    if (!reply || reply->status != 200 || reply->body.size() != size) {
      State.SkipWithError("a reply differed from the checked one");
      break;
    }
    ++replies;
  }
  probe.Stop();
  ReportCounters(State, probe, size, replies);
}

} // namespace

// The whole list, as a console with "online" off asks for it; and the online list.
BENCHMARK(BM_ProcessTableLockHold)->ArgName("online")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProcessTableHandler)->ArgName("online")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeFlowHostHandler)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessTableRequest)->ArgName("online")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The allocator set up as the service sets it.
int main(int argc, char** argv) {
  KeepFreedMemoryForReuse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
