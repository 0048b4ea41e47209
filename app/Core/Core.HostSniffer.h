#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "QVDriver.h"

// Host names that a client names in the first bytes it sends on a connection: the
// Host header of an HTTP request and the server name of a TLS ClientHello. The
// parsers look only at the bytes they are given and give up, silently, at anything
// that is not of the expected shape. The names they return are raw bytes of the
// peer's traffic; the endpoint that stores them cleans them.

inline constexpr uint16_t HttpPort = 80;
inline constexpr uint16_t HttpsPort = 443;
inline constexpr uint8_t TcpProtocol = 6;
// Only the first bytes a connection sends are looked at.
inline constexpr uint64_t HostSniffByteLimit = 2048;

// Whether a packet of a connection is worth sniffing: outbound, TCP, and fewer than
// HostSniffByteLimit bytes sent so far (the packet at hand counted).
bool IsHostSniffCandidate(bool Outbound, uint8_t Protocol, uint64_t SentBytes);

// The Host header of a GET or POST request whose header block lies whole in Payload:
// the value up to its line end, trimmed and in lower case.
std::optional<std::string> SniffHttpHost(std::span<const uint8_t> Payload);

// The host name of the server-name extension of a TLS ClientHello whose record lies
// whole in Payload. When the hello holds several such extensions the last one counts.
std::optional<std::string> SniffTlsClientHello(std::span<const uint8_t> Payload);

// The host name within an extensions block of a ClientHello (see SniffTlsClientHello).
std::optional<std::string> ParseTlsExtensions(std::span<const uint8_t> Extensions);

// SniffHttpHost for remote port 80, SniffTlsClientHello for 443, nothing otherwise.
std::optional<std::string> SniffHostName(uint16_t RemotePort, std::span<const uint8_t> Payload);

// The packet parser of the packet-diversion library (WinDivertHelperParsePacket).
using TParsePacket = decltype(&WinDivertHelperParsePacket);

// The TCP payload of a whole IP packet; empty when the packet is no TCP packet or
// carries no payload.
std::span<const uint8_t> TcpPayloadOf(TParsePacket ParsePacket, std::span<const uint8_t> Frame);
