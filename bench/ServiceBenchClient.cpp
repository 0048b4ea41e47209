// The programs whose traffic ServiceBench measures: each run is a process of its own, so
// that the service attributes its bytes to it. It does its work, prints one line of
// figures, then stays (its connections closed) until its standard input closes, so that
// the benchmark can read what the service shows for it while it still runs.
//
//   [--go] MODE ...                           waits for a line on standard input before it begins
//                                             (so that a control put on the new process is in force
//                                             from its first packet)
//   hold                                      does nothing (a process to put a control on)
//   download ADDRESS PORT WARM_MS MS [STREAMS]  reads for WARM_MS + MS (over STREAMS connections at
//                                             once, 1 unless given): bytes in the last MS, total (its
//                                             figures end with its receive buffer's size)
//   upload ADDRESS PORT WARM_MS MS [BUFFER]   writes likewise (through a send buffer of BUFFER bytes, 16 KiB
//                                             unless given): bytes the server acknowledged in the last MS,
//                                             in all
//   both ADDRESS DPORT UPORT WARM_MS MS       both at once: read window, acknowledged window, totals
//   ping ADDRESS PORT COUNT START_MS          after START_MS, COUNT 64-byte exchanges: median,
//                                             least, 99th percentile and most round trip (µs)
//   connections ADDRESS PORT COUNT BYTES      COUNT connections in turn, each sending BYTES to an
//                                             echo and reading them back; every second one sends
//                                             half, waits 20 ms, then the rest; each is closed from
//                                             this side first and its segments are counted once the
//                                             echo's close came (the last acknowledgement leaves as
//                                             that close arrives): bytes sent, received
//
// Each line of figures of a TCP run ends with the segments the program's sockets received
// and sent (TCP_INFO), for the benchmark's header count. Exit status 2 when a connection
// failed or an echo stalled for 5 s, 1 on wrong arguments.

#include <arpa/inet.h>
#include <linux/tcp.h> // the kernel's tcp_info, with the segment counts
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

using Clock = std::chrono::steady_clock;
constexpr int StallMs = 5000;

struct TSegments {
  uint64_t In = 0, Out = 0;
  void Add(int Socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(Socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
    In += info.tcpi_segs_in;
    Out += info.tcpi_segs_out;
  }
};

[[noreturn]] void Fail(const char* What) {
  std::fprintf(stderr, "ServiceBenchClient: %s\n", What);
  std::exit(2);
}

int Connect(const char* Address, const char* Port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(std::atoi(Port)));
  if (inet_pton(AF_INET, Address, &target.sin_addr) != 1) Fail("bad address");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // QV_BENCH_CC=cubic: another congestion control than the computer's.
  if (const char* control = std::getenv("QV_BENCH_CC"); control != nullptr && fd >= 0)
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, control, static_cast<socklen_t>(std::strlen(control)));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) Fail("connect failed");
  return fd;
}

bool WaitFor(int Socket, short Events) {
  pollfd polled{Socket, Events, 0};
  return poll(&polled, 1, StallMs) == 1;
}

// The bytes of Socket the peer has acknowledged.
uint64_t BytesAcked(int Socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(Socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) Fail("no TCP_INFO");
  return info.tcpi_bytes_acked;
}

