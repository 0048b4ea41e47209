// Throughput of one TCP stream through the service's capture path: the flow,
// enqueue and dequeue threads over the real packet-diversion library, on a veth
// pair between two network namespaces. Three configurations take turns over
// several rounds (each round in another order): no service, divert mode (another
// process holds the limit that forces divert mode, the stream's own process is
// unlimited), sniff mode, and the library alone (one thread that receives each
// batch and sends it straight back: the most any service could reach). Each figure
// is the median, with the ratio to the run without the service of the same round;
// of_library is divert mode's ratio to the library alone in the same round.
// Needs root; prints why it skips otherwise.
//
// Besides Gbit/s and ratio (median, min, max): cpu, the share of a core that the
// service's threads used (the library's own threads included; none at all: the
// benchmark did not find them, and fails); counted_min, the bytes the service counted
// for the stream's process over the bytes the server read (well below 1: the stream
// was not attributed and the figures mean nothing; the benchmark then fails).
//
// connect_us: the median time of one short connection (connect, one byte each way,
// close) from namespace A, of 200 per run; in divert mode a new connection's packets
// after its first wait until the flow thread has named its process, so this is what
// that wait costs a connection (connect_added_us: over no service, same round).
//
// Spread: eight TCP streams at once, each to an address of B of its own, so that a
// service with several capture queues can spread them (the kernel picks a queue by a
// connection's two addresses): no service, divert mode with one capture thread, and
// with as many as the service makes (spread_cpu_per_gbit: the service's share of a
// core per Gbit/s).
//
// QV_BENCH_ROUNDS and QV_BENCH_SECONDS change the rounds (5) and the length of one
// TCP run (2 s).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core.ProcessTable.h"
#include "Core.Threads.h"
#include "Support/BenchRounds.h"
#include "Support/CaptureWorld.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"

namespace {

constexpr uint32_t LimitedProcessId = 1; // holds the control that forces divert mode
// Below this share of the stream's bytes counted, the service did not see the stream.
constexpr double LeastCounted = 0.9;

const int Rounds = qvtest::BenchRounds();
const std::chrono::milliseconds Duration = qvtest::BenchRunLength();

std::unique_ptr<qvtest::TNamespacePair> Pair;
std::unique_ptr<TWinDivertLibrary> Driver;

// The identifiers of this process's threads.
std::set<int> ThreadIds() {
  std::set<int> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
    closedir(tasks);
  }
  return ids;
}

// CPU seconds the given threads have used so far (threads that ended count no more).
double CpuSeconds(const std::set<int>& Threads) {
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double seconds = 0;
  for (int id : Threads) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) user = std::stoull(field);
      if (index == 15) {
        system = std::stoull(field);
        break;
      }
    }
    seconds += static_cast<double>(user + system) / ticks;
  }
  return seconds;
}

constexpr int ShortConnections = 200;
constexpr uint16_t ShortConnectionPort = 5302;

