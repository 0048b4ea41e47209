#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "NetworkNamespaces.h"

namespace qvtest {

// A socket address of either family from its text form and a port.
inline socklen_t MakeAddress(const std::string& Text, uint16_t Port, sockaddr_storage& Storage) {
  Storage = {};
  if (Text.find(':') != std::string::npos) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&Storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(Port);
    inet_pton(AF_INET6, Text.c_str(), &address->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* address = reinterpret_cast<sockaddr_in*>(&Storage);
  address->sin_family = AF_INET;
  address->sin_port = htons(Port);
  inet_pton(AF_INET, Text.c_str(), &address->sin_addr);
  return sizeof(sockaddr_in);
}

// A descriptor closed with its scope.
class TSocket {
public:
  explicit TSocket(int Descriptor = -1) : FDescriptor(Descriptor) {}
  ~TSocket() {
    if (FDescriptor >= 0) close(FDescriptor);
  }
  TSocket(TSocket&& Other) noexcept : FDescriptor(Other.FDescriptor) { Other.FDescriptor = -1; }
  TSocket& operator=(TSocket&& Other) noexcept {
    std::swap(FDescriptor, Other.FDescriptor);
    return *this;
  }
  int Get() const { return FDescriptor; }

private:
  int FDescriptor;
};

// A TCP stream from one namespace to a server: a thread of its own connects to Address
// and Port and sends as fast as the socket takes until the sender stops or goes (or the
// connection fails).
class TTcpSender {
public:
  TTcpSender(const std::string& Namespace, const std::string& Address, uint16_t Port)
      : FThread([this, Namespace, Address, Port] { Send(Namespace, Address, Port); }) {}
  ~TTcpSender() { Stop(); }
  TTcpSender(const TTcpSender&) = delete;
  TTcpSender& operator=(const TTcpSender&) = delete;

  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }

private:
  void Send(const std::string& Namespace, const std::string& Address, uint16_t Port) {
    pthread_setname_np(pthread_self(), "qv-tcp-sender");
    TNamespaceScope inside(Namespace);
    sockaddr_storage server{};
    const socklen_t length = MakeAddress(Address, Port, server);
    TSocket client(socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(client.Get(), reinterpret_cast<sockaddr*>(&server), length) != 0) return;
    std::vector<char> chunk(256 * 1024, 'x');
    while (!FStop) {
      pollfd fd{client.Get(), POLLOUT, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      if (send(client.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
    }
  }

  std::atomic<bool> FStop{false};
  std::thread FThread; // last: it reads FStop from its start
};

// Sends TCP data from namespace A (Client) to a server in namespace B (Server) for
// Duration and returns the bytes per second the server received (0 on failure).
// TotalBytes, when given, receives all the server read, warm-up included.
inline double MeasureTcpThroughput(const TNamespacePair& Pair, std::chrono::milliseconds Duration, uint16_t Port = 5201,
                                   uint64_t* TotalBytes = nullptr) {
  sockaddr_storage server{};
  socklen_t length = MakeAddress(Pair.AddressB(), Port, server);
  TSocket listener;
  {
    TNamespaceScope inB(Pair.NameB());
    listener = TSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&server), length) != 0 || listen(listener.Get(), 4) != 0)
      return 0;
  }
  TTcpSender sender(Pair.NameA(), Pair.AddressB(), Port);
  pollfd waitAccept{listener.Get(), POLLIN, 0};
  if (poll(&waitAccept, 1, 5000) <= 0) return 0;
  TSocket connection(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  timeval timeout{1, 0};
  setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::vector<char> buffer(1 << 20);
  // Let the connection reach its pace before counting.
  auto warmEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  uint64_t warmBytes = 0;
  while (std::chrono::steady_clock::now() < warmEnd) {
    ssize_t n = recv(connection.Get(), buffer.data(), buffer.size(), 0);
    if (n > 0) warmBytes += static_cast<uint64_t>(n);
  }
  uint64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  auto end = start + Duration;
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = recv(connection.Get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  shutdown(connection.Get(), SHUT_RDWR);
  sender.Stop();
  if (TotalBytes) *TotalBytes = warmBytes + bytes;
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

// What Count one-byte UDP exchanges gave: the mean round trip of those answered, and
// how many were lost (no answer within a second).
struct TRoundTrips {
  double MeanMicroseconds = 0;
  int Answered = 0;
  int Lost = 0;
};

// Count one-byte UDP exchanges from A to an echo in B, one after another. An echo that
// cannot be bound loses every exchange.
inline TRoundTrips MeasureUdpRoundTrip(const TNamespacePair& Pair, int Count, uint16_t Port = 5202) {
  sockaddr_storage server{};
  socklen_t length = MakeAddress(Pair.AddressB(), Port, server);
  TSocket echo;
  {
    TNamespaceScope inB(Pair.NameB());
    echo = TSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (bind(echo.Get(), reinterpret_cast<sockaddr*>(&server), length) != 0) return {0, 0, Count};
  }
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    char byte;
    sockaddr_storage from{};
    while (!stop) {
      pollfd fd{echo.Get(), POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      socklen_t fromLength = sizeof(from);
      ssize_t n = recvfrom(echo.Get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n == 1) sendto(echo.Get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  });
  double total = 0;
  int done = 0;
  {
    TNamespaceScope inA(Pair.NameA());
    TSocket client(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    connect(client.Get(), reinterpret_cast<sockaddr*>(&server), length);
    for (int i = 0; i < Count; ++i) {
      char byte = 'p';
      auto start = std::chrono::steady_clock::now();
      send(client.Get(), &byte, 1, 0);
      pollfd fd{client.Get(), POLLIN, 0};
      if (poll(&fd, 1, 1000) <= 0 || recv(client.Get(), &byte, 1, 0) != 1) continue;
      total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      ++done;
    }
  }
  stop = true;
  echoer.join();
  return {done > 0 ? total / done : 0, done, Count - done};
}

} // namespace qvtest
