// The process-table reply that every console polls once a second, for 1,000 processes
// with 10,000 connections, half of them with traffic: the time of one request over
// loopback, and how long the table lock, which every packet needs, is held for it; the
// same for the computer's two-hour history ("h"); and eight consoles polling once a
// second while the shaping tick runs and a packet thread counts packets.
//
// The lock hold is seen as a packet thread sees it: through a probe thread that takes
// and releases the table lock in a loop while the requests run and reports how long it
// had to wait (on a busy machine that wait includes the scheduler's delay in waking the
// probe, and the preemption of whoever holds the lock).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "BusyProcessTable.h"
#include "Common.Catalogue.h"
#include "Core.LiveLists.h"
#include "Core/CommandServerHarness.h"
#include "Core/LiveTableSupport.h"

namespace {

using qvbench::ConnectionsPerProcess;
using qvbench::FirstProcessId;
using qvbench::Occurrences;
using qvbench::ProcessCount;

using TClock = std::chrono::steady_clock;

// Takes and releases the table lock until stopped; the longest and mean wait.
// A sleeping probe waits as a packet thread does, asleep in the mutex until a release
// wakes it: its waits include its own wake-up, which on a virtual machine can take
// longer than the hold. A spinning probe tries the lock in a loop and never sleeps: its
// waits are the holds it ran into.
class TLockProbe {
public:
  enum TKind { Sleeping, Spinning };

  explicit TLockProbe(TProcessDictionary& Table, TKind Kind = Sleeping)
      : FTable(Table), FKind(Kind), FThread([this] { Run(); }) {}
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
      if (FKind == Sleeping)
        FTable.Lock();
      else
        while (!FTable.TryLock()) {
        }
      const TClock::duration waited = TClock::now() - start;
      FTable.Unlock();
      FWaits.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
      if (FKind == Sleeping) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        continue;
      }
      for (const TClock::time_point next = TClock::now() + std::chrono::microseconds(20); TClock::now() < next;) {
      }
    }
  }

  TProcessDictionary& FTable;
  TKind FKind;
  std::atomic<bool> FStop{false};
  std::vector<double> FWaits; // nanoseconds
  std::thread FThread;
};

// The command server's own part of a request: the handler and the reply envelope,
// exactly as the server runs them for a connection, without the network.
class TDirectCommandServer : public THttpCommandServer {
public:
  TDirectCommandServer() : THttpCommandServer(TPasswordCheck::Quick([](const std::string&) { return true; }), 0) {}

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
    qvbench::FillTable(*made);
    return made;
  }();
  return *harness;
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
  const std::string request = qvbench::ProcessTableRequest(online);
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

