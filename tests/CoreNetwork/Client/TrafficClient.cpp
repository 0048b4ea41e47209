// A small client program for the capture tests: a process of its own whose traffic
// the service must attribute to it. It waits StartDelay milliseconds (so that the
// test can give its process a control first), then:
//
//   tcp ADDRESS PORT BYTES       connects, sends BYTES of the test pattern, reads until
//                                the server closes; prints the bytes received
//   download ADDRESS PORT MS [HOLD]
//                                connects and reads for MS milliseconds; prints the bytes,
//                                then stays HOLD milliseconds
//   upload ADDRESS PORT MS       connects and sends for MS milliseconds; prints the bytes
//   udp ADDRESS PORT COUNT SIZE  sends COUNT numbered datagrams of SIZE bytes, 1 ms
//                                apart, and counts the echoes; prints the echoes
//   echo ADDRESS PORT COUNT SIZE [HOLD]
//                                COUNT short connections in turn, each sending SIZE
//                                bytes to an echo server, reading them back and
//                                closing at once; prints the bytes echoed in all, then
//                                stays HOLD milliseconds (so that its process can still
//                                be looked up)
//   udpnew ADDRESS PORT COUNT SIZE
//                                sends COUNT datagrams of SIZE bytes, 5 ms apart, each
//                                from a new socket of its own, in turn connected and
//                                unconnected; prints the datagrams sent
//   udpstream ADDRESS PORT MS SIZE [HOLD]
//                                sends datagrams of SIZE bytes from one unconnected
//                                socket, 2 ms apart, for MS milliseconds; prints them,
//                                then stays HOLD milliseconds
//
// The start delay is the last argument. Exit status 0 on success, 2 when the
// connection failed or a TCP exchange stalled, 1 on wrong arguments.

#include "Support/Sanitizers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A sanitized service passes packets several times slower, so both wait longer there.
constexpr int ConnectTimeoutMs = static_cast<int>(qvtest::Widened(std::chrono::milliseconds(3000)).count());
// A TCP exchange that stalls this long counts as failed.
constexpr int StallTimeoutMs = static_cast<int>(qvtest::Widened(std::chrono::milliseconds(3000)).count());

socklen_t MakeAddress(const char* Text, uint16_t Port, sockaddr_storage& Storage) {
  std::memset(&Storage, 0, sizeof(Storage));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&Storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&Storage);
  if (inet_pton(AF_INET, Text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(Port);
    return sizeof(sockaddr_in);
  }
  if (inet_pton(AF_INET6, Text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(Port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// A connected TCP socket, or -1 when the connection did not come about in time.
int Connect(const char* Address, uint16_t Port) {
  sockaddr_storage target;
  socklen_t length = MakeAddress(Address, Port, target);
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0 || length == 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0 && errno != EINPROGRESS) return -1;
  pollfd wait{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof(error);
  if (poll(&wait, 1, ConnectTimeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    close(fd);
    return -1;
  }
  int flags = 0; // blocking from here on, but never for ever
  ioctl(fd, FIONBIO, &flags);
  timeval stall{StallTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof(stall));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
  return fd;
}

// The byte at Offset of the test pattern.
uint8_t PatternByte(uint64_t Offset) { return static_cast<uint8_t>((Offset * 131 + Offset / 251) & 0xFF); }

int Tcp(const char* Address, uint16_t Port, uint64_t Bytes) {
  int fd = Connect(Address, Port);
  if (fd < 0) return 2;
  std::vector<uint8_t> chunk(65536);
  uint64_t sent = 0;
  while (sent < Bytes) {
    size_t size = static_cast<size_t>(std::min<uint64_t>(chunk.size(), Bytes - sent));
    for (size_t i = 0; i < size; ++i)
      chunk[i] = PatternByte(sent + i);
    ssize_t n = send(fd, chunk.data(), size, MSG_NOSIGNAL);
    if (n <= 0) return 2;
    sent += static_cast<uint64_t>(n);
  }
  shutdown(fd, SHUT_WR);
  uint64_t received = 0;
  ssize_t n;
  while ((n = recv(fd, chunk.data(), chunk.size(), 0)) > 0)
    received += static_cast<uint64_t>(n);
  if (n < 0) return 2; // stalled: the connection came about but carries nothing
  std::printf("%llu\n", static_cast<unsigned long long>(received));
  // As most programs do, the connection stays open a moment after the reply: copies
  // of its last packets reach a sniffing service up to a flush time late.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(fd);
  return 0;
}

int Download(const char* Address, uint16_t Port, int Milliseconds) {
  int fd = Connect(Address, Port);
  if (fd < 0) return 2;
  std::vector<uint8_t> chunk(65536);
  uint64_t received = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left)) != 1) continue;
    ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    received += static_cast<uint64_t>(n);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(received));
  close(fd);
  return 0;
}

int Upload(const char* Address, uint16_t Port, int Milliseconds) {
  int fd = Connect(Address, Port);
  if (fd < 0) return 2;
  std::vector<uint8_t> chunk(65536, 'u');
  uint64_t sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, static_cast<int>(left)) != 1) continue;
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(sent));
  close(fd);
  return 0;
}

