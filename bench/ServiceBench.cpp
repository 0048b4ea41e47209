// The whole service measured with real traffic. QVCore (this build, with the real
// packet-diversion library beside it) runs in network namespace S; a server runs in
// namespace B, reached from S over one veth pair and from namespace F (no service) over
// another, at 198.18.N.x (outside the ranges the service leaves alone by default). The
// traffic comes from ServiceBenchClient, one process per run, and what the service saw is
// read through its command port as a console reads it. Every figure is a ratio or an error
// taken side by side in one run, over interleaved rounds, as a median; a run the service
// did not count fails the benchmark. Needs root; prints why it skips otherwise.
//
// Throughput runs over 1 and 4 connections: the service copying (sniff), the service
// diverting for an unlimited program, and, for reference, the kernel's own HTB shaper with
// a class far above the link on the path to F, each against no rules in the same round.
// The last column gives the service's processor time from its /proc counters: per gigabit
// moved for throughput, as a share of a core for the quiet figures.
//
//   ServiceBench           the whole table (QV_BENCH_ROUNDS rounds, 5; QV_BENCH_SECONDS per
//                          throughput run, 2; the idle figure over 60 s; limits over 10 s)
//   ServiceBench --smoke   one short round of each figure (under 30 s), for a quick check
//   ServiceBench [--smoke] --only idle,throughput,attribution,limits,switch,delay,priorities,table
//                          only the figures named (e.g. to measure one fault before and after);
//                          QV_BENCH_RATES=1,100 limits the limit figures to those rates (KiB/s);
//                          QV_BENCH_CC=cubic runs TCP with that congestion control (the computer's otherwise)
//
// Counting: the service counts each IP packet it sees at its full length. The program's
// side is its payload plus, per TCP segment its sockets received or sent (TCP_INFO), 52
// bytes of headers (IPv4 20, TCP 20, timestamps 12), and 8 more for each connection's
// SYN and SYN-ACK (their options); the kernel's segment offloads make the service see
// fewer, larger packets, so the figure compares against that bound.
//
// Limits: a limit charges whole IP packets, headers included, so its accuracy is judged on
// the bytes the service passed in the window (its own counters, read at the window's start
// and end); the program's payload (bytes read, or bytes the server acknowledged of an
// upload) stands beside it. At a low limit the window holds few packets, so an error within
// one packet (1,500 bytes) of the window's bytes also counts as met.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "Common.Base64.h"
#include "Common.Catalogue.h"
#include "Common.Shaping.h"
#include "Common.Streaming.h"
#include "Support/BenchRounds.h"
#include "Support/NetworkNamespaces.h"
#include "Support/ServiceProcess.h"
#include "Support/TrafficProbe.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qvtest::Median;
using qvtest::TNamespaceScope;
using qvtest::TSocket;

constexpr uint16_t DownloadPort = 6202, UploadPort = 6203, EchoPort = 6204;
// A download whose sender's buffer holds a long round trip's window (the computer's
// largest send buffer would bound a 100 ms path's rate before the receive window does).
constexpr uint16_t LongDownloadPort = 6205;
constexpr int LongSendBuffer = 64 << 20;
constexpr double HeaderBytes = 52;
// A connection's SYN and SYN-ACK carry 8 bytes of options more (maximum segment size,
// selective acknowledgements, window scale) than the timestamps of other segments.
constexpr double HandshakeOptionBytes = 8;

bool Smoke = false;
std::string Only; // the figures to measure, separated by commas; empty for all

bool Measures(const std::string& Figure) {
  return Only.empty() || ("," + Only + ",").find("," + Figure + ",") != std::string::npos;
}
// QV_BENCH_VERBOSE=1 prints each run's figures to standard error.
const bool Verbose = std::getenv("QV_BENCH_VERBOSE") != nullptr;

// A run that cannot give its figure; main reports it after the service, the clients and
// the namespaces are gone.
struct EBenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Fail(const std::string& What) { throw EBenchFailure(What); }

// Namespaces S (the service), F (no service) and B (the server), S and F each joined to B.
class TBenchNetwork {
public:
  TBenchNetwork() {
    const int net = (getpid() % 120) * 2;
    FTag = std::to_string(getpid());
    S = "qvb" + FTag + "s", F = "qvb" + FTag + "f", B = "qvb" + FTag + "b";
    ServerFromS = "198.18." + std::to_string(net) + ".2";
    ServerFromF = "198.18." + std::to_string(net + 1) + ".2";
    try {
      {
        qvtest::TNamespaceChangeLock changing;
        for (const auto& name : {S, F, B})
          qvtest::RunOrRaise({"ip", "netns", "add", name});
      }
      Join(S, "qvs", "198.18." + std::to_string(net) + ".1/24", "qvbs", ServerFromS + "/24");
      Join(F, "qvf", "198.18." + std::to_string(net + 1) + ".1/24", "qvbf", ServerFromF + "/24");
      for (const auto& name : {S, F, B})
        Exec(name, {"ip", "link", "set", "lo", "up"});
    } catch (const std::exception& error) {
      Remove();
      throw;
    }
  }
  ~TBenchNetwork() { Remove(); }

  std::string S, F, B, ServerFromS, ServerFromF;

private:
  void Join(const std::string& Side, const std::string& Device, const std::string& Address,
            const std::string& ServerDevice, const std::string& ServerAddress) {
    qvtest::RunOrRaise(
        {"ip", "link", "add", Device, "netns", Side, "type", "veth", "peer", "name", ServerDevice, "netns", B});
    Exec(Side, {"ip", "addr", "add", Address, "dev", Device});
    Exec(B, {"ip", "addr", "add", ServerAddress, "dev", ServerDevice});
    Exec(Side, {"ip", "link", "set", Device, "up"});
    Exec(B, {"ip", "link", "set", ServerDevice, "up"});
  }
  static void Exec(const std::string& Namespace, std::vector<std::string> Arguments) {
    qvtest::TNamespacePair::ExecOrRaise(Namespace, std::move(Arguments));
  }
  void Remove() {
    qvtest::TNamespaceChangeLock changing;
    for (const auto& name : {S, F, B})
      if (!name.empty()) qvtest::RunQuietly({"ip", "netns", "del", name});
  }
  std::string FTag;
};

