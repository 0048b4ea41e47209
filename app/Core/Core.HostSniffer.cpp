/*
 * Pulls the host name a client states at the start of an outbound TCP connection: SniffHostName
 * picks the HTTP Host parser for port 80 or the TLS ClientHello parser for 443, and the latter
 * hands its extensions block on to ParseTlsExtensions. Each parser checks every length against the
 * bytes it holds before reading and returns nothing on anything out of shape. TcpPayloadOf gets
 * those bytes out of a whole IP packet through the packet-diversion library's parser.
 */
#include "Core.HostSniffer.h"

#include <algorithm>
#include <string_view>

namespace {

// An HTTP request shorter than this cannot name a host.
constexpr size_t MinHttpRequestLength = 27;
constexpr std::string_view HeaderBlockEnd = "\r\n\r\n";
constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view HostHeader = "HOST:";

constexpr uint8_t TlsHandshakeRecord = 22;
constexpr uint8_t TlsClientHello = 1;
constexpr size_t TlsRecordHeaderLength = 5;
// The session identifier follows the record header (5), the handshake type and
// length (4), the client version (2) and the random (32).
constexpr size_t TlsSessionIdPosition = 43;
constexpr uint16_t TlsServerNameExtension = 0;
constexpr uint8_t TlsHostNameType = 0;

uint16_t ReadBigEndian16(std::span<const uint8_t> Bytes, size_t Position) {
  return static_cast<uint16_t>(Bytes[Position] << 8 | Bytes[Position + 1]);
}

char UpperAscii(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C; }
char LowerAscii(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }
// Blanks are space, tab and the bytes from '\n' to '\r' (line feed, vertical tab, form feed and
// carriage return).
bool IsBlank(char C) { return C == ' ' || C == '\t' || (C >= '\n' && C <= '\r'); }

} // namespace

bool IsHostSniffCandidate(bool Outbound, uint8_t Protocol, uint64_t SentBytes) {
  return Outbound && Protocol == TcpProtocol && SentBytes < HostSniffByteLimit;
}

std::optional<std::string> SniffHttpHost(std::span<const uint8_t> Payload) {
  if (Payload.size() < MinHttpRequestLength) return std::nullopt;
  const std::string_view Text(reinterpret_cast<const char*>(Payload.data()), Payload.size());
  // Only requests opening with "GET " or "POST" are tried, so a "HEAD" or "PUT" request gives
  // nothing.
  if (!Text.starts_with("GET ") && !Text.starts_with("POST")) return std::nullopt;

  const size_t BlockEnd = Text.find(HeaderBlockEnd);
  if (BlockEnd == std::string_view::npos) return std::nullopt;
  // The header block with the line end of its last line.
  const std::string_view Block = Text.substr(0, BlockEnd + LineEnd.size());

  // The header name is matched without regard to case, anywhere in the block.
  const auto Found = std::search(Block.begin(), Block.end(), HostHeader.begin(), HostHeader.end(),
                                 [](char Left, char Right) { return UpperAscii(Left) == Right; });
  if (Found == Block.end()) return std::nullopt;
  const size_t ValueStart = static_cast<size_t>(Found - Block.begin()) + HostHeader.size();
  // The block ends with a line end, so the search from ValueStart always finds one; "Host:
  // Example.COM \r\n" yields "example.com" after trimming and lowering.
  std::string_view Value = Block.substr(ValueStart, Block.find(LineEnd, ValueStart) - ValueStart);

  while (!Value.empty() && IsBlank(Value.front()))
    Value.remove_prefix(1);
  while (!Value.empty() && IsBlank(Value.back()))
    Value.remove_suffix(1);
  if (Value.empty()) return std::nullopt;
  std::string Host(Value);
  std::transform(Host.begin(), Host.end(), Host.begin(), LowerAscii);
  return Host;
}

