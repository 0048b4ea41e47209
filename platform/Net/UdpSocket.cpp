/*
 * Wraps a non-blocking, close-on-exec IPv4 datagram socket whose descriptor the caller polls for
 * readiness. Every failing call raises std::system_error with errno and the call's name. Calls
 * interrupted by a signal are retried; a receive with nothing waiting returns false, and a send
 * that would block raises.
 */
#include "UdpSocket.h"

#include <cerrno>
#include <system_error>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads errno when it throws, so it must follow the failing call directly.
[[noreturn]] void RaiseSocketError(const char* What) { throw std::system_error(errno, std::generic_category(), What); }

// The largest datagram UDP can carry over IPv4.
constexpr size_t MaxDatagram = 65507;

} // namespace

// inet_pton accepts only dotted-quad text and writes the address in network byte order; htons does
// the same for the port.
sockaddr_in MakeIPv4Address(const std::string& Address, uint16_t Port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  if (inet_pton(AF_INET, Address.c_str(), &address.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "Invalid IPv4 address " + Address);
  return address;
}

TUdpSocket::TUdpSocket() : FDescriptor(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  if (FDescriptor < 0) RaiseSocketError("socket");
}

TUdpSocket::~TUdpSocket() { close(FDescriptor); }

void TUdpSocket::Bind(const std::string& Address, uint16_t Port) {
  const sockaddr_in address = MakeIPv4Address(Address, Port);
  if (bind(FDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) RaiseSocketError("bind");
}

uint16_t TUdpSocket::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(FDescriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) RaiseSocketError("getsockname");
  return ntohs(address.sin_port);
}

void TUdpSocket::EnableBroadcast() {
  const int on = 1;
  if (setsockopt(FDescriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) RaiseSocketError("setsockopt");
}

// The buffer is grown to the largest IPv4 datagram so that none is truncated, then cut to the
// received length. An empty datagram returns true with an empty string.
bool TUdpSocket::TryReceive(std::string& Datagram, sockaddr_in& Sender) {
  Datagram.resize(MaxDatagram);
  socklen_t length = sizeof Sender;
  for (;;) {
    const ssize_t received =
        recvfrom(FDescriptor, Datagram.data(), Datagram.size(), 0, reinterpret_cast<sockaddr*>(&Sender), &length);
    if (received >= 0) {
      Datagram.resize(static_cast<size_t>(received));
      return true;
    }
    if (errno == EINTR) continue;
    Datagram.clear();
    // On any return or raise other than a received datagram, Datagram is left empty.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    RaiseSocketError("recvfrom");
  }
}

// The whole datagram goes out in one call; only EINTR repeats it.
void TUdpSocket::SendTo(std::string_view Datagram, const sockaddr_in& Target) {
  while (sendto(FDescriptor, Datagram.data(), Datagram.size(), 0, reinterpret_cast<const sockaddr*>(&Target),
                sizeof Target) < 0) {
    if (errno != EINTR) RaiseSocketError("sendto");
  }
}