// The server in B: a source that sends to every connection until it closes, a sink that
// reads, and an echo.
class TServer {
public:
  explicit TServer(const std::string& Namespace) {
    TNamespaceScope inside(Namespace);
    for (const uint16_t port : {DownloadPort, UploadPort, EchoPort, LongDownloadPort}) {
      sockaddr_storage local{};
      const socklen_t length = qvtest::MakeAddress("0.0.0.0", port, local);
      TSocket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0 || listen(listener.Get(), 256) != 0)
        Fail("the server cannot listen");
      FThreads.emplace_back([fd = listener.Get(), port] {
        for (int connection; (connection = accept(fd, nullptr, nullptr)) >= 0;) {
          // QV_BENCH_CC=cubic: another congestion control than the computer's (the clients too).
          if (const char* control = std::getenv("QV_BENCH_CC"))
            setsockopt(connection, IPPROTO_TCP, TCP_CONGESTION, control, static_cast<socklen_t>(std::strlen(control)));
          std::thread(Serve, connection, port).detach();
        }
      });
      FListeners.push_back(std::move(listener));
    }
  }
  ~TServer() {
    for (auto& listener : FListeners)
      shutdown(listener.Get(), SHUT_RDWR);
    for (auto& thread : FThreads)
      thread.join();
  }

private:
  static void Serve(int Descriptor, uint16_t Port) {
    TSocket connection(Descriptor);
    std::vector<char> chunk(65536, 'd');
    if (Port == LongDownloadPort)
      setsockopt(Descriptor, SOL_SOCKET, SO_SNDBUFFORCE, &LongSendBuffer, sizeof LongSendBuffer);
    if (Port == DownloadPort || Port == LongDownloadPort)
      while (send(Descriptor, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    else
      for (ssize_t n; (n = recv(Descriptor, chunk.data(), chunk.size(), 0)) > 0;)
        if (Port == EchoPort && send(Descriptor, chunk.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  std::vector<TSocket> FListeners;
  std::vector<std::thread> FThreads;
};

// The service keeps controls per program (its file): each role of the benchmark runs its
// own copy of ServiceBenchClient, so that a limit on one leaves the others free.
enum TRole { rlStream, rlHolder, rlLimited, rlFirst, rlSecond, rlDelayed, rlPing, rlAttributed };
std::string ClientProgram(int Role) {
  static const qvtest::TempFolder folder;
  const auto copy = folder.Path() / ("ServiceBenchClient" + std::to_string(Role));
  if (!std::filesystem::exists(copy)) std::filesystem::copy_file(QV_BENCH_CLIENT, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  return copy.string();
}

// One ServiceBenchClient run in a namespace: its line of figures, then it stays until
// the object goes.
class TClient {
public:
  TClient(const std::string& Namespace, int Role, std::vector<std::string> Arguments) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
    Arguments.insert(Arguments.begin(), ClientProgram(Role));
    std::vector<char*> argv;
    for (auto& argument : Arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int error;
    {
      TNamespaceScope inside(Namespace);
      error = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    FInput = TSocket(in[1]);
    FOutput = TSocket(out[0]);
    if (error != 0) Fail("cannot start the client");
  }
  ~TClient() {
    FInput = TSocket();
    if (FPid > 0) waitpid(FPid, nullptr, 0);
  }
  uint32_t Pid() const { return static_cast<uint32_t>(FPid); }
  // Lets a client started with "--go" begin.
  void Go() {
    if (write(FInput.Get(), "\n", 1) != 1) Fail("a client ended before it began");
  }
  // The figures of its line (waits for it; fails when the client failed).
  std::vector<double> Figures(std::chrono::seconds Timeout = 120s) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (line.find('\n') == std::string::npos) {
      pollfd polled{FOutput.Get(), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      char chunk[256];
      ssize_t n = 0;
      if (left.count() <= 0 || poll(&polled, 1, static_cast<int>(left.count())) != 1 ||
          (n = read(FOutput.Get(), chunk, sizeof chunk)) <= 0)
        Fail("a client failed (see its message above)");
      line.append(chunk, static_cast<size_t>(n));
    }
    std::istringstream fields(line);
    std::vector<double> figures;
    for (double value; fields >> value;)
      figures.push_back(value);
    return figures;
  }

private:
  pid_t FPid = -1;
  TSocket FInput, FOutput;
};

// The service's command port, as a console uses it.
class TConsoleLink {
public:
  explicit TConsoleLink(std::string Namespace) : FNamespace(std::move(Namespace)) {}

  // Each command on a connection of its own, or on Kept, a console's kept-alive connection.
  std::string Send(TXMLCommand Command, const std::function<void(TCommandWriter&)>& Payload = {},
                   httplib::Client* Kept = nullptr) const {
    std::string request;
    TCommandWriter writer(request);
    writer.SetCommand(Command);
    if (Payload) Payload(writer);
    writer.Save();
    TNamespaceScope inside(FNamespace);
    httplib::Client own("127.0.0.1", qvtest::TServiceProcess::Port);
    own.set_tcp_nodelay(true); // as the console's client: a request's head and body go out at once
    httplib::Client& client = Kept != nullptr ? *Kept : own;
    client.set_read_timeout(30, 0);
    const auto result =
        client.Post("/", {{"Authorization", "Basic " + EncodeBase64Line("admin:")}}, request, "text/xml");
    if (!result || result->status != 200 || result->body.find("<status><value>1</value>") == std::string::npos)
      Fail("the service refused a command: " + (result ? result->body : std::string("no reply")));
    return result->body;
  }

  // What the process table shows for Pid: received and sent bytes; -1 when it is not there.
  std::pair<double, double> Bytes(uint32_t Pid) const {
    const std::string table = Send(XmlGetProcessTable, [](TCommandWriter& W) { W.WriteBool(NodeOnline, false); });
    const size_t at = table.find("<pid>" + std::to_string(Pid) + "</pid>");
    if (at == std::string::npos) return {-1, -1};
    const std::string item = table.substr(at, table.find("</item>", at) - at);
    std::smatch recv, send;
    std::regex_search(item, recv, std::regex("<recv-bytes>([0-9]+)</recv-bytes>"));
    std::regex_search(item, send, std::regex("<send-bytes>([0-9]+)</send-bytes>"));
    return {recv.empty() ? 0 : std::stod(recv[1]), send.empty() ? 0 : std::stod(send[1])};
  }
  // Every listed process's received plus sent bytes, by process identifier.
  std::map<uint32_t, double> AllBytes() const {
    const std::string table = Send(XmlGetProcessTable, [](TCommandWriter& W) { W.WriteBool(NodeOnline, false); });
    std::map<uint32_t, double> bytes;
    const std::regex item("<pid>([0-9]+)</pid>.*?<recv-bytes>([0-9]+)</recv-bytes>.*?<send-bytes>([0-9]+)</");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), item); it != std::sregex_iterator(); ++it)
      bytes[static_cast<uint32_t>(std::stoul((*it)[1]))] = std::stod((*it)[2]) + std::stod((*it)[3]);
    return bytes;
  }

  void WaitListed(uint32_t Pid) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Bytes(Pid).first < 0)
      if (std::chrono::steady_clock::now() > deadline)
        Fail("process " + std::to_string(Pid) + " never listed");
      else
        std::this_thread::sleep_for(50ms);
  }

  void SetControl(uint32_t Pid, TCtrlType Type, int RecvValue = 0, int SendValue = 0) const {
    const bool delay = Type == ctDelayed;
    Send(XmlSetProcessLimit, [&](TCommandWriter& W) {
      W.WriteCardinal(NodePid, Pid);
      W.WriteInteger(NodeRecvLimit, delay ? 0 : RecvValue);
      W.WriteInteger(NodeSendLimit, delay ? 0 : SendValue);
      W.WriteInteger(NodeRecvDelay, delay ? RecvValue : 0);
      W.WriteInteger(NodeSendDelay, delay ? SendValue : 0);
      W.WriteCardinal(NodeCtrlType, static_cast<uint32_t>(Type));
    });
  }
  void SetPriority(uint32_t Pid, TPriority Priority) const {
    Send(XmlSetProcessPriority, [&](TCommandWriter& W) {
      W.WriteCardinal(NodePid, Pid);
      W.WriteInteger(NodePriority, Priority);
    });
  }
  void SetDeviceLimit(int Limit) const {
    Send(XmlSetDeviceLimit, [&](TCommandWriter& W) {
      W.WriteInteger(NodeRecvLimit, Limit);
      W.WriteInteger(NodeSendLimit, Limit);
      W.WriteInteger(NodeRecvDelay, 0);
      W.WriteInteger(NodeSendDelay, 0);
      W.WriteCardinal(NodeCtrlType, Limit > 0 ? ctLimited : ctRegular);
    });
  }

  // Waits until the packet library diverts (true) or only copies (false) in the namespace.
  void WaitMode(bool Divert) const {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      const bool diverts = qvtest::RunCapturing({"ip", "netns", "exec", FNamespace, "iptables-save"}).find("NFQUEUE") !=
                           std::string::npos;
      if (diverts == Divert) return;
      if (std::chrono::steady_clock::now() > deadline) Fail(Divert ? "never diverted" : "never back to sniff mode");
      std::this_thread::sleep_for(100ms);
    }
  }

private:
  std::string FNamespace;
};