std::optional<std::string> SniffTlsClientHello(std::span<const uint8_t> Payload) {
  if (Payload.size() < 6) return std::nullopt;
  // A version 2 style hello names no server.
  if ((Payload[0] & 0x80) != 0 && Payload[2] == 1) return std::nullopt;
  if (Payload[0] != TlsHandshakeRecord) return std::nullopt;
  const uint8_t Major = Payload[1];
  const uint8_t Minor = Payload[2];
  if (Major < 3) return std::nullopt;

  // The record's own length, from bytes 3 and 4, bounds every later read, so bytes after the
  // record are never parsed; for a length of 0x0100 the record ends at 261.
  const size_t RecordEnd = TlsRecordHeaderLength + ReadBigEndian16(Payload, 3);
  if (RecordEnd > Payload.size()) return std::nullopt;
  const std::span<const uint8_t> Record = Payload.first(RecordEnd);
  // An empty record holds no handshake type: the byte after it is not the record's.
  if (Record.size() <= TlsRecordHeaderLength || Record[TlsRecordHeaderLength] != TlsClientHello) return std::nullopt;

  // Skips the session identifier (1-byte length), the cipher suites (2-byte length) and the
  // compression methods (1-byte length) in turn, each length checked to lie in the record before
  // it is read; with a 32-byte session identifier the cipher suites' length sits at 76.
  size_t Position = TlsSessionIdPosition;
  if (Position + 1 > Record.size()) return std::nullopt;
  Position += 1 + Record[Position];
  if (Position + 2 > Record.size()) return std::nullopt;
  Position += 2 + ReadBigEndian16(Record, Position);
  if (Position + 1 > Record.size()) return std::nullopt;
  Position += 1 + Record[Position];

  // SSL 3.0 allows a hello without extensions.
  if (Position == Record.size() && Major == 3 && Minor == 0) return std::nullopt;
  if (Position + 2 > Record.size()) return std::nullopt;
  const size_t ExtensionsLength = ReadBigEndian16(Record, Position);
  Position += 2;
  // The extensions block must fit the record whole; record bytes after it are ignored.
  if (Position + ExtensionsLength > Record.size()) return std::nullopt;
  return ParseTlsExtensions(Record.subspan(Position, ExtensionsLength));
}

std::optional<std::string> ParseTlsExtensions(std::span<const uint8_t> Extensions) {
  std::optional<std::string> Name;
  size_t Index = 0;
  // Each extension is type (2), length (2) and data; the loop stops once fewer than 4 bytes
  // remain, including when a length has carried Index past the end.
  while (Index + 4 <= Extensions.size()) {
    const uint16_t Type = ReadBigEndian16(Extensions, Index);
    const size_t Length = ReadBigEndian16(Extensions, Index + 2);
    // The extension holds a list length (2), then the first entry's type (1), length
    // (2) and name.
    if (Type == TlsServerNameExtension && Length >= 5 && Index + 4 + Length <= Extensions.size() &&
        Extensions[Index + 6] == TlsHostNameType) {
      const size_t NameLength = ReadBigEndian16(Extensions, Index + 7);
      // The name must fit in the extension's data after its 5 bytes of lengths and type: for
      // Length 16 a name of up to 11 bytes is taken.
      if (NameLength <= Length - 5) {
        const auto First = reinterpret_cast<const char*>(Extensions.data() + Index + 9);
        Name.emplace(First, NameLength);
      }
    }
    Index += 4 + Length;
  }
  return Name;
}

std::optional<std::string> SniffHostName(uint16_t RemotePort, std::span<const uint8_t> Payload) {
  switch (RemotePort) {
  case HttpPort:
    return SniffHttpHost(Payload);
  case HttpsPort:
    return SniffTlsClientHello(Payload);
  default:
    return std::nullopt;
  }
}

std::span<const uint8_t> TcpPayloadOf(TParsePacket ParsePacket, std::span<const uint8_t> Frame) {
  uint8_t Protocol = 0;
  WINDIVERT_TCPHDR* Tcp = nullptr;
  void* Data = nullptr;
  uint32_t DataLength = 0;
  if (!ParsePacket(Frame.data(), static_cast<uint32_t>(Frame.size()), nullptr, nullptr, &Protocol, nullptr, nullptr,
                   &Tcp, nullptr, &Data, &DataLength, nullptr, nullptr))
    return {};
  // A packet the parser reads that is not TCP, or that carries no payload, gives an empty span
  // just as a parse failure does.
  if (Protocol != TcpProtocol || Tcp == nullptr || Data == nullptr) return {};
  return {static_cast<const uint8_t*>(Data), DataLength};
}
