#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "Core.HostSniffer.h"
#include "IPUtil.h"

class TDnsLookup;
class TDnsResolver;
class TGeoLocator;

// The services that name endpoints; each may be missing. The owner keeps them alive
// as long as any endpoint that uses them.
struct TEndpointNaming {
  TDnsResolver* Resolver = nullptr;  // none: host texts stay addresses
  TGeoLocator* GeoLocator = nullptr; // none: every location is "XX"
};

// The location of an endpoint whose country is not known.
inline constexpr std::string_view UnknownLocation = "XX";

// The service name of a port in the system's services database (any protocol), or
// the port in decimal when it has none.
std::string ServicePortName(uint16_t Port);

// One side of a connection: its address and port, and the texts the console shows
// for it (host, port name, country), each worked out when first asked for and kept.
// The host text starts as the address text; for a global address a reverse lookup,
// or a host name seen in the connection's own traffic, replaces it later.
//
// ResolveHostName, GetPortName, GetLocation and ToString are called under the
// process-table lock; only the host text is also written by other threads
// (lookup completions) and has a lock of its own.
class TConnectionEndpoint {
public:
  explicit TConnectionEndpoint(const TEndpointNaming& Naming);
  TConnectionEndpoint(TEndpointNaming&&) = delete; // Naming must outlive the endpoint
  // Cancels a pending lookup and waits for a completion that is running right now.
  ~TConnectionEndpoint();
  TConnectionEndpoint(const TConnectionEndpoint&) = delete;
  TConnectionEndpoint& operator=(const TConnectionEndpoint&) = delete;

  const TIPAddr& Addr() const { return FAddr; }
  // Set once: the address must still be all zero.
  void SetAddr(const TIPAddr& Value);
  // In host byte order.
  uint16_t Port() const { return FPort; }
  // Set once: the port must still be 0.
  void SetPort(uint16_t Value);

  // The host text. The first call sets it to the address text and, for a global
  // address, starts the reverse lookup (once per endpoint).
  std::string ResolveHostName();
  // Stores a host name from a lookup or from the connection's traffic: cleaned to
  // host-name characters, and in Unicode when given in the ASCII-compatible form. A
  // name with nothing left after cleaning is not stored. The last name stored wins.
  void SetHostName(std::string_view Value);
  std::string GetPortName();
  // The country code, or "XX".
  std::string GetLocation();
  // The host text, ": ", the port name.
  std::string ToString();

private:
  const TEndpointNaming& FNaming;
  TIPAddr FAddr;
  uint16_t FPort = 0;
  std::string FLocation;
  std::string FPortName;
  std::string FHostName;
  std::shared_ptr<TDnsLookup> FLookup; // the reverse lookup, once started
  std::mutex FCriticalSection;         // guards FHostName and FLookup
};

// Stores in Remote the host name that an outbound packet of its connection names:
// the HTTP Host header when Remote's port is 80, the TLS server name when it is 443.
// Frame is the whole IP packet; ParsePacket finds its TCP payload. The caller first
// checks IsHostSniffCandidate.
void SniffRemoteHostName(TConnectionEndpoint& Remote, TParsePacket ParsePacket, std::span<const uint8_t> Frame);