// One row of the table. Cpu: what the service's own processor time (its /proc counters)
// came to while the row was measured, where the row measures it.
struct TRow {
  std::string Figure, Measured, Goal;
  bool Met;
  std::string Cpu;
};
std::vector<TRow> Rows;

void AddRow(const std::string& Figure, const std::string& Measured, const std::string& Goal, bool Met,
            const std::string& Cpu = "") {
  Rows.push_back({Figure, Measured, Goal, Met, Cpu});
  std::printf("  %-44s %-34s %-28s %-6s %s\n", Figure.c_str(), Measured.c_str(), Goal.c_str(), Met ? "met" : "MISSED",
              Cpu.c_str());
  std::fflush(stdout);
}

std::string Text(const char* Format, double A, double B = 0, double C = 0) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, Format, A, B, C);
  return buffer;
}

std::string Ms(int Value) { return std::to_string(Value); }

// How often the threads of process Pid have been given a processor so far (each a
// wake-up, or a turn back after being preempted): the scheduler's count of every thread
// that runs now.
double WakeUps(pid_t Pid) {
  double count = 0;
  std::error_code failed;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", failed)) {
    std::ifstream stat(task.path() / "schedstat");
    double runTime = 0, waitTime = 0, turns = 0;
    if (stat >> runTime >> waitTime >> turns) count += turns;
  }
  return count;
}

// The computer's load over the last minute, to read beside figures that it bends.
double LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  loadavg >> load;
  return load;
}

// Keeps divert mode on while it lives: a program of its own holds a limit it never reaches.
class TDivertHold {
public:
  explicit TDivertHold(const std::string& Namespace, const TConsoleLink& Link)
      : FLink(Link), FHolder(Namespace, rlHolder, {"hold"}) {
    FHolder.Figures();
    FLink.WaitListed(FHolder.Pid());
    FLink.SetControl(FHolder.Pid(), ctLimited, 1000000, 1000000);
    FLink.WaitMode(true);
  }
  // Clears the limit and waits until the service only copies again.
  ~TDivertHold() {
    try {
      FLink.SetControl(FHolder.Pid(), ctRegular);
      FLink.WaitMode(false);
    } catch (const EBenchFailure&) {
    }
  }

private:
  const TConsoleLink& FLink;
  TClient FHolder;
};

