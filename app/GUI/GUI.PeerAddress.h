#pragma once

#include "IPUtil.h"

#include <optional>
#include <string>

// The address at the other end of a connection, and whether that is this computer.

class TPeerAddress final {
public:
  // The peer of a connected socket; nothing when the socket has none.
  static std::optional<TPeerAddress> OfSocket(int Descriptor);
  // An address text (IPv4, IPv6, IPv4-mapped IPv6); nothing when it is none.
  static std::optional<TPeerAddress> FromString(const std::string& Text);

  const TIPAddr& Address() const { return FAddress; }
  std::string ToString() const { return FAddress.ToString(); }
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // Loopback or an address of one of this computer's interfaces (in the calling
  // thread's network namespace).
  bool IsThisComputer() const;

private:
  explicit TPeerAddress(const TIPAddr& Address) : FAddress(Address) {}

  // IPv4-mapped IPv6 addresses are kept as IPv4, as the kernel routes them.
  TIPAddr FAddress;
};
