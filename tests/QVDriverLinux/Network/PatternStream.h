#pragma once

// One TCP stream of a known byte pattern through the namespaces of a test, read back and
// checked byte by byte: what shows a diverted connection's bytes lost, doubled or reordered.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"

namespace qvtest {

// A TCP socket listening at Address in one namespace (-1 when it cannot).
inline TSocket Listening(const std::string& Namespace, const sockaddr_storage& Address, socklen_t Length) {
  TNamespaceScope inside(Namespace);
  TSocket listener(socket(Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&Address), Length) != 0 || listen(listener.Get(), 1) != 0)
    return TSocket();
  return listener;
}

// A TCP socket of this thread's namespace connected to Server (-1 when it cannot).
inline TSocket ConnectedTcp(const sockaddr_storage& Server, socklen_t Length) {
  TSocket client(socket(Server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(client.Get(), reinterpret_cast<const sockaddr*>(&Server), Length) != 0) return TSocket();
  return client;
}

// The byte at Offset of the stream's pattern (not periodic within a segment or a window).
inline uint8_t StreamByte(size_t Offset) { return static_cast<uint8_t>(Offset * 31 + Offset / 997); }

// What the receiving end of a pattern stream read.
struct TPatternStream {
  size_t Received = 0; // up to the sender's end, or a read that waited longer than it may
  bool Intact = true;  // every byte read was the pattern's at its place
  double Seconds = 0;  // from the connection's accept to the last read
};

// Sends Total bytes of the pattern on Client (connected to Listener) from a thread of its
// own, and reads them from the connection that Listener accepts (within 5 s), each read
// waiting at most ReadTimeout.
inline TPatternStream StreamPattern(const TSocket& Listener, const TSocket& Client, size_t Total,
                                    std::chrono::seconds ReadTimeout) {
  std::thread writer([&] {
    std::vector<uint8_t> data(Total);
    for (size_t i = 0; i < Total; ++i)
      data[i] = StreamByte(i);
    for (size_t sent = 0; sent < Total;) {
      const ssize_t n = send(Client.Get(), data.data() + sent, Total - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  TPatternStream stream;
  pollfd waiting{Listener.Get(), POLLIN, 0};
  if (poll(&waiting, 1, 5000) > 0) {
    TSocket connection(accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval timeout{static_cast<time_t>(ReadTimeout.count()), 0};
    setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::vector<uint8_t> chunk(1 << 16);
    const auto start = std::chrono::steady_clock::now();
    while (stream.Received < Total) {
      const ssize_t n = recv(connection.Get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i)
        stream.Intact = stream.Intact && chunk[i] == StreamByte(stream.Received + i);
      stream.Received += static_cast<size_t>(n);
    }
    stream.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Unblocks a writer whose peer never came or stopped reading.
  if (stream.Received < Total) shutdown(Client.Get(), SHUT_RDWR);
  writer.join();
  return stream;
}

} // namespace qvtest