struct TBench {
  TBenchNetwork& Net;
  qvtest::TServiceProcess& Service;
  TConsoleLink Link;
  int Rounds;
  int RunMs;

  // A download of RunMs over Streams connections in Namespace: bytes per second, with the
  // client kept until checked. CpuPerGbit: the service's processor time over the whole
  // download per gigabit it moved (cores per Gbit/s).
  double Download(const std::string& Namespace, const std::string& Server, int Streams,
                  std::vector<double>* Counted = nullptr, double* CpuPerGbit = nullptr) {
    const double cpuBefore = Service.ProcessorSeconds();
    TClient client(Namespace, rlStream,
                   {"download", Server, std::to_string(DownloadPort), "300", Ms(RunMs), std::to_string(Streams)});
    const auto figures = client.Figures();
    if (CpuPerGbit != nullptr)
      *CpuPerGbit = (Service.ProcessorSeconds() - cpuBefore) / std::max(1.0, figures[1] * 8 / 1e9);
    if (Verbose)
      std::fprintf(stderr, "download in %s: %.0f bytes in the window, %.0f in all\n", Namespace.c_str(), figures[0],
                   figures[1]);
    if (Counted != nullptr) {
      const auto [recv, send] = Link.Bytes(client.Pid());
      // Below a hundredth the service did not see the stream, and its ratio would mean nothing.
      if (recv < 0.01 * figures[1])
        Fail(
            Text("the service counted %.0f of %.0f bytes of a download: it did not see the traffic", recv, figures[1]));
      if (Verbose)
        std::fprintf(stderr, "  counted %.0f received, %.0f sent; segments %.0f in, %.0f out\n", recv, send, figures[2],
                     figures[3]);
      Counted->push_back(recv / figures[1]);
      Counted->push_back(recv / (figures[1] + HeaderBytes * figures[2]));
      Counted->push_back(send / (HeaderBytes * figures[3]));
    }
    return figures[0] * 1000.0 / RunMs;
  }

  // The kernel's own shaper beside the service: an HTB class far above the link on the
  // server's side of the path to F (what a download's data leaves through), no service.
  class TKernelShaper {
  public:
    TKernelShaper(const std::string& Namespace, const std::string& Device) : FNamespace(Namespace), FDevice(Device) {
      Tc({"qdisc", "replace", "dev", FDevice, "root", "handle", "1:", "htb", "default", "10"});
      Tc({"class", "add", "dev", FDevice, "parent", "1:", "classid", "1:10", "htb", "rate", "100gbit", "ceil",
          "100gbit"});
    }
    ~TKernelShaper() {
      try {
        Tc({"qdisc", "del", "dev", FDevice, "root"});
      } catch (const std::exception&) {
      }
    }
    // What the class has sent: a download that passed it by would measure the bare link.
    double SentBytes() const {
      const std::string command =
          "ip netns exec " + FNamespace + " tc -s class show dev " + FDevice + " classid 1:10 2>/dev/null";
      std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
      if (!pipe) Fail("cannot read the kernel shaper's counters");
      std::string text;
      char chunk[512];
      while (std::fgets(chunk, sizeof(chunk), pipe.get()) != nullptr)
        text += chunk;
      std::smatch match;
      if (!std::regex_search(text, match, std::regex("Sent ([0-9]+) bytes")))
        Fail("the kernel shaper's class has no counters: " + text);
      return std::stod(match[1]);
    }

  private:
    void Tc(std::vector<std::string> Arguments) {
      Arguments.insert(Arguments.begin(), "tc");
      qvtest::TNamespacePair::ExecOrRaise(FNamespace, std::move(Arguments));
    }
    std::string FNamespace, FDevice;
  };

  void Throughput() {
    TClient holder(Net.S, rlHolder, {"hold"});
    holder.Figures();
    Link.WaitListed(holder.Pid());
    enum TMode { mdSniff, mdDivert, mdKernel };
    constexpr int StreamCounts[] = {1, 4};
    // By mode and stream count: the ratios to no rules, and the service's processor time
    // per gigabit.
    std::vector<double> ratio[3][2], cpu[3][2];
    std::vector<double> payloadCounted, recvCounted, sendCounted;
    for (int round = 0; round < Rounds; ++round) {
      for (const TMode mode : {mdSniff, mdDivert, mdKernel}) {
        const bool diverting = mode == mdDivert;
        if (diverting) Link.SetControl(holder.Pid(), ctLimited, 100, 100);
        Link.WaitMode(diverting);
        std::unique_ptr<TKernelShaper> shaper;
        for (int streams = 0; streams < 2; ++streams) {
          std::vector<double> counted;
          double free = 0, served = 0, perGbit = 0;
          // Each round in the other order.
          for (int turn = 0; turn < 2; ++turn) {
            const bool freeTurn = (turn + round) % 2 == 0;
            if (mode == mdKernel) shaper = freeTurn ? nullptr : std::make_unique<TKernelShaper>(Net.B, "qvbf");
            if (freeTurn)
              free = Download(Net.F, Net.ServerFromF, StreamCounts[streams]);
            else if (mode == mdKernel) {
              served = Download(Net.F, Net.ServerFromF, StreamCounts[streams]);
              if (shaper->SentBytes() < served * RunMs / 1000.0)
                Fail("the kernel shaper's class carried less than the download received");
            } else
              served = Download(Net.S, Net.ServerFromS, StreamCounts[streams], &counted, &perGbit);
          }
          shaper.reset();
          ratio[mode][streams].push_back(served / free);
          cpu[mode][streams].push_back(perGbit);
          if (mode == mdKernel) continue;
          payloadCounted.push_back(counted[0]);
          recvCounted.push_back(counted[1]);
          sendCounted.push_back(counted[2]);
        }
        if (diverting) Link.SetControl(holder.Pid(), ctRegular);
      }
    }
    const auto figure = [&](TMode Mode) {
      const auto& one = ratio[Mode][0];
      const auto& four = ratio[Mode][1];
      return Text("%.3f / %.3f (min %.3f", Median(one), Median(four), *std::min_element(one.begin(), one.end())) +
             Text(" / %.3f)", *std::min_element(four.begin(), four.end()));
    };
    const auto cpuText = [&](TMode Mode) {
      return Text("CPU %.3f / %.3f core per Gbit/s", Median(cpu[Mode][0]), Median(cpu[Mode][1]));
    };
    const double kernelOne = Median(ratio[mdKernel][0]), kernelFour = Median(ratio[mdKernel][1]);
    AddRow("kernel HTB, class above the link, 1 / 4 str.", figure(mdKernel), "(the reference)", true);
    AddRow("sniff mode throughput, 1 / 4 streams", figure(mdSniff), ">= 0.97",
           Median(ratio[mdSniff][0]) >= 0.97 && Median(ratio[mdSniff][1]) >= 0.97, cpuText(mdSniff));
    const double divertOne = Median(ratio[mdDivert][0]), divertFour = Median(ratio[mdDivert][1]);
    AddRow("divert throughput, unlimited program, 1 / 4", figure(mdDivert), ">= 0.90 and >= kernel HTB",
           divertOne >= 0.90 && divertFour >= 0.90 && divertOne >= kernelOne && divertFour >= kernelFour,
           cpuText(mdDivert));
    const double divertCpu = std::max(Median(cpu[mdDivert][0]), Median(cpu[mdDivert][1]));
    AddRow("service CPU per Gbit/s while diverting", Text("%.3f core", divertCpu), "<= 0.05 core", divertCpu <= 0.05);
    Counting(payloadCounted, recvCounted, sendCounted);
    Link.WaitMode(false);
  }