// The copy of what the reply says, exactly as the handler makes it, and the holds of
// the table lock that a spinning probe runs into. "sliced" 1 copies a slice of processes
// per hold of the lock (as the handler does), 0 the whole list in one hold. With
// "closed" a second closes before each copy, as it does before the first of a second's
// polls: the copy then also brings the histories it reads up to date.
void BM_ProcessTableCopy(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = FilledHarness();
  const int32_t slice = State.range(0) != 0 ? ListedProcessesPerSlice : std::numeric_limits<int32_t>::max();
  const bool secondClosed = State.range(1) != 0;
  size_t size = 0;
  if (!CheckReply(State, harness, false, size)) return;
  TProcessDictionary& table = harness.Table();
  TLockProbe probe(table, TLockProbe::Spinning);
  for (auto _ : State) {
    if (secondClosed) {
      State.PauseTiming();
      // The busy half stays busy, so the reply keeps its histories.
      for (uint32_t i = 0; i < ProcessCount / 2; ++i)
        qvtest::CountTraffic(table, FirstProcessId + i, 0, 1500 * ConnectionsPerProcess, 120 * ConnectionsPerProcess);
      qvtest::PassSeconds(table, 1);
      State.ResumeTiming();
    }
    std::vector<TProcessEntry> entries = CopyProcessList(table, false, slice);
    if (entries.size() != ProcessCount) {
      State.SkipWithError("the copy missed processes");
      break;
    }
    // A pause such as the reply's writing makes, in which the probe gets the lock: the
    // next copy would take it straight back (the mutex is not fair).
    State.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    State.ResumeTiming();
  }
  probe.Stop();
  State.counters["lock_wait_max_us"] = probe.MaxWaitMicroseconds();
  State.counters["lock_wait_p99_us"] = probe.WaitPercentileMicroseconds(0.99);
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

// The locked part of "h" alone, and the holds a spinning probe runs into: "kept" 1 copies the
// computer's histories that the table keeps (as the handler does), 0 adds up every
// process's histories in one hold of the lock (as the handler did before).
void BM_LargeFlowHostLockHold(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = FilledHarness();
  TProcessDictionary& table = harness.Table();
  const bool kept = State.range(0) != 0;
  TFlowInfo recv = TFlowInfo::CreateLarge();
  TFlowInfo send = TFlowInfo::CreateLarge();
  TLockProbe probe(table, TLockProbe::Spinning);
  for (auto _ : State) {
    {
      TLockGuard guard(table);
      if (kept) {
        recv = table.ComputerFlow(guard).Recv();
        send = table.ComputerFlow(guard).Send();
      } else {
        recv.Clear();
        send.Clear();
        for (int32_t i = 0; i < table.Count(); ++i) {
          recv.SumUp(table.Item(i).RecvFlow().LargeFlow());
          send.SumUp(table.Item(i).SendFlow().LargeFlow());
        }
      }
    }
    State.PauseTiming(); // a pause such as the reply's writing makes, in which the probe gets the lock
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    State.ResumeTiming();
  }
  probe.Stop();
  if (send.GetItem(0) != uint64_t{ProcessCount / 2} * ConnectionsPerProcess * 120) {
    State.SkipWithError(("the sum's newest second is " + std::to_string(send.GetItem(0))).c_str());
    return;
  }
  State.counters["lock_wait_max_us"] = probe.MaxWaitMicroseconds();
  State.counters["lock_wait_p99_us"] = probe.WaitPercentileMicroseconds(0.99);
}

// The whole request of a console over loopback: sent, answered, received (not parsed).
void BM_ProcessTableRequest(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = FilledHarness();
  const bool online = State.range(0) != 0;
  size_t size = 0;
  if (!CheckReply(State, harness, online, size)) return;
  const std::string request = qvbench::ProcessTableRequest(online);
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

// Percentile Share of Values (sorted here).
double Percentile(std::vector<double>& Values, double Share) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  return Values[std::min(Values.size() - 1, static_cast<size_t>(Share * Values.size()))];
}

constexpr int Consoles = 8;
constexpr int PollSeconds = 10;

// Eight consoles poll the process table once a second each over keep-alive connections
// on loopback, for ten seconds, while the shaping tick runs every millisecond and a
// packet thread counts packets of the busy half under the table lock (one about every
// 10 microseconds). Figures: the time of each reply as a console sees it, and each
// packet's wait for the table lock, which is what the polls and the tick add to a
// packet's latency. "together" 1: the consoles poll at the same moments (the worst
// case); 0: spread over the second.
void BM_ConsolesPolling(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = FilledHarness();
  const bool together = State.range(0) != 0;
  size_t size = 0;
  if (!CheckReply(State, harness, false, size)) return;
  const std::string request = qvbench::ProcessTableRequest(false);
  TProcessDictionary& table = harness.Table();
  for (auto _ : State) {
    std::atomic<bool> running{true};
    std::thread ticker([&] {
      TFakeHighPerfTimer clock([](THighPerfTimer&) {}, 1);
      for (auto due = TClock::now(); running;) {
        due += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(due);
        table.HighPerfTimerTick(clock);
      }
    });
    std::vector<double> waits; // nanoseconds
    waits.reserve(4'000'000);
    std::thread packets([&] {
      for (uint64_t packet = 0; running; ++packet) {
        const uint32_t processId = FirstProcessId + static_cast<uint32_t>(packet % (ProcessCount / 2));
        const uint64_t flowKey =
            qvbench::FlowKeyOf(processId, static_cast<uint32_t>(packet / (ProcessCount / 2) % ConnectionsPerProcess));
        const TClock::time_point start = TClock::now();
        {
          TLockGuard guard(table);
          waits.push_back(static_cast<double>((TClock::now() - start).count()));
          TProcessItem& process = *table.GetItem(processId);
          process.AddRecv(1500);
          process.Connections().GetItem(flowKey)->AddRecv(1500);
        }
        // The rest of a packet's handling, outside the lock.
        const auto outside = TClock::now() + std::chrono::microseconds(10);
        while (TClock::now() < outside) {
        }
      }
    });
    std::vector<std::vector<double>> replyTimes(Consoles); // milliseconds
    std::vector<std::string> failures(Consoles);
    const TClock::time_point begin = TClock::now() + std::chrono::milliseconds(200);
    std::vector<std::thread> consoles;
    for (int console = 0; console < Consoles; ++console)
      consoles.emplace_back([&, console] {
        httplib::Client client("127.0.0.1", harness.Server().Port());
        client.set_keep_alive(true);
        client.set_basic_auth("admin", "");
        client.set_read_timeout(5, 0);
        client.set_tcp_nodelay(true);
        const auto phase =
            together ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000 / Consoles * console);
        for (int second = 0; second < PollSeconds; ++second) {
          std::this_thread::sleep_until(begin + std::chrono::seconds(second) + phase);
          const TClock::time_point start = TClock::now();
          const auto reply = client.Post("/", request, "text/xml");
          replyTimes[console].push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
          if (!reply || reply->status != 200) {
            failures[console] = reply ? "HTTP " + std::to_string(reply->status) : httplib::to_string(reply.error());
            return;
          }
          TCommandReader reader(reply->body);
          reader.Load();
          if (!reader.Status() || Occurrences(reply->body, "<pid>") != ProcessCount) {
            failures[console] = "a reply without every process: " + reader.Message();
            return;
          }
        }
      });
    for (std::thread& console : consoles)
      console.join();
    running = false;
    ticker.join();
    packets.join();
    for (const std::string& failure : failures)
      if (!failure.empty()) {
        State.SkipWithError(failure.c_str());
        return;
      }
    std::vector<double> replies;
    for (const std::vector<double>& times : replyTimes)
      replies.insert(replies.end(), times.begin(), times.end());
    if (replies.size() != Consoles * PollSeconds || waits.empty()) {
      State.SkipWithError("the consoles or the packet thread did not run through");
      return;
    }
    State.counters["replies"] = static_cast<double>(replies.size());
    State.counters["reply_median_ms"] = Percentile(replies, 0.5);
    State.counters["reply_p90_ms"] = Percentile(replies, 0.9);
    State.counters["reply_max_ms"] = replies.back();
    State.counters["packets"] = static_cast<double>(waits.size());
    State.counters["packet_wait_p99_us"] = Percentile(waits, 0.99) / 1000;
    State.counters["packet_wait_p9999_us"] = Percentile(waits, 0.9999) / 1000;
    State.counters["packet_wait_max_us"] = waits.back() / 1000;
    State.counters["packet_waits_over_1ms"] =
        static_cast<double>(waits.end() - std::upper_bound(waits.begin(), waits.end(), 1e6));
  }
}

} // namespace

// The whole list, as a console with "online" off asks for it; and the online list.
BENCHMARK(BM_ProcessTableCopy)
    ->ArgNames({"sliced", "closed"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ProcessTableHandler)->ArgName("online")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeFlowHostHandler)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeFlowHostLockHold)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProcessTableRequest)->ArgName("online")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConsolesPolling)
    ->ArgName("together")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) { return qvbench::RunAsTheServiceAllocates(argc, argv) ? 0 : 1; }
