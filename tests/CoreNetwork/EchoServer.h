#pragma once

// TCP servers of the network tests: a listening socket, and an echo server on one
// (each connection gets back what it sends, until it closes its side).

#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

} // namespace qvtest