// Reads (Send false) or writes for Warm + Length; the bytes moved in Length and in all.
// Written bytes run ahead of those that left by the send buffer, so a writer counts the
// bytes the peer acknowledged.
std::pair<uint64_t, uint64_t> Stream(int Socket, bool Send, std::chrono::milliseconds Warm,
                                     std::chrono::milliseconds Length) {
  std::vector<char> chunk(65536, 'u');
  const auto start = Clock::now();
  const auto measured = start + Warm, end = measured + Length;
  uint64_t total = 0, atMeasured = 0;
  bool marked = false;
  for (auto now = start; now < end; now = Clock::now()) {
    if (!marked && now >= measured) atMeasured = Send ? BytesAcked(Socket) : total, marked = true;
    // A slow limit may keep the socket waiting for seconds: only the window's start (so that
    // the mark falls on it) and the run's end end the wait.
    pollfd polled{Socket, static_cast<short>(Send ? POLLOUT : POLLIN), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>((marked ? end : measured) - now).count();
    if (poll(&polled, 1, static_cast<int>(std::max<long long>(left, 1))) != 1) continue;
    const ssize_t moved = Send ? send(Socket, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                               : recv(Socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (moved < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (moved <= 0) Fail("connection ended");
    total += static_cast<uint64_t>(moved);
  }
  if (Send) total = BytesAcked(Socket);
  if (!marked) atMeasured = total;
  return {total - atMeasured, total};
}

bool ExchangeAll(int Socket, const std::vector<char>& Bytes) {
  size_t sent = 0, received = 0;
  std::vector<char> back(Bytes.size());
  while (received < Bytes.size()) {
    if (sent < Bytes.size()) {
      const ssize_t n = send(Socket, Bytes.data() + sent, Bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (!WaitFor(Socket, sent < Bytes.size() ? POLLIN | POLLOUT : POLLIN)) return false;
    const ssize_t n = recv(Socket, back.data() + received, back.size() - received, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) received += static_cast<size_t>(n);
  }
  return true;
}

// Closes this side and reads until the peer has closed its side too.
bool AwaitClose(int Socket) {
  shutdown(Socket, SHUT_WR);
  char rest[256];
  for (;;) {
    if (!WaitFor(Socket, POLLIN)) return false;
    const ssize_t n = recv(Socket, rest, sizeof rest, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
}

// A small send buffer, so that what is written follows what a limit lets out.
void SmallSendBuffer(int Socket, int Bytes) { setsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &Bytes, sizeof Bytes); }

std::chrono::milliseconds Ms(const char* Text) { return std::chrono::milliseconds(std::atoll(Text)); }

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--go") {
    for (char byte = 0; byte != '\n';)
      if (read(STDIN_FILENO, &byte, 1) != 1) return 1;
    argc -= 1;
    argv += 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  TSegments segments;
  if (mode == "hold" && argc == 2) {
    std::printf("ready\n");
  } else if (((mode == "download" || mode == "upload") && (argc == 6 || argc == 7))) {
    const bool upload = mode == "upload";
    const int streams = !upload && argc == 7 ? std::max(1, std::atoi(argv[6])) : 1;
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i)
      fds.push_back(Connect(argv[2], argv[3]));
    if (upload) SmallSendBuffer(fds[0], argc == 7 ? std::atoi(argv[6]) : 16384);
    std::vector<std::pair<uint64_t, uint64_t>> moved(fds.size());
    std::vector<std::thread> others;
    for (size_t i = 1; i < fds.size(); ++i)
      others.emplace_back([&, i] { moved[i] = Stream(fds[i], false, Ms(argv[4]), Ms(argv[5])); });
    moved[0] = Stream(fds[0], upload, Ms(argv[4]), Ms(argv[5]));
    for (auto& other : others)
      other.join();
    uint64_t window = 0, total = 0;
    for (const auto& [inWindow, inAll] : moved)
      window += inWindow, total += inAll;
    int buffer = 0;
    socklen_t length = sizeof buffer;
    getsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, &length);
    for (const int fd : fds) {
      segments.Add(fd);
      close(fd);
    }
    std::printf("%llu %llu %llu %llu %d\n", static_cast<unsigned long long>(window),
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(segments.In),
                static_cast<unsigned long long>(segments.Out), buffer);
  } else if (mode == "both" && argc == 7) {
    const int down = Connect(argv[2], argv[3]), up = Connect(argv[2], argv[4]);
    SmallSendBuffer(up, 16384);
    std::pair<uint64_t, uint64_t> read, written;
    std::thread writer([&] { written = Stream(up, true, Ms(argv[5]), Ms(argv[6])); });
    read = Stream(down, false, Ms(argv[5]), Ms(argv[6]));
    writer.join();
    segments.Add(down);
    segments.Add(up);
    close(down);
    close(up);
    std::printf("%llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(read.first),
                static_cast<unsigned long long>(written.first), static_cast<unsigned long long>(read.second),
                static_cast<unsigned long long>(written.second), static_cast<unsigned long long>(segments.In),
                static_cast<unsigned long long>(segments.Out));
  } else if (mode == "ping" && argc == 6) {
    std::this_thread::sleep_for(Ms(argv[5]));
    const int fd = Connect(argv[2], argv[3]);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::vector<char> bytes(64, 'p');
    std::vector<double> trips;
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
      const auto start = Clock::now();
      if (!ExchangeAll(fd, bytes)) Fail("echo failed");
      trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(fd);
    if (trips.empty()) Fail("no exchange");
    std::sort(trips.begin(), trips.end());
    std::printf("%.0f %.0f %.0f %.0f\n", trips[trips.size() / 2], trips.front(), trips[trips.size() * 99 / 100],
                trips.back());
  } else if (mode == "connections" && argc == 6) {
    const size_t size = static_cast<size_t>(std::atoll(argv[5]));
    const std::vector<char> bytes(size, 'c'), half(size / 2, 'c'), rest(size - size / 2, 'c');
    uint64_t moved = 0;
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
      const int fd = Connect(argv[2], argv[3]);
      const bool exchanged = i % 2 == 0 ? ExchangeAll(fd, bytes)
                                        : ExchangeAll(fd, half) &&
                                              (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true) &&
                                              ExchangeAll(fd, rest);
      if (!exchanged || !AwaitClose(fd)) Fail("echo failed");
      segments.Add(fd);
      close(fd);
      moved += bytes.size();
    }
    std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>(moved), static_cast<unsigned long long>(moved),
                static_cast<unsigned long long>(segments.In), static_cast<unsigned long long>(segments.Out));
  } else {
    std::fprintf(stderr, "ServiceBenchClient: wrong arguments\n");
    return 1;
  }
  std::fflush(stdout);
  char rest[64];
  while (read(STDIN_FILENO, rest, sizeof rest) > 0) {
  }
  return 0;
}