  // Received: offloads join segments, so the service's count lies between the payload and
  // the payload with a header per segment. Sent (a download's acknowledgements): one
  // header per segment.
  void Counting(const std::vector<double>& Payload, const std::vector<double>& Recv, const std::vector<double>& Send) {
    const double payload = Median(Payload), recv = Median(Recv), send = Median(Send);
    AddRow("counting, received (of payload; of +headers)", Text("%.4f; %.4f", payload, recv),
           "payload-0.5% .. +headers+0.5%", payload >= 0.995 && recv <= 1.005);
    AddRow("counting, sent (acks; service/headers)", Text("%.4f", send), "1 +- 0.005", std::abs(send - 1) <= 0.005);
  }

  // The service's processor time over Seconds in which the benchmark does nothing, as a
  // share of a core, with how often its threads woke.
  struct TQuietCost {
    double Share, WakeUpsPerSecond;
    std::string Text() const { return ::Text("%.2f %% (%.1f wake-ups/s)", Share, WakeUpsPerSecond); }
  };
  TQuietCost QuietCost(int Seconds) const {
    const double before = Service.ProcessorSeconds(), wokeBefore = WakeUps(Service.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    return {(Service.ProcessorSeconds() - before) / Seconds * 100, (WakeUps(Service.Pid()) - wokeBefore) / Seconds};
  }

  void Idle() {
    const int seconds = Smoke ? 5 : 60;
    std::this_thread::sleep_for(5s); // the start's first scans of the processes
    const TQuietCost cost = QuietCost(seconds);
    AddRow("idle cost (" + std::to_string(seconds) + " s, % of a core)", cost.Text(), "< 0.5 %", cost.Share < 0.5);
  }

  // One program limited to 10 KiB/s and nothing moving: the service diverts, yet nothing
  // waits for its shaping.
  void IdleLimited() {
    const int seconds = Smoke ? 5 : 20;
    TClient holder(Net.S, rlHolder, {"hold"});
    holder.Figures();
    Link.WaitListed(holder.Pid());
    Link.SetControl(holder.Pid(), ctLimited, 10, 10);
    Link.WaitMode(true);
    std::this_thread::sleep_for(2s); // the switch's own work
    const TQuietCost cost = QuietCost(seconds);
    Link.SetControl(holder.Pid(), ctRegular);
    Link.WaitMode(false);
    AddRow("one program limited to 10 KiB/s, quiet (" + std::to_string(seconds) + " s)", cost.Text(), "< 2 % of a core",
           cost.Share < 2);
  }

  // What the service passed for a process, by its own counters, and when: halfway
  // through the request that read them.
  struct TPassed {
    double Recv, Send;
    std::chrono::steady_clock::time_point At;
  };
  TPassed Passed(uint32_t Pid) const {
    const auto asked = std::chrono::steady_clock::now();
    const auto [recv, send] = Link.Bytes(Pid);
    return {recv, send, asked + (std::chrono::steady_clock::now() - asked) / 2};
  }

  // A limited run's figures: the payload the program moved in the window (received: read;
  // sent: acknowledged by the server) and the IP bytes the service passed over the same
  // stretch of time (its counters read at the window's start and end). Each direction of
  // a run that moved none of it is 0.
  struct TLimitedRun {
    double RecvPayload = 0, SendPayload = 0, RecvPassed = 0, SendPassed = 0;
  };

  // A run of Mode under a limit of Rate KiB/s each way, put on before the client connects;
  // its first 2 s (the bucket's start) are not measured. The limit charges whole IP packets
  // (headers included), so what the service passed is the figure to hold against it.
  TLimitedRun LimitedRun(int Rate, int WindowMs, std::vector<std::string> Mode) {
    const std::string kind = Mode[0];
    Mode.insert(Mode.begin(), "--go");
    Mode.push_back("2000");
    Mode.push_back(Ms(WindowMs));
    // An upload's send buffer holds 50 ms of the limit (at least 16 KiB): large enough not
    // to bound a high limit (the acknowledged bytes are counted, not the written ones).
    if (kind == "upload") Mode.push_back(std::to_string(std::max(16384, Rate * 1024 / 20)));
    TClient client(Net.S, rlLimited, Mode);
    Link.WaitListed(client.Pid());
    Link.SetControl(client.Pid(), ctLimited, Rate, Rate);
    const auto started = std::chrono::steady_clock::now();
    client.Go();
    std::this_thread::sleep_until(started + 2s);
    const TPassed first = Passed(client.Pid());
    std::this_thread::sleep_until(started + 2s + std::chrono::milliseconds(WindowMs));
    const TPassed last = Passed(client.Pid());
    const auto figures = client.Figures();
    Link.SetControl(client.Pid(), ctRegular);
    // The service's bytes over exactly the window's length (the two readings lie a little
    // more or less apart).
    const double stretch =
        static_cast<double>(WindowMs) / std::chrono::duration<double, std::milli>(last.At - first.At).count();
    TLimitedRun run;
    run.RecvPassed = (last.Recv - first.Recv) * stretch;
    run.SendPassed = (last.Send - first.Send) * stretch;
    if (kind == "both")
      run.RecvPayload = figures[0], run.SendPayload = figures[1];
    else
      (kind == "upload" ? run.SendPayload : run.RecvPayload) = figures[0];
    if (Verbose) {
      std::fprintf(stderr, "  limited %s at %d KiB/s: figures", kind.c_str(), Rate);
      for (const double figure : figures)
        std::fprintf(stderr, " %.0f", figure);
      std::fprintf(stderr, "; the service passed %.0f in, %.0f out in the window\n", run.RecvPassed, run.SendPassed);
    }
    // A direction the program moved must have passed the service, or the run measured nothing.
    for (const auto& [payload, passed] :
         {std::pair{run.RecvPayload, run.RecvPassed}, {run.SendPayload, run.SendPassed}})
      if (payload > 0 && passed < 0.5 * payload)
        Fail(
            Text("the service passed %.0f bytes of a limited run's %.0f: it did not see the traffic", passed, payload));
    return run;
  }

  // One direction's error against the limit: of the IP bytes the service passed (judged)
  // and of the payload (for information). A 10 s window at a low limit holds few packets,
  // so one packet (1,500 bytes) of the window's bytes is shown beside it: the error is
  // met within +-2 % or within that one packet.
  struct TLimitError {
    double Passed, Payload, Packet;
    bool Met() const { return std::abs(Passed) <= std::max(0.02, Packet); }
  };
  static TLimitError ErrorOf(double Wanted, double Payload, double Passed) {
    return {Passed / Wanted - 1, Payload / Wanted - 1, 1500 / Wanted};
  }

  std::pair<TLimitError, TLimitError> LimitErrors(int Rate, int WindowMs, std::vector<std::string> Mode) {
    const auto run = LimitedRun(Rate, WindowMs, std::move(Mode));
    const double wanted = Rate * 1024.0 * WindowMs / 1000;
    return {ErrorOf(wanted, run.RecvPayload, run.RecvPassed), ErrorOf(wanted, run.SendPayload, run.SendPassed)};
  }

  void LimitRow(const std::string& Figure, const TLimitError& Recv, const TLimitError& Send) {
    AddRow(Figure,
           Text("%+.2f %%, %+.2f %%", Recv.Passed * 100, Send.Passed * 100) +
               Text(" (payload %+.1f, %+.1f; 1 packet %.2f %%)", Recv.Payload * 100, Send.Payload * 100,
                    Recv.Packet * 100),
           "IP bytes +-2 % or 1 packet", Recv.Met() && Send.Met());
  }

  void Limits() {
    std::vector<int> rates = Smoke ? std::vector<int>{100} : std::vector<int>{1, 10, 100, 1000, 10000, 100000};
    // QV_BENCH_RATES=1,100 measures only those limits (KiB/s).
    if (const char* only = std::getenv("QV_BENCH_RATES")) {
      rates.clear();
      std::istringstream list(only);
      for (std::string rate; std::getline(list, rate, ',');)
        rates.push_back(std::stoi(rate));
    }
    const int windowMs = Smoke ? 3000 : 10000;
    {
      const TDivertHold divert(Net.S, Link);
      // Each direction on its own: a download's acknowledgements leave through the same
      // limited queue as an upload's data, so a program doing both at once measures how
      // the two streams share it (the row after).
      for (const int rate : rates) {
        const auto recv =
            LimitErrors(rate, windowMs, {"download", Net.ServerFromS, std::to_string(DownloadPort)}).first;
        const auto send = LimitErrors(rate, windowMs, {"upload", Net.ServerFromS, std::to_string(UploadPort)}).second;
        LimitRow("limit accuracy at " + std::to_string(rate) + " KiB/s (recv, send)", recv, send);
      }
      if (!Smoke) {
        const int rate = 100;
        const auto [recv, send] = LimitErrors(
            rate, windowMs, {"both", Net.ServerFromS, std::to_string(DownloadPort), std::to_string(UploadPort)});
        LimitRow("  both directions at once, " + std::to_string(rate) + " KiB/s", recv, send);
      }
    }
    Link.WaitMode(false);
  }

  void Delay() {
    const int pings = Smoke ? 20 : 100;
    TClient reference(Net.S, rlPing, {"ping", Net.ServerFromS, std::to_string(EchoPort), std::to_string(pings), "0"});
    const double plain = reference.Figures()[0];
    const TDivertHold divert(Net.S, Link);
    std::vector<double> added;
    for (int round = 0; round < (Smoke ? 1 : 3); ++round) {
      // The exchanges begin once the delay is in force.
      TClient client(Net.S, rlDelayed,
                     {"--go", "ping", Net.ServerFromS, std::to_string(EchoPort), std::to_string(pings), "0"});
      Link.WaitListed(client.Pid());
      Link.SetControl(client.Pid(), ctDelayed, 100, 0);
      client.Go();
      added.push_back((client.Figures()[0] - plain) / 1000);
      Link.SetControl(client.Pid(), ctRegular);
    }
    TClient download(Net.S, rlDelayed,
                     {"--go", "download", Net.ServerFromS, std::to_string(LongDownloadPort), "2000", Ms(RunMs * 2)});
    Link.WaitListed(download.Pid());
    Link.SetControl(download.Pid(), ctDelayed, 100, 0);
    download.Go();
    const auto figures = download.Figures();
    Link.SetControl(download.Pid(), ctRegular);
    const double rate = figures[0] * 1000 / (RunMs * 2);
    const double delay = Median(added);
    AddRow("delay 100 ms: added round trip", Text("%.1f ms", delay), "100 +- 5 ms", std::abs(delay - 100) <= 5);
    // No collapse: the rate near what the receive window allows per round trip (the window
    // is about half the receive buffer).
    const double window = figures[4] / 2, roundTrip = (plain / 1000 + delay) / 1000;
    const double share = rate / (window / roundTrip);
    AddRow("delay 100 ms: download, rate / (window / RTT)",
           Text("%.2f (%.1f MiB/s, window %.0f KiB)", share, rate / 1048576, window / 1024), ">= 0.5 (no collapse)",
           share >= 0.5);
  }

  void Priorities() {
    const int limit = 1000; // KiB/s shared by the computer
    const int windowMs = Smoke ? 3000 : 8000;
    Link.SetDeviceLimit(limit);
    Link.WaitMode(true);
    for (const auto& [first, second, name] :
         {std::tuple{prHigh, prNormal, "High : Normal"}, std::tuple{prNormal, prLow, "Normal : Low"}}) {
      TClient a(Net.S, rlFirst,
                {"--go", "download", Net.ServerFromS, std::to_string(DownloadPort), "2000", Ms(windowMs)});
      TClient b(Net.S, rlSecond,
                {"--go", "download", Net.ServerFromS, std::to_string(DownloadPort), "2000", Ms(windowMs)});
      Link.WaitListed(a.Pid());
      Link.WaitListed(b.Pid());
      Link.SetPriority(a.Pid(), first);
      Link.SetPriority(b.Pid(), second);
      a.Go();
      b.Go();
      const auto ofA = a.Figures(), ofB = b.Figures();
      if (Verbose)
        std::fprintf(stderr, "  priorities: %.0f and %.0f read in the window; %.0f, %.0f in all\n", ofA[0], ofB[0],
                     ofA[1], ofB[1]);
      const double ratio = ofA[0] / std::max(1.0, ofB[0]);
      Link.SetPriority(a.Pid(), prNormal);
      Link.SetPriority(b.Pid(), prNormal);
      AddRow(std::string("priorities ") + name + " under a shared limit", Text("%.2f : 1", ratio), "near 5 : 1",
             ratio >= 4 && ratio <= 6);
    }
    Link.SetDeviceLimit(0);
    Link.WaitMode(false);
  }

  void Attribution(bool Diverting) {
    const int programs = 10, each = Smoke ? 20 : 100;
    std::unique_ptr<TDivertHold> divert;
    if (Diverting) divert = std::make_unique<TDivertHold>(Net.S, Link);
    const auto before = Link.AllBytes();
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < programs; ++i)
      clients.push_back(
          std::make_unique<TClient>(Net.S, rlAttributed + i,
                                    std::vector<std::string>{"--go", "connections", Net.ServerFromS,
                                                             std::to_string(EchoPort), std::to_string(each), "2000"}));
    int right = 0;
    double worst = 1;
    std::vector<std::vector<double>> figures;
    for (auto& client : clients)
      Link.WaitListed(client->Pid());
    for (auto& client : clients)
      client->Go();
    for (auto& client : clients)
      figures.push_back(client->Figures());
    std::this_thread::sleep_for(1500ms); // the last copies of the closed connections
    for (size_t i = 0; i < clients.size(); ++i) {
      const auto [recv, send] = Link.Bytes(clients[i]->Pid());
      // The segment counts cover each connection from its SYN to its last acknowledgement.
      const double recvBound = figures[i][1] + HeaderBytes * figures[i][2] + HandshakeOptionBytes * each;
      const double sendBound = figures[i][0] + HeaderBytes * figures[i][3] + HandshakeOptionBytes * each;
      if (Verbose)
        std::fprintf(stderr, "  program %zu: counted %.0f received, %.0f sent of %.0f / %.0f (+ headers %.0f / %.0f)\n",
                     i, recv, send, figures[i][1], figures[i][0], recvBound, sendBound);
      worst = std::min({worst, recv / recvBound, send / sendBound});
      if (recv >= figures[i][1] && recv <= recvBound * 1.005 && send >= figures[i][0] && send <= sendBound * 1.005)
        ++right;
    }
    double elsewhere = 0;
    for (const auto& [pid, bytes] : Link.AllBytes()) {
      bool client = false;
      for (const auto& c : clients)
        client = client || c->Pid() == pid;
      if (!client) elsewhere += bytes - (before.count(pid) ? before.at(pid) : 0);
    }
    AddRow(std::to_string(programs * each) + " connections of 10 programs, half < 1 ms" +
               (Diverting ? ", divert" : ", sniff"),
           Text("%.0f of 10 right (least %.3f), %.0f bytes elsewhere", right, worst, elsewhere),
           "10 of 10, 0 elsewhere", right == programs && elsewhere <= 0);
  }

