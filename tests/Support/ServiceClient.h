#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Small peers for talking to the service the way a console does, over loopback.
namespace qvtest {

// Closes a socket descriptor with its scope.
class TSocketHandle {
public:
  explicit TSocketHandle(int Descriptor) : FDescriptor(Descriptor) {
    if (FDescriptor < 0) throw std::runtime_error("socket failed");
  }
  ~TSocketHandle() { close(FDescriptor); }
  TSocketHandle(const TSocketHandle&) = delete;
  TSocketHandle& operator=(const TSocketHandle&) = delete;
  int Get() const { return FDescriptor; }

private:
  int FDescriptor;
};

inline sockaddr_in LoopbackAddress(const std::string& Address, uint16_t Port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  inet_pton(AF_INET, Address.c_str(), &address.sin_addr);
  return address;
}

// Sends one datagram and waits up to Timeout for one answer.
inline std::optional<std::string> UdpExchange(const std::string& Address, uint16_t Port, const std::string& Datagram,
                                              std::chrono::milliseconds Timeout = std::chrono::milliseconds(300)) {
  TSocketHandle socket(::socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in target = LoopbackAddress(Address, Port);
  sendto(socket.Get(), Datagram.data(), Datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  pollfd polled{socket.Get(), POLLIN, 0};
  if (poll(&polled, 1, static_cast<int>(Timeout.count())) != 1) return std::nullopt;
  std::string answer(65536, '\0');
  const ssize_t received = recv(socket.Get(), answer.data(), answer.size(), 0);
  if (received < 0) return std::nullopt;
  answer.resize(static_cast<size_t>(received));
  return answer;
}

// One TCP connection to the service, optionally from a chosen local address (any of
// 127.0.0.0/8 works on loopback), read and written the way a console or a hostile peer
// would.
class THttpConnection {
public:
  THttpConnection(const std::string& Address, uint16_t Port, const std::string& From = "")
      : FSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!From.empty()) {
      const sockaddr_in source = LoopbackAddress(From, 0);
      if (bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
        throw std::runtime_error("bind to " + From + " failed");
    }
    const sockaddr_in target = LoopbackAddress(Address, Port);
    if (connect(FSocket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
      throw std::runtime_error("connect failed");
  }

  // False when the peer has closed the connection.
  bool Send(std::string_view Bytes) {
    while (!Bytes.empty()) {
      const ssize_t sent = send(FSocket.Get(), Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      Bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // One reply: its header and a body of Content-Length bytes. Nothing when the connection
  // ended or Timeout passed first.
  std::optional<std::string> ReadReply(std::chrono::milliseconds Timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
      const size_t headerEnd = FPending.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        size_t length = 0;
        const size_t field = FPending.find("Content-Length: ");
        if (field != std::string::npos && field < headerEnd) length = std::stoul(FPending.substr(field + 16));
        if (FPending.size() >= headerEnd + 4 + length) {
          std::string reply = FPending.substr(0, headerEnd + 4 + length);
          FPending.erase(0, headerEnd + 4 + length);
          return reply;
        }
      }
      if (!Receive(deadline)) return std::nullopt;
    }
  }

  // Whether the peer closes the connection (end of stream or reset) within Timeout; what
  // arrives meanwhile is kept for ReadReply.
  bool WaitClosed(std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (Receive(deadline)) {
    }
    return FClosed;
  }

  int Descriptor() const { return FSocket.Get(); }

private:
  bool Receive(std::chrono::steady_clock::time_point Deadline) {
    // Looks at least once, even when the time is up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    pollfd polled{FSocket.Get(), POLLIN, 0};
    if (poll(&polled, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) return false;
    char buffer[4096];
    const ssize_t received = recv(FSocket.Get(), buffer, sizeof buffer, 0);
    if (received <= 0) {
      FClosed = true;
      return false;
    }
    FPending.append(buffer, static_cast<size_t>(received));
    return true;
  }

  TSocketHandle FSocket;
  std::string FPending;
  bool FClosed = false;
};

// Sends each request on one TCP connection, reading each reply before the next request.
// Stops at the first missing reply.
inline std::vector<std::string> RawHttpExchange(uint16_t Port, const std::vector<std::string>& Requests) {
  THttpConnection connection("127.0.0.1", Port);
  std::vector<std::string> replies;
  for (const std::string& request : Requests) {
    if (!connection.Send(request)) break;
    std::optional<std::string> reply = connection.ReadReply();
    if (!reply) break;
    replies.push_back(std::move(*reply));
  }
  return replies;
}

} // namespace qvtest
