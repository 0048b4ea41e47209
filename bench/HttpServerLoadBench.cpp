// Concurrent consoles polling one command server over keep-alive connections on
// loopback with the process table of a busy computer (1,000 processes, 10,000
// connections, a reply of 1.7 MiB): requests per second, time per request, and every
// error or lost reply. The server checks every request's login against a password
// stored as the service stores it (its full key-derivation count; the first login
// pays the derivation, which is timed apart), and every reply is checked to be a
// successful process table that lists every process.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "BusyProcessTable.h"
#include "Core.Password.h"

namespace {

constexpr const char* Password = "console-password";

using TClock = std::chrono::steady_clock;

// A reply that was not a full process table, or a check that failed: the program then
// ends with a failure status.
std::atomic<bool> Failed{false};

void Fail(benchmark::State& State, const std::string& Message) {
  Failed = true;
  State.SkipWithError(Message.c_str());
}

// One server for every run: filling its table takes a while.
qvtest::TCommandServerHarness& LoadedServer() {
  static qvtest::TCommandServerHarness* harness = [] {
    auto* made = new qvtest::TCommandServerHarness(); // lives until the program ends
    {
      TSettings& settings = made->Settings();
      TLockGuard guard(settings);
      settings.SetPasswordHashIterations(PasswordHashIterations);
      settings.SetPassword(Password);
    }
    qvbench::FillTable(*made);
    return made;
  }();
  return *harness;
}

std::unique_ptr<httplib::Client> ConsoleClient(qvtest::TCommandServerHarness& Harness, const std::string& Login) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", Harness.Server().Port());
  client->set_keep_alive(true);
  client->set_basic_auth("admin", Login);
  client->set_read_timeout(30, 0);
  client->set_tcp_nodelay(true);
  return client;
}

// What is wrong with a reply to a process-table poll; empty when it is a successful
// process table that lists every process. Checked in full (the envelope read) or by
// its texts alone (cheap enough for every reply of the timed loop).
std::string FaultOf(const httplib::Result& Reply, bool Full) {
  if (!Reply) return httplib::to_string(Reply.error());
  if (Reply->status != 200) return "HTTP " + std::to_string(Reply->status);
  if (qvbench::Occurrences(Reply->body, "<pid>") != qvbench::ProcessCount) return "a reply without every process";
  if (Reply->body.find("<command>XmlGetProcessTable</command>") == std::string::npos)
    return "a reply to another command";
  if (!Full) return {};
  TCommandReader reader(Reply->body);
  reader.Load();
  if (reader.Command() != XmlGetProcessTable || !reader.Status()) return "a failed reply: " + reader.Message();
  return {};
}

// Once, before the first run: a wrong password is refused, and the first right login
// (which pays the key derivation) gives a full process table.
bool CheckServer(benchmark::State& State, qvtest::TCommandServerHarness& Harness, const std::string& Request) {
  static bool checked = false;
  static double firstLoginMs = 0;
  if (checked) {
    State.counters["first_login_ms"] = firstLoginMs;
    return true;
  }
  checked = true;
  const auto refused = ConsoleClient(Harness, "not-the-password")->Post("/", Request, "text/xml");
  if (!refused || refused->status != 403) {
    Fail(State, "a wrong password was not refused with 403");
    return false;
  }
  // The refusal makes this address wait a second before its next login.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const TClock::time_point start = TClock::now();
  const auto reply = ConsoleClient(Harness, Password)->Post("/", Request, "text/xml");
  firstLoginMs = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
  State.counters["first_login_ms"] = firstLoginMs;
  if (const std::string fault = FaultOf(reply, true); !fault.empty()) {
    Fail(State, "the first login's reply: " + fault);
    return false;
  }
  return true;
}

void BM_ProcessTablePolls(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = LoadedServer();
  const std::string request = qvbench::ProcessTableRequest(false);
  // Thread 0 checks the server before the timed loop, whose start waits for every thread.
  if (State.thread_index() == 0 && !CheckServer(State, harness, request)) return;
  std::unique_ptr<httplib::Client> client;
  int64_t replies = 0;
  int64_t throttled = 0;
  int64_t failures = 0;
  std::string lastFailure;
  for (auto _ : State) {
    if (!client) client = ConsoleClient(harness, Password);
    const httplib::Result reply = client->Post("/", request, "text/xml");
    const std::string fault = FaultOf(reply, false);
    if (fault.empty()) {
      ++replies;
    } else if (reply && reply->status == 429) {
      // The login throttle refuses a connection's first check when it finds another check
      // of the same address running for 50 ms (later requests of a connection that logged
      // in pass by it): counted apart, as a console would try again.
      ++throttled;
    } else {
      ++failures;
      lastFailure = fault;
    }
  }
  // Summed over the client threads.
  State.counters["replies"] = benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kIsRate);
  State.counters["throttled"] = static_cast<double>(throttled);
  State.counters["failures"] = static_cast<double>(failures);
  if (failures != 0) {
    Failed = true;
    State.SetLabel("last failure: " + lastFailure);
  }
}

// A command that does no work (the automatic-block list, empty here), one console after
// the other on one kept-alive connection: what the request itself costs. "nodelay" 0 is a
// client that lets the kernel hold back the body it writes after the header until the
// header is acknowledged (scripts and HTTP libraries by default); 1 is the console's.
void BM_BareCommand(benchmark::State& State) {
  qvtest::TCommandServerHarness& harness = LoadedServer();
  std::string request;
  TCommandWriter writer(request);
  writer.SetCommand(XmlGetAutoBlock);
  writer.Save();
  auto client = ConsoleClient(harness, Password);
  client->set_tcp_nodelay(State.range(0) != 0);
  int64_t replies = 0;
  for (auto _ : State) {
    const httplib::Result reply = client->Post("/", request, "text/xml");
    if (!reply || reply->status != 200 || reply->body.find("<value>1</value>") == std::string::npos) {
      Fail(State, "a bare command failed: " +
                      (reply ? "HTTP " + std::to_string(reply->status) : httplib::to_string(reply.error())));
      return;
    }
    ++replies;
  }
  State.counters["replies"] = static_cast<double>(replies);
}

} // namespace

BENCHMARK(BM_BareCommand)
    ->ArgName("nodelay")
    ->Arg(0)
    ->Arg(1)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ProcessTablePolls)->Threads(1)->Threads(8)->Threads(32)->MinTime(3.0)->UseRealTime();

int main(int argc, char** argv) {
  if (!qvbench::RunAsTheServiceAllocates(argc, argv)) return 1;
  // A run in which a reply failed must not read as a figure.
  if (Failed) {
    std::fprintf(stderr, "HttpServerLoadBench: FAILED: a check or a reply failed (see the runs above)\n");
    return 1;
  }
  return 0;
}