  // A download at full speed while the service switches to diverting (a limit it never
  // reaches put on another program 2 s in) and back 2 s later: every byte the program
  // received counts, headers aside, across both switches.
  void Switch() {
    TClient client(Net.S, rlStream, {"download", Net.ServerFromS, std::to_string(DownloadPort), "300", "6000", "1"});
    std::this_thread::sleep_for(2s);
    {
      const TDivertHold divert(Net.S, Link);
      std::this_thread::sleep_for(2s);
    }
    const auto figures = client.Figures();
    std::this_thread::sleep_for(1500ms); // the last copies
    const double counted = Link.Bytes(client.Pid()).first;
    const double payload = figures[1];
    const double bound = payload + HeaderBytes * figures[2];
    AddRow(
        "a download across a switch to divert and back",
        Text("%.4f of payload, %.4f of payload + headers (%.0f MB)", counted / payload, counted / bound, payload / 1e6),
        ">= 1 of payload", counted >= payload);
  }

  // 8 consoles, each on a kept-alive connection, send Command once a second, a console
  // every 125 ms, for Length (and until Until is set, when given): the times of the replies.
  std::vector<double> Poll(TXMLCommand Command, const std::function<void(TCommandWriter&)>& Payload,
                           std::chrono::seconds Length, const std::atomic<bool>* Until = nullptr) {
    std::atomic<bool> failed{false};
    std::vector<std::vector<double>> times(8);
    const auto begin = std::chrono::steady_clock::now(), end = begin + Length;
    std::vector<std::thread> consoles;
    for (int i = 0; i < 8; ++i)
      consoles.emplace_back([&, i] {
        try {
          httplib::Client connection("127.0.0.1", qvtest::TServiceProcess::Port);
          connection.set_keep_alive(true);
          connection.set_tcp_nodelay(true); // as the console's kept-alive connection
          for (auto next = begin + i * 125ms; next < end || (Until != nullptr && !*Until); next += 1s) {
            std::this_thread::sleep_until(next);
            const auto start = std::chrono::steady_clock::now();
            Link.Send(Command, Payload, &connection);
            times[static_cast<size_t>(i)].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          }
        } catch (const EBenchFailure&) {
          failed = true;
        }
      });
    for (auto& console : consoles)
      console.join();
    if (failed) Fail("a console's request failed");
    std::vector<double> all;
    for (const auto& list : times)
      all.insert(all.end(), list.begin(), list.end());
    if (all.empty()) Fail("no console's request was answered");
    return all;
  }

