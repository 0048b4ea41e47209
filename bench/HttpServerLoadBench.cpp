// Concurrent consoles polling one command server over keep-alive connections on
// loopback: requests per second, time per request, and every error or lost reply.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <memory>

#include "Core.Main.h"

namespace {

std::unique_ptr<THttpCommandServer> Server;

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
  }
  // The other threads reach the server only inside the loop, whose start waits for thread 0.
  const std::string body = SessionSetupEnvelope();
  std::unique_ptr<httplib::Client> client;
  int64_t replies = 0;
  int64_t failures = 0;
  std::string lastFailure;
  for (auto _ : state) {
    if (!client) {
      client = std::make_unique<httplib::Client>("127.0.0.1", Server->Port());
      client->set_keep_alive(true);
      client->set_basic_auth("admin", "pw");
      client->set_read_timeout(5, 0);
      client->set_tcp_nodelay(true);
    }
    const auto result = client->Post("/", body, "text/xml");
    if (!result) {
      ++failures;
      lastFailure = httplib::to_string(result.error());
    } else if (result->status != 200 || result->body.find("<command>XmlSessionSetup</command>") == std::string::npos) {
      ++failures;
      lastFailure = "status " + std::to_string(result->status);
    } else {
      ++replies;
    }
  }
  // Summed over the client threads.
  state.counters["replies"] = benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);
  if (failures != 0) state.SetLabel("last failure: " + lastFailure);
  if (state.thread_index() == 0) {
    client.reset();
    Server.reset();
  }
}

} // namespace

BENCHMARK(BM_KeepAliveConsoles)->Threads(1)->Threads(8)->Threads(32)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