// The median microseconds of one short connection from A to a server in B: connect,
// one byte there and back, close (0 when one failed).
double ShortConnectionMicroseconds() {
  using namespace qvtest;
  sockaddr_storage server{};
  const socklen_t length = MakeAddress(Pair->AddressB(), ShortConnectionPort, server);
  TSocket listener;
  {
    TNamespaceScope inB(Pair->NameB());
    listener = TSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&server), length) != 0 || listen(listener.Get(), 64) != 0)
      return 0;
  }
  std::thread echo([&] {
    for (int i = 0; i < ShortConnections; ++i) {
      TSocket connection(accept(listener.Get(), nullptr, nullptr));
      char byte = 0;
      if (connection.Get() < 0 || recv(connection.Get(), &byte, 1, 0) != 1) return;
      send(connection.Get(), &byte, 1, MSG_NOSIGNAL);
    }
  });
  std::vector<double> times;
  {
    TNamespaceScope inA(Pair->NameA());
    for (int i = 0; i < ShortConnections; ++i) {
      const auto start = std::chrono::steady_clock::now();
      TSocket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int on = 1;
      setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      char byte = 'x';
      if (connect(client.Get(), reinterpret_cast<sockaddr*>(&server), length) != 0 ||
          send(client.Get(), &byte, 1, MSG_NOSIGNAL) != 1 || recv(client.Get(), &byte, 1, 0) != 1)
        break;
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  shutdown(listener.Get(), SHUT_RDWR);
  echo.join();
  return times.size() == static_cast<size_t>(ShortConnections) ? qvtest::Median(times) : 0;
}

constexpr int SpreadStreams = 8;
constexpr uint16_t SpreadPort = 5303;

// The further addresses of side B that the spread streams go to.
std::string SpreadAddress(int Index) {
  const std::string& own = Pair->AddressB();
  return own.substr(0, own.rfind('.') + 1) + std::to_string(100 + Index);
}

// Bytes per second of SpreadStreams TCP streams from A, each to an address of its own,
// read together for Duration after they reached their pace (0 when one did not come
// about); TotalBytes: every byte the servers read.
double MeasureSpreadStreams(uint64_t* TotalBytes) {
  using namespace qvtest;
  TSocket listener;
  {
    TNamespaceScope inB(Pair->NameB());
    sockaddr_storage any{};
    const socklen_t length = MakeAddress("0.0.0.0", SpreadPort, any);
    listener = TSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&any), length) != 0 ||
        listen(listener.Get(), SpreadStreams) != 0)
      return 0;
  }
  std::vector<std::unique_ptr<TTcpSender>> senders;
  for (int stream = 0; stream < SpreadStreams; ++stream)
    senders.push_back(std::make_unique<TTcpSender>(Pair->NameA(), SpreadAddress(stream), SpreadPort));
  std::vector<TSocket> connections;
  for (int stream = 0; stream < SpreadStreams; ++stream) {
    pollfd waiting{listener.Get(), POLLIN, 0};
    if (poll(&waiting, 1, 5000) <= 0) break;
    connections.emplace_back(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> readers;
  for (TSocket& connection : connections)
    readers.emplace_back([&, fd = connection.Get()] {
      timeval timeout{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      std::vector<char> buffer(1 << 20);
      for (ssize_t n; !stop && (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
        bytes += static_cast<uint64_t>(n);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t warm = bytes;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(Duration);
  const uint64_t measured = bytes - warm;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (TSocket& connection : connections)
    shutdown(connection.Get(), SHUT_RDWR);
  for (std::thread& thread : readers)
    thread.join();
  senders.clear();
  if (TotalBytes) *TotalBytes = bytes;
  if (connections.size() != static_cast<size_t>(SpreadStreams)) return 0;
  return static_cast<double>(measured) / seconds;
}

// The service's threads in namespace A, with their world; Queues capture threads in
// divert mode.
class TService {
public:
  explicit TService(bool SniffMode, uint32_t Queues = TEnqueueThread::DefaultQueueCount())
      : FOtherThreads(ThreadIds()) {
    {
      qvtest::TNamespaceScope inA(Pair->NameA());
      FWorld = std::make_unique<qvtest::TCaptureWorld>(*Driver, false);
      FWorld->Run(LimitedProcessId);
      TProcessItem& limited = FWorld->Process(LimitedProcessId);
      {
        TLockGuard guard(*FWorld->Table);
        limited.ShapingParams().SetCtrlType(ctLimited);
        limited.ShapingParams().SetRecvLimit(100);
      }
      // The benchmark's own threads send the stream: they are the program it measures.
      FFlow = std::make_unique<TFlowThread>(Environment());
      FEnqueue = std::make_unique<TEnqueueThread>(Environment(), SniffMode, Queues);
      FDequeue = std::make_unique<TDequeueThread>(Environment(), SniffMode);
      FFlow->Start();
      FEnqueue->Start();
      FDequeue->Start();
    }
    // The enqueue thread starts the further capture threads itself, a moment later.
    const size_t started = FEnqueue->QueueCount() + 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Threads().size() < started && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TService() {
    FEnqueue.reset();
    FDequeue.reset();
    FFlow.reset();
    FWorld.reset();
  }

  double CpuSeconds() const { return ::CpuSeconds(Threads()); }
  // What the service counted for this process (the stream's sender): sent bytes.
  uint64_t CountedBytes() {
    TLockGuard guard(*FWorld->Table);
    TProcessItem* process = FWorld->Table->GetItem(static_cast<uint32_t>(getpid()));
    return process != nullptr ? process->SendFlow().ByteCount() : 0;
  }

private:
  // The threads that came since the service's start: its own, the world's and the library's,
  // taken anew each time, as the further capture threads start late (the timer's and the
  // library's threads may come first). The benchmark's own threads have ended whenever a
  // run's figures are read.
  std::set<int> Threads() const {
    std::set<int> threads;
    for (int id : ThreadIds())
      if (!FOtherThreads.contains(id)) threads.insert(id);
    return threads;
  }

  TDivertEnvironment Environment() {
    TDivertEnvironment environment = FWorld->Environment();
    environment.ServiceProcessId = 0;
    return environment;
  }

  std::set<int> FOtherThreads; // the process's threads before the service started
  std::unique_ptr<qvtest::TCaptureWorld> FWorld;
  std::unique_ptr<TFlowThread> FFlow;
  std::unique_ptr<TEnqueueThread> FEnqueue;
  std::unique_ptr<TDequeueThread> FDequeue;
};

// The library alone: receives each batch and sends it straight back on one thread.
class TPassthrough {
public:
  TPassthrough() {
    qvtest::TNamespaceScope inA(Pair->NameA());
    const std::string filter = "!impostor && !loopback && (tcp || udp)";
    FReceiver = TDivertHandle(*Driver, Driver->Open(filter.c_str(), WINDIVERT_LAYER_NETWORK, 0,
                                                    WINDIVERT_FLAG_RECV_ONLY | WINDIVERT_FLAG_NO_INSTALL));
    FSender = TDivertHandle(*Driver, Driver->Open(filter.c_str(), WINDIVERT_LAYER_NETWORK, -1,
                                                  WINDIVERT_FLAG_SEND_ONLY | WINDIVERT_FLAG_NO_INSTALL));
    if (FReceiver.Valid() && FSender.Valid()) FThread = std::thread([this] { Run(); });
  }
  ~TPassthrough() {
    FStop = true;
    if (FReceiver.Valid()) Driver->Shutdown(FReceiver.Get(), WINDIVERT_SHUTDOWN_RECV);
    if (FThread.joinable()) FThread.join();
  }
  bool Ready() const { return FThread.joinable(); }

private:
  void Run() {
    std::vector<uint8_t> packets(DivertPacketBufferSize);
    std::vector<WINDIVERT_ADDRESS> addresses(DivertBatchPackets);
    while (!FStop) {
      uint32_t received = 0;
      uint32_t addressLength = DivertAddressBufferSize;
      if (!Driver->RecvEx(FReceiver.Get(), packets.data(), DivertPacketBufferSize, &received, 0, addresses.data(),
                          &addressLength, nullptr))
        continue;
      uint32_t sent = 0;
      Driver->SendEx(FSender.Get(), packets.data(), received, &sent, 0, addresses.data(), addressLength, nullptr);
    }
  }

  TDivertHandle FReceiver;
  TDivertHandle FSender;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

enum TConfig {
  cfNoService,
  cfDivert,
  cfSniff,
  cfLibrary,
  cfSpreadNoService,
  cfSpreadOneQueue,
  cfSpreadQueues,
  ConfigCount
};
constexpr bool Spread(TConfig Config) { return Config >= cfSpreadNoService; }

struct TRuns {
  std::vector<double> Rates;        // bytes per second
  std::vector<double> Ratios;       // to the run without the service of the same round
  std::vector<double> CpuShares;    // the service's threads' CPU time over the run's length
  std::vector<double> Counted;      // bytes counted for the sender over bytes the server read
  std::vector<double> OfLibrary;    // to the library alone in the same round
  std::vector<double> Connect;      // median microseconds of a short connection
  std::vector<double> ConnectAdded; // over no service in the same round
};

struct TResults {
  bool Complete = false;
  std::string Failure;
  std::array<TRuns, ConfigCount> Runs;
};

bool MeasureConnections(TRuns& Runs, std::string& Failure);

bool RunOnce(TConfig Config, TRuns& Runs, std::string& Failure) {
  std::unique_ptr<TService> service;
  std::unique_ptr<TPassthrough> passthrough;
  if (Config == cfDivert || Config == cfSniff) service = std::make_unique<TService>(Config == cfSniff);
  if (Config == cfSpreadOneQueue) service = std::make_unique<TService>(false, 1);
  if (Config == cfSpreadQueues) service = std::make_unique<TService>(false);
  if (Config == cfLibrary) {
    passthrough = std::make_unique<TPassthrough>();
    if (!passthrough->Ready()) {
      Failure = "cannot open the library's handles";
      return false;
    }
  }
  const double cpuBefore = service ? service->CpuSeconds() : 0;
  const uint64_t countedBefore = service ? service->CountedBytes() : 0;
  uint64_t serverBytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const double rate = Spread(Config) ? MeasureSpreadStreams(&serverBytes)
                                     : qvtest::MeasureTcpThroughput(*Pair, Duration, 5301, &serverBytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rate <= 0) {
    Failure = "the TCP stream did not come about";
    return false;
  }
  Runs.Rates.push_back(rate);
  if (!service) return Spread(Config) || MeasureConnections(Runs, Failure);
  // Copies reach a sniffing service up to a flush time late.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double cpuShare = (service->CpuSeconds() - cpuBefore) / seconds;
  Runs.CpuShares.push_back(cpuShare);
  if (cpuShare <= 0) {
    Failure = "the service's threads used no processor time: the benchmark did not find them";
    return false;
  }
  const double counted =
      static_cast<double>(service->CountedBytes() - countedBefore) / static_cast<double>(serverBytes);
  Runs.Counted.push_back(counted);
  if (counted < LeastCounted) {
    Failure = "the service counted only " + std::to_string(counted) + " of the stream's bytes";
    return false;
  }
  return Spread(Config) || MeasureConnections(Runs, Failure);
}

bool MeasureConnections(TRuns& Runs, std::string& Failure) {
  const double connect = ShortConnectionMicroseconds();
  if (connect <= 0) {
    Failure = "a short connection failed";
    return false;
  }
  Runs.Connect.push_back(connect);
  return true;
}

const TResults& Results() {
  static TResults results = [] {
    TResults measured;
    for (int round = 0; round < Rounds; ++round) {
      for (int step = 0; step < ConfigCount; ++step) {
        auto config = static_cast<TConfig>((round + step) % ConfigCount);
        if (!RunOnce(config, measured.Runs[config], measured.Failure)) return measured;
      }
      for (int config = 0; config < ConfigCount; ++config) {
        const TConfig base = Spread(static_cast<TConfig>(config)) ? cfSpreadNoService : cfNoService;
        measured.Runs[config].Ratios.push_back(measured.Runs[config].Rates.back() / measured.Runs[base].Rates.back());
      }
      TRuns& divert = measured.Runs[cfDivert];
      divert.OfLibrary.push_back(divert.Rates.back() / measured.Runs[cfLibrary].Rates.back());
      for (const TConfig config : {cfDivert, cfSniff, cfLibrary})
        measured.Runs[config].ConnectAdded.push_back(measured.Runs[config].Connect.back() -
                                                     measured.Runs[cfNoService].Connect.back());
    }
    measured.Complete = true;
    return measured;
  }();
  return results;
}

using qvtest::Median;

void BM_Tcp(benchmark::State& State, TConfig Config) {
  if (!Pair || !Driver) {
    State.SkipWithError("no network namespaces or no library");
    return;
  }
  const TResults& results = Results();
  if (!results.Complete) {
    State.SkipWithError(("a run failed: " + results.Failure).c_str());
    return;
  }
  const TRuns& runs = results.Runs[Config];
  for (auto _ : State)
    State.SetIterationTime(static_cast<double>(runs.Rates.size()) * std::chrono::duration<double>(Duration).count());
  const auto [rateMin, rateMax] = std::minmax_element(runs.Rates.begin(), runs.Rates.end());
  State.counters["Gbit/s"] = Median(runs.Rates) * 8 / 1e9;
  State.counters["Gbit/s_min"] = *rateMin * 8 / 1e9;
  State.counters["Gbit/s_max"] = *rateMax * 8 / 1e9;
  if (!runs.Connect.empty()) State.counters["connect_us"] = Median(runs.Connect);
  if (!runs.ConnectAdded.empty()) State.counters["connect_added_us"] = Median(runs.ConnectAdded);
  if (Config == cfNoService || Config == cfSpreadNoService) return;
  const auto [ratioMin, ratioMax] = std::minmax_element(runs.Ratios.begin(), runs.Ratios.end());
  State.counters["ratio"] = Median(runs.Ratios);
  State.counters["ratio_min"] = *ratioMin;
  State.counters["ratio_max"] = *ratioMax;
  if (Config == cfLibrary) return;
  if (Config == cfDivert) State.counters["of_library"] = Median(runs.OfLibrary);
  State.counters["cpu"] = Median(runs.CpuShares);
  if (Spread(Config)) State.counters["spread_cpu_per_gbit"] = Median(runs.CpuShares) / (Median(runs.Rates) * 8 / 1e9);
  State.counters["counted_min"] = *std::min_element(runs.Counted.begin(), runs.Counted.end());
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& [name, config] :
       {std::pair{"CaptureNoService", cfNoService}, std::pair{"CaptureDivert", cfDivert},
        std::pair{"CaptureSniff", cfSniff}, std::pair{"CaptureLibraryAlone", cfLibrary},
        std::pair{"SpreadNoService", cfSpreadNoService}, std::pair{"SpreadDivertOneQueue", cfSpreadOneQueue},
        std::pair{"SpreadDivertQueues", cfSpreadQueues}})
    benchmark::RegisterBenchmark(name, BM_Tcp, config)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  const std::string missing = qvtest::NamespacesUnavailable();
  if (missing.empty()) {
    try {
      Pair = std::make_unique<qvtest::TNamespacePair>();
      std::string script;
      for (int stream = 0; stream < SpreadStreams; ++stream)
        script += "ip addr add " + SpreadAddress(stream) + "/24 dev qvb && ";
      qvtest::TNamespacePair::ExecOrRaise(Pair->NameB(), {"sh", "-c", script + "true"});
      Driver = std::make_unique<TWinDivertLibrary>(QV_DRIVER_PATH);
    } catch (const std::exception& Error) {
      std::fprintf(stderr, "%s\n", Error.what());
    }
  } else {
    std::fprintf(stderr, "Skipped: %s\n", missing.c_str());
  }
  std::fprintf(stderr, "%d rounds of %lld ms per configuration, in turns; medians (ratios per round)\n", Rounds,
               static_cast<long long>(Duration.count()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool failed = Pair && Driver && !Results().Complete;
  Driver.reset();
  Pair.reset();
  if (failed) std::fprintf(stderr, "FAILED: %s\n", Results().Failure.c_str());
  return failed ? 1 : 0;
}
