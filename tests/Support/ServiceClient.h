#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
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

// Sends each request on one TCP connection, reading each reply (headers and a body
// of Content-Length bytes) before the next request. Stops at the first missing reply.
inline std::vector<std::string> RawHttpExchange(uint16_t Port, const std::vector<std::string>& Requests) {
  TSocketHandle socket(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in target = LoopbackAddress("127.0.0.1", Port);
  if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    throw std::runtime_error("connect failed");
  std::vector<std::string> replies;
  std::string pending;
  for (const std::string& request : Requests) {
    if (send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      break;
    for (;;) {
      const size_t headerEnd = pending.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        size_t length = 0;
        const size_t field = pending.find("Content-Length: ");
        if (field != std::string::npos && field < headerEnd) length = std::stoul(pending.substr(field + 16));
        if (pending.size() >= headerEnd + 4 + length) {
          replies.push_back(pending.substr(0, headerEnd + 4 + length));
          pending.erase(0, headerEnd + 4 + length);
          break;
        }
      }
      pollfd polled{socket.Get(), POLLIN, 0};
      char buffer[4096];
      if (poll(&polled, 1, 5000) != 1) return replies;
      const ssize_t received = recv(socket.Get(), buffer, sizeof buffer, 0);
      if (received <= 0) return replies;
      pending.append(buffer, static_cast<size_t>(received));
    }
  }
  return replies;
}

} // namespace qvtest
