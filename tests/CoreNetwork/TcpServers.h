#pragma once

// TCP servers of the network tests: a listening socket; an echo server on one (each
// connection gets back what it sends, until it closes its side); a bulk server on one,
// a download source or an upload sink; a server that answers the traffic client's uploads.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/NetworkNamespaces.h"
#include "Support/TrafficProbe.h"

namespace qvtest {

// A TCP socket listening on Address and Port (in the caller's network namespace).
inline TSocket ListenTcp(const std::string& Address, uint16_t Port) {
  sockaddr_storage local{};
  const socklen_t length = MakeAddress(Address, Port, local);
  TSocket listener(socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0 || listen(listener.Get(), 64) != 0)
    throw std::runtime_error("listen");
  return listener;
}

// A TCP socket listening on side B's address of Pair and Port.
inline TSocket ListenTcpInB(const TNamespacePair& Pair, uint16_t Port) {
  TNamespaceScope inB(Pair.NameB());
  return ListenTcp(Pair.AddressB(), Port);
}

class TEchoServer {
public:
  // Serves connections of Listener (already listening) until destroyed.
  explicit TEchoServer(TSocket Listener) : FListener(std::move(Listener)), FThread([this] { Serve(); }) {}
  ~TEchoServer() {
    shutdown(FListener.Get(), SHUT_RDWR);
    FThread.join();
  }
  TEchoServer(const TEchoServer&) = delete;
  TEchoServer& operator=(const TEchoServer&) = delete;

private:
  void Serve() {
    for (int fd; (fd = accept(FListener.Get(), nullptr, nullptr)) >= 0;)
      std::thread([fd] {
        TSocket connection(fd);
        std::vector<uint8_t> chunk(65536);
        for (ssize_t n; (n = recv(fd, chunk.data(), chunk.size(), 0)) > 0;)
          if (send(fd, chunk.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }).detach();
  }

  TSocket FListener;
  std::thread FThread;
};

// Sends to every connection of Listener (already listening) until it closes (a download
// source), or reads from every connection until it closes (an upload sink), and counts
// the bytes that it moved.
class TBulkServer {
public:
  enum TRole { Sends, Reads };

  TBulkServer(TSocket Listener, TRole Role)
      : FBytes(std::make_shared<std::atomic<uint64_t>>(0)), FListener(std::move(Listener)),
        FThread([this, Role] { Serve(Role); }) {}
  // Listening on side B's address of Pair.
  TBulkServer(const TNamespacePair& Pair, uint16_t Port, TRole Role) : TBulkServer(ListenTcpInB(Pair, Port), Role) {}
  ~TBulkServer() {
    shutdown(FListener.Get(), SHUT_RDWR);
    FThread.join();
  }
  TBulkServer(const TBulkServer&) = delete;
  TBulkServer& operator=(const TBulkServer&) = delete;

  // The bytes sent or read so far, over all connections.
  uint64_t Bytes() const { return *FBytes; }

private:
  void Serve(TRole Role) {
    for (int fd; (fd = accept(FListener.Get(), nullptr, nullptr)) >= 0;)
      std::thread([fd, Role, bytes = FBytes] {
        TSocket connection(fd);
        std::vector<uint8_t> chunk(65536, 'd');
        for (ssize_t n = 1; n > 0; *bytes += static_cast<uint64_t>(std::max<ssize_t>(n, 0)))
          n = Role == Sends ? send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)
                            : recv(fd, chunk.data(), chunk.size(), 0);
      }).detach();
  }

  std::shared_ptr<std::atomic<uint64_t>> FBytes; // shared with the connections' threads, which may outlive the server
  TSocket FListener;
  std::thread FThread; // last: it serves FListener from its start
};

// The byte at Offset of the pattern that the traffic client uploads (as in TrafficClient.cpp).
inline uint8_t PatternByte(uint64_t Offset) { return static_cast<uint8_t>((Offset * 131 + Offset / 251) & 0xFF); }

// Reads each connection of Listener (already listening) to its end, checking that it
// carries the traffic client's pattern, then answers with ReplyBytes.
class TAnsweringServer {
public:
  TAnsweringServer(TSocket Listener, uint64_t ReplyBytes)
      : FListener(std::move(Listener)), FThread([this, ReplyBytes] { Serve(ReplyBytes); }) {}
  ~TAnsweringServer() {
    shutdown(FListener.Get(), SHUT_RDWR);
    FThread.join();
  }
  TAnsweringServer(const TAnsweringServer&) = delete;
  TAnsweringServer& operator=(const TAnsweringServer&) = delete;

  // The bytes read from the connections that ended so far.
  uint64_t Bytes() const { return FRead->Bytes; }
  // Whether every byte read was the pattern's at its place.
  bool Intact() const { return !FRead->Corrupt; }

private:
  // Shared with the connections' threads, which may outlive the server.
  struct TRead {
    std::atomic<uint64_t> Bytes{0};
    std::atomic<bool> Corrupt{false};
  };

  void Serve(uint64_t ReplyBytes) {
    for (int fd; (fd = accept(FListener.Get(), nullptr, nullptr)) >= 0;)
      std::thread([fd, ReplyBytes, read = FRead] {
        TSocket connection(fd);
        std::vector<uint8_t> chunk(65536);
        uint64_t offset = 0;
        for (ssize_t n; (n = recv(fd, chunk.data(), chunk.size(), 0)) > 0;) {
          for (ssize_t i = 0; i < n; ++i)
            if (chunk[static_cast<size_t>(i)] != PatternByte(offset + static_cast<uint64_t>(i))) read->Corrupt = true;
          offset += static_cast<uint64_t>(n);
        }
        read->Bytes += offset;
        std::vector<uint8_t> reply(ReplyBytes, 'r');
        for (size_t sent = 0; sent < reply.size();) {
          const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }).detach();
  }

  std::shared_ptr<TRead> FRead = std::make_shared<TRead>();
  TSocket FListener;
  std::thread FThread; // last: it serves FListener from its start
};

} // namespace qvtest
