// The console's command link against the real service (in a network namespace of its
// own, reached over its loopback): microseconds per command on a kept-alive and on a
// new connection, and from enqueue to the main thread's hand-over through the device
// worker, with 1 and 16 devices. Needs root for the namespace; skips without it.
#include "GUI.Http.Client.h"
#include "GUI.TreeData.h"

#include "Support/NetworkNamespaces.h"
#include "Support/ServiceProcess.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

std::unique_ptr<qvtest::TNamespace> Namespace;
std::unique_ptr<qvtest::TServiceProcess> Service;

// One command the service answers whatever handlers it has: status 0 "Unimplemented
// command", on the same connection. Returns whether that reply came.
bool SendUnknownCommand(TGUIHttpClient& Client) {
  try {
    Client.SendCommand(XmlInvalidCommand, {}, {});
  } catch (const EHttpException& error) {
    return std::string_view(error.what()) == "Unimplemented command";
  }
  return false;
}

void BM_CommandOnKeptAliveConnection(benchmark::State& State) {
  const qvtest::TNamespaceScope inside(Namespace->Name());
  TGUIHttpClient client;
  client.SetHost(QStringLiteral("127.0.0.1"));
  SendUnknownCommand(client); // opens the connection
  int64_t replies = 0;
  for (auto _ : State)
    replies += SendUnknownCommand(client);
  if (replies != State.iterations() || client.ConnectionsOpened() != 1)
    State.SkipWithError("a reply was missing or the connection was not kept");
  State.SetItemsProcessed(replies);
}
BENCHMARK(BM_CommandOnKeptAliveConnection)->Unit(benchmark::kMicrosecond);

void BM_CommandOnNewConnection(benchmark::State& State) {
  const qvtest::TNamespaceScope inside(Namespace->Name());
  TGUIHttpClient client;
  client.SetHost(QStringLiteral("127.0.0.1"));
  int64_t replies = 0;
  for (auto _ : State) {
    client.SetConnected(false);
    replies += SendUnknownCommand(client);
  }
  if (replies != State.iterations() || client.ConnectionsOpened() != State.iterations())
    State.SkipWithError("a reply was missing or a connection was reused");
  State.SetItemsProcessed(replies);
}
BENCHMARK(BM_CommandOnNewConnection)->Unit(benchmark::kMicrosecond);

// Each round queues one session setup per device (accepted in every state) and waits on
// the main thread until every device has handed its outcome over. While the service
// has no session setup, the outcome is the failure path, which also reconnects.
void BM_EnqueueToHandOver(benchmark::State& State) {
  const qvtest::TNamespaceScope inside(Namespace->Name());
  const auto count = static_cast<int>(State.range(0));
  int64_t handedOver = 0;
  int64_t completions = 0;
  std::vector<std::shared_ptr<TNodeDevice>> devices;
  for (int i = 0; i < count; ++i) {
    devices.push_back(TNodeDevice::Create(QStringLiteral("127.0.0.1"), QString()));
    devices.back()->SetOnChange([&](TNodeDevice&) { ++handedOver; });
  }
  const auto complete = [&](TNodeDevice&, TCommandReader&, const TCommandContext&) { ++completions; };
  for (auto _ : State) {
    const int64_t target = handedOver + count;
    for (const auto& device : devices)
      device->AddCommand(XmlSessionSetup, {}, {}, complete, NoContext());
    while (handedOver < target)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  if (handedOver != State.iterations() * count) State.SkipWithError("a hand-over was missing");
  State.SetItemsProcessed(handedOver);
  State.counters["completed"] = static_cast<double>(completions);
  State.counters["failed"] = static_cast<double>(handedOver - completions);
}
BENCHMARK(BM_EnqueueToHandOver)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  const std::string reason = qvtest::NamespacesUnavailable();
  if (!reason.empty()) {
    std::printf("CommandClientBench skipped: %s\n", reason.c_str());
    return 0;
  }
  Namespace = std::make_unique<qvtest::TNamespace>();
  Service = qvtest::StartService(QV_CORE_PROGRAM, Namespace->Name(), {.HostName = ""});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Service.reset();
  Namespace.reset();
  return 0;
}
