// Concurrent consoles polling one command server over keep-alive connections on
// loopback: requests per second, time per request, and every error or lost reply.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <memory>

#include "Core.Main.h"

namespace {

std::unique_ptr<THttpCommandServer> Server;
std::atomic<int64_t> Failures{0};

std::string SessionSetupEnvelope() {
  std::string stream;
  TCommandWriter writer(stream);
  writer.SetCommand(XmlSessionSetup);
  writer.Save();
  return stream;
}

void BM_KeepAliveConsoles(benchmark::State& state) {
  if (state.thread_index() == 0) {
    Server = std::make_unique<THttpCommandServer>([](const std::string& p) { return p == "pw"; }, 0);
    Server->SetAllowedMethods(hmPost);
    Server->SetAuthMethods(hmPost);
    Server->Start();
    Failures = 0;
  }
  // Wait until thread 0 has the server up (the benchmark library syncs threads at the loop start).
  const std::string body = SessionSetupEnvelope();
  std::unique_ptr<httplib::Client> client;
  int64_t replies = 0;
  for (auto _ : state) {
    if (!client) {
      client = std::make_unique<httplib::Client>("127.0.0.1", Server->Port());
      client->set_keep_alive(true);
      client->set_basic_auth("admin", "pw");
      client->set_read_timeout(5, 0);
    }
    const auto result = client->Post("/", body, "text/xml");
    if (!result || result->status != 200 || result->body.find("<command>XmlSessionSetup</command>") == std::string::npos)
      ++Failures;
    else
      ++replies;
  }
  state.counters["replies"] = benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(Failures.load());
  if (state.thread_index() == 0) {
    client.reset();
    Server.reset();
  }
}

} // namespace

BENCHMARK(BM_KeepAliveConsoles)->Threads(1)->Threads(8)->Threads(32)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