  void ProcessTableReply() {
    // Sleeping processes up to 1,000 on the computer, 8 consoles polling once a second.
    struct TSleepers {
      std::vector<pid_t> Pids;
      ~TSleepers() {
        for (const pid_t pid : Pids)
          kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
      }
    } sleepers;
    int present = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
      present += std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) ? 1 : 0;
    for (int i = present; i < 1000; ++i) {
      pid_t pid = -1;
      char sleep[] = "sleep", length[] = "600";
      char* argv[] = {sleep, length, nullptr};
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) sleepers.Pids.push_back(pid);
    }
    std::this_thread::sleep_for(3s); // the process table reads them
    // Packets wait for the table's lock only where the service holds them: divert mode.
    const TDivertHold divert(Net.S, Link);
    const int pings = Smoke ? 2000 : 20000;
    TClient quiet(Net.S, rlPing, {"ping", Net.ServerFromS, std::to_string(EchoPort), std::to_string(pings), "0"});
    const auto quietTrip = quiet.Figures();
    // A command without work first: what the request itself costs (connection, login check).
    const auto bare = Poll(XmlGetAutoBlock, {}, Smoke ? 2s : 5s);
    std::vector<double> polled;
    std::vector<double> busyTrip;
    {
      std::atomic<bool> done{false};
      std::thread pinging([&] {
        TClient busy(Net.S, rlPing, {"ping", Net.ServerFromS, std::to_string(EchoPort), std::to_string(pings), "0"});
        busyTrip = busy.Figures();
        done = true;
      });
      polled = Poll(
          XmlGetProcessTable, [](TCommandWriter& W) { W.WriteBool(NodeOnline, false); }, Smoke ? 3s : 10s, &done);
      pinging.join();
    }
    const double reply = Median(polled), worst = *std::max_element(polled.begin(), polled.end());
    AddRow("process table, 1,000 processes, 8 consoles: reply",
           Text("median %.1f ms, max %.1f ms (bare command %.1f ms)", reply, worst, Median(bare)), "< 5 ms", reply < 5);
    const double added = (busyTrip[2] - quietTrip[2]) / 1000, addedMost = (busyTrip[3] - quietTrip[3]) / 1000;
    AddRow("  packet round trip added while polled, divert",
           Text("%+.3f ms (99th percentile), %+.3f ms (most)", added, addedMost), "< 1 ms", added < 1);
  }
};

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--smoke")
      Smoke = true;
    else if (std::string(argv[i]) == "--only" && i + 1 < argc)
      Only = argv[++i];
    else {
      std::fprintf(stderr, "usage: ServiceBench [--smoke] [--only FIGURE,...]\n");
      return 1;
    }
  if (const std::string reason = qvtest::NamespacesUnavailable(); !reason.empty()) {
    std::printf("ServiceBench skipped: %s\n", reason.c_str());
    return 0;
  }
  try {
    TBenchNetwork net;
    TServer server(net.B);
    auto service = qvtest::StartService(QV_CORE_PROGRAM, net.S);
    TBench bench{net, *service, TConsoleLink(net.S), Smoke ? 1 : qvtest::BenchRounds(),
                 Smoke ? 1000 : static_cast<int>(qvtest::BenchRunLength().count())};
    std::printf("ServiceBench%s: %d round(s), %d ms per throughput run, load average %.1f\n", Smoke ? " --smoke" : "",
                bench.Rounds, bench.RunMs, LoadAverage());
    std::printf("  %-44s %-34s %-28s %-6s %s\n", "figure", "measured", "goal", "", "service CPU");
    if (Measures("idle")) bench.Idle(), bench.IdleLimited();
    if (Measures("throughput")) bench.Throughput();
    if (Measures("attribution")) bench.Attribution(false), bench.Attribution(true);
    if (Measures("limits")) bench.Limits();
    if (Measures("switch")) bench.Switch();
    if (Measures("delay")) bench.Delay();
    if (Measures("priorities")) bench.Priorities();
    if (!Smoke && Measures("table")) bench.ProcessTableReply();
    if (!service->Terminate(30s)) Fail("the service did not stop cleanly:\n" + service->Output());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ServiceBench FAILED: %s\n", error.what());
    return 1;
  }
  int missed = 0;
  for (const auto& row : Rows)
    missed += row.Met ? 0 : 1;
  std::printf("ServiceBench: %zu figures, %d missed (load average %.1f)\n", Rows.size(), missed, LoadAverage());
  return 0;
}
