/*
 * Builds the texts shown for one side of a connection and caches each on first use. The host text
 * starts as the address text and is later replaced by a reverse lookup's completion or a sniffed
 * host name. Only the host text and the lookup handle are guarded by the endpoint's mutex. The
 * destructor takes the lookup out and cancels it, so no completion outlives the endpoint.
 */
#include "Core.ConnectionEndpoint.h"

#include <netdb.h>

#include <cerrno>
#include <vector>

#include "Common.Exceptions.h"
#include "Core.DnsApi.h"
#include "Core.GeoLocator.h"
#include "Core.HostNameText.h"

namespace {

constexpr std::string_view UnitName = "Core.ConnectionEndpoint";
constexpr std::string_view TextSeparator = ": ";

} // namespace

std::string ServicePortName(uint16_t Port) {
  servent Entry{};
  servent* Found = nullptr;
  std::vector<char> Buffer(1024);
  int Status;
  // The buffer doubles from 1024 bytes while the entry does not fit. It stops at 65536 bytes, and
  // whatever status the last call gave is used.
  while ((Status = getservbyport_r(htons(Port), nullptr, &Entry, Buffer.data(), Buffer.size(), &Found)) == ERANGE &&
         Buffer.size() < 65536)
    Buffer.resize(Buffer.size() * 2);
  // A missing entry, an error or an empty name falls back to the decimal port, e.g. "8080".
  if (Status == 0 && Found != nullptr && Found->s_name != nullptr && Found->s_name[0] != '\0') return Found->s_name;
  return std::to_string(Port);
}

TConnectionEndpoint::TConnectionEndpoint(const TEndpointNaming& Naming) : FNaming(Naming) {}

TConnectionEndpoint::~TConnectionEndpoint() {
  // Under the lock, FLookup is emptied into a local. Cancel then runs with the lock released,
  // because a running completion calls SetHostName and needs that same lock.
  std::shared_ptr<TDnsLookup> Lookup;
  {
    std::lock_guard Guard(FCriticalSection);
    Lookup = std::move(FLookup);
  }
  // Outside the section: a completion that is running waits for it.
  if (Lookup) Lookup->Cancel();
}

void TConnectionEndpoint::SetAddr(const TIPAddr& Value) {
  Assert(FAddr.IsZero(), UnitName, __LINE__);
  FAddr = Value;
}

void TConnectionEndpoint::SetPort(uint16_t Value) {
  Assert(FPort == 0, UnitName, __LINE__);
  FPort = Value;
}

std::string TConnectionEndpoint::ResolveHostName() {
  std::lock_guard Guard(FCriticalSection);
  // A non-empty host text means the lookup was already started or a name was stored. Each endpoint
  // therefore starts at most one lookup.
  if (!FHostName.empty()) return FHostName;
  FHostName = FAddr.ToString();
  if (FAddr.IsGlobal() && FNaming.Resolver != nullptr) {
    // The completion may only run while this endpoint exists: the destructor cancels
    // the lookup and waits for a completion in progress.
    FLookup = FNaming.Resolver->LookupReverse(FAddr, [this](std::string_view Name) { SetHostName(Name); });
  }
  return FHostName;
}

void TConnectionEndpoint::SetHostName(std::string_view Value) {
  const std::string Name = HostNameToUnicode(CleanHostName(Value));
  // An unusable name keeps the current host text rather than blanking it.
  if (Name.empty()) return;
  std::lock_guard Guard(FCriticalSection);
  FHostName = Name;
}

std::string TConnectionEndpoint::GetPortName() {
  // The name is computed once, so the port must be set before the first call.
  if (FPortName.empty()) FPortName = ServicePortName(FPort);
  return FPortName;
}

std::string TConnectionEndpoint::GetLocation() {
  if (FLocation.empty()) {
    std::string Code;
    // Non-global addresses and a missing locator both give "XX". So does a failed lookup, and the
    // result is cached.
    if (FAddr.IsGlobal() && FNaming.GeoLocator != nullptr && FNaming.GeoLocator->GetCountryCode(FAddr, Code))
      FLocation = Code;
    else
      FLocation = UnknownLocation;
  }
  return FLocation;
}

std::string TConnectionEndpoint::ToString() {
  std::string Text = ResolveHostName();
  Text += TextSeparator;
  Text += GetPortName();
  return Text;
}

void SniffRemoteHostName(TConnectionEndpoint& Remote, TParsePacket ParsePacket, std::span<const uint8_t> Frame) {
  const std::span<const uint8_t> Payload = TcpPayloadOf(ParsePacket, Frame);
  // A packet with no TCP payload, such as a bare acknowledgement, names no host.
  if (Payload.empty()) return;
  if (const auto Name = SniffHostName(Remote.Port(), Payload)) Remote.SetHostName(*Name);
}
