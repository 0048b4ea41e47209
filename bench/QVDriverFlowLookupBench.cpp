// How the flow layer of the Linux library finds a connection's process: the
// socket lookup by tuple (NETLINK_SOCK_DIAG) that every new connection costs,
// against a scan of /proc for the socket's inode, the fallback where the eBPF
// record is missing. Uses a TCP connection on 127.0.0.1 only.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Linux.SocketDiag.h"
#include "Linux.SocketOwners.h"

namespace {

// A connected TCP pair on the loopback address, closed with the object.
struct TLoopbackConnection {
  int Listener = -1, Client = -1, Server = -1;
  TFlowTuple Tuple;
  uint64_t Inode = 0;

  TLoopbackConnection() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Listener = socket(AF_INET, SOCK_STREAM, 0);
    bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(Listener, 1);
    socklen_t length = sizeof(address);
    getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length);
    Client = socket(AF_INET, SOCK_STREAM, 0);
    connect(Client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    Server = accept(Listener, nullptr, nullptr);
    sockaddr_in local{}, remote{};
    length = sizeof(local);
    getsockname(Client, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof(remote);
    getpeername(Client, reinterpret_cast<sockaddr*>(&remote), &length);
    Tuple.Family = AF_INET;
    Tuple.Protocol = IPPROTO_TCP;
    std::memcpy(Tuple.Local.data(), &local.sin_addr, 4);
    std::memcpy(Tuple.Remote.data(), &remote.sin_addr, 4);
    Tuple.LocalPort = ntohs(local.sin_port);
    Tuple.RemotePort = ntohs(remote.sin_port);
    struct stat status {};
    fstat(Client, &status);
    Inode = status.st_ino;
  }
  ~TLoopbackConnection() {
    close(Server);
    close(Client);
    close(Listener);
  }
};

void BM_SocketLookupByTuple(benchmark::State& State) {
  TLoopbackConnection connection;
  TSocketDiag diag;
  for (auto _ : State) {
    auto info = diag.Find(connection.Tuple);
    if (!info) return State.SkipWithError("the socket was not found");
    benchmark::DoNotOptimize(info);
  }
}

void BM_ProcessScanByInode(benchmark::State& State) {
  TLoopbackConnection connection;
  for (auto _ : State) {
    uint32_t pid = TSocketOwners::ByInode(connection.Inode);
    if (pid != static_cast<uint32_t>(getpid())) return State.SkipWithError("the process was not found");
    benchmark::DoNotOptimize(pid);
  }
}

BENCHMARK(BM_SocketLookupByTuple)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessScanByInode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