int Udp(const char* Address, uint16_t Port, int Count, int Size) {
  sockaddr_storage target;
  socklen_t length = MakeAddress(Address, Port, target);
  int fd = socket(target.ss_family, SOCK_DGRAM, 0);
  if (fd < 0 || length == 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) return 2;
  std::vector<uint8_t> datagram(static_cast<size_t>(std::max(Size, 4)));
  int echoes = 0;
  auto drain = [&](int TimeoutMs) {
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, TimeoutMs) == 1 && recv(fd, datagram.data(), datagram.size(), 0) > 0)
      ++echoes;
  };
  for (int i = 0; i < Count; ++i) {
    uint32_t number = htonl(static_cast<uint32_t>(i));
    std::memcpy(datagram.data(), &number, sizeof(number));
    send(fd, datagram.data(), datagram.size(), 0);
    drain(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drain(1000);
  std::printf("%d\n", echoes);
  close(fd);
  return 0;
}

int UdpNew(const char* Address, uint16_t Port, int Count, int Size) {
  sockaddr_storage target;
  socklen_t length = MakeAddress(Address, Port, target);
  if (length == 0) return 2;
  std::vector<uint8_t> datagram(static_cast<size_t>(std::max(Size, 4)), 'n');
  int sent = 0;
  for (int i = 0; i < Count; ++i) {
    int fd = socket(target.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) return 2;
    uint32_t number = htonl(static_cast<uint32_t>(i));
    std::memcpy(datagram.data(), &number, sizeof(number));
    const auto* to = reinterpret_cast<const sockaddr*>(&target);
    const bool connected = i % 2 == 0;
    ssize_t n = connected ? (connect(fd, to, length) == 0 ? send(fd, datagram.data(), datagram.size(), 0) : -1)
                          : sendto(fd, datagram.data(), datagram.size(), 0, to, length);
    if (n == static_cast<ssize_t>(datagram.size())) ++sent;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("%d\n", sent);
  return 0;
}

int UdpStream(const char* Address, uint16_t Port, int Milliseconds, int Size) {
  sockaddr_storage target;
  socklen_t length = MakeAddress(Address, Port, target);
  int fd = socket(target.ss_family, SOCK_DGRAM, 0);
  if (fd < 0 || length == 0) return 2;
  std::vector<uint8_t> datagram(static_cast<size_t>(std::max(Size, 4)), 's');
  int sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t number = htonl(static_cast<uint32_t>(sent));
    std::memcpy(datagram.data(), &number, sizeof(number));
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target), length) > 0) ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("%d\n", sent);
  close(fd);
  return 0;
}

int Echo(const char* Address, uint16_t Port, int Count, size_t Size) {
  std::vector<uint8_t> bytes(Size, 'e');
  uint64_t echoed = 0;
  for (int i = 0; i < Count; ++i) {
    int fd = Connect(Address, Port);
    if (fd < 0) return 2;
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return 2;
    for (size_t got = 0; got < Size;) {
      ssize_t n = recv(fd, bytes.data(), bytes.size() - got, 0);
      if (n <= 0) return 2;
      got += static_cast<size_t>(n);
      echoed += static_cast<uint64_t>(n);
    }
    close(fd);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(echoed));
  return 0;
}

// Prints what the exchange printed at once and, when it succeeded, stays HoldMs, so that
// the test can still look the process up with the result in hand; returns Status.
int Held(int Status, int HoldMs) {
  std::fflush(stdout);
  if (Status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(HoldMs));
  return Status;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[argc - 1])));
  std::string mode = argv[1];
  if (mode == "tcp" && argc == 6)
    return Tcp(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::strtoull(argv[4], nullptr, 10));
  if (mode == "download" && (argc == 6 || argc == 7))
    return Held(Download(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4])),
                argc == 7 ? std::atoi(argv[5]) : 0);
  if (mode == "upload" && argc == 6)
    return Upload(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  if (mode == "udp" && argc == 7)
    return Udp(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "udpnew" && argc == 7)
    return UdpNew(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "udpstream" && (argc == 7 || argc == 8))
    return Held(UdpStream(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5])),
                argc == 8 ? std::atoi(argv[6]) : 0);
  if (mode == "echo" && (argc == 7 || argc == 8))
    return Held(Echo(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]),
                     static_cast<size_t>(std::atoll(argv[5]))),
                argc == 8 ? std::atoi(argv[6]) : 0);
  return 1;
}
