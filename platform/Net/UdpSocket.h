#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <netinet/in.h>

// An IPv4 UDP socket: bind, receive with a time-out or alongside other descriptors,
// and answer the sender.
class TUdpSocket {
public:
  TUdpSocket();
  ~TUdpSocket();
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;

  // Binds to Address ("0.0.0.0" for every IPv4 address) and Port (0 picks a free one).
  // Raises std::system_error when the address is taken or invalid.
  void Bind(const std::string& Address, uint16_t Port);
  // The port the socket is bound to.
  uint16_t LocalPort() const;
  // Lets datagrams go to broadcast addresses.
  void EnableBroadcast();

  // Takes one waiting datagram without blocking. Returns false when none is waiting.
  bool TryReceive(std::string& Datagram, sockaddr_in& Sender);
  // Sends one datagram to Target.
  void SendTo(std::string_view Datagram, const sockaddr_in& Target);

  int Descriptor() const { return FDescriptor; }

private:
  int FDescriptor;
};

// The socket address of an IPv4 text address and a port; raises on a bad address.
sockaddr_in MakeIPv4Address(const std::string& Address, uint16_t Port);
