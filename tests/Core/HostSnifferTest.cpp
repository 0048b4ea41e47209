/*
 * Tests the host-name sniffers on payloads built here: HTTP requests as text, TLS ClientHellos
 * assembled field by field from THello with their length prefixes, and ClientHellos written by
 * OpenSSL through memory BIOs. SniffHostName is checked to pick its parser by remote port,
 * IsHostSniffCandidate to take only short outbound TCP payloads, and TcpPayloadOf to cut the
 * payload out of packets from the driver test support. The malformed cases change single bytes of
 * a good hello at offsets derived from ClientHello's layout, so that layout and those offsets must
 * change together.
 */
#include "Core.HostSniffer.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "QVDriver/Support/PacketBuilder.h"

namespace {

using qvtest::TBytes;

// Borrows the vector's bytes without copying. Callers pass temporaries such as Text(...), which
// live until the end of the full expression that uses the span.
std::span<const uint8_t> Span(const TBytes& Bytes) { return {Bytes.data(), Bytes.size()}; }
TBytes Text(const std::string& Value) { return TBytes(Value.begin(), Value.end()); }

// Appends the low 16 bits of Value high byte first, the order of the TLS length fields: 0x1234
// gives 0x12 then 0x34.
void PutLength16(TBytes& Bytes, size_t Value) {
  Bytes.push_back(static_cast<uint8_t>(Value >> 8));
  Bytes.push_back(static_cast<uint8_t>(Value));
}

// ---------------------------------------------------------------------------
// HTTP

TEST(SniffHttpHost, ReadsTheHostOfRequests) {
  // The expected hosts are lower-cased and stripped of blanks. The first "Host:" anywhere in the
  // head wins, even inside X-Forwarded-Host. Nothing is expected before the blank line that ends
  // the head, from a body, for PUT, or from a request under 27 bytes.
  const struct {
    const char* Name;
    std::string Request;
    std::optional<std::string> Host;
  } Cases[] = {
      {"curl GET", "GET / HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
       "www.example.com"},
      {"blanks and capitals", "GET /index.html HTTP/1.1\r\nHost: \t WWW.Example.COM  \r\nAccept: */*\r\n\r\n",
       "www.example.com"},
      {"lower-case header name", "GET / HTTP/1.1\r\nhost: lower.example\r\nConnection: close\r\n\r\n", "lower.example"},
      {"POST with a body", "POST /form HTTP/1.1\r\nHost: post.example\r\nContent-Length: 5\r\n\r\na=b&c",
       "post.example"},
      {"first match anywhere", "GET / HTTP/1.1\r\nX-Forwarded-Host: proxy.example\r\nHost: real.example\r\n\r\n",
       "proxy.example"},
      {"header block not complete yet", "GET / HTTP/1.1\r\nHost: split.example\r\nAccept: */*\r\n", std::nullopt},
      {"host only in the body", "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nHost: body.example\r\n", std::nullopt},
      {"no host header", "GET / HTTP/1.0\r\nAccept: text/html, */*\r\n\r\n", std::nullopt},
      {"empty host", "GET / HTTP/1.1\r\nHost:   \r\nAccept: */*\r\n\r\n", std::nullopt},
      {"other method", "PUT /x HTTP/1.1\r\nHost: put.example\r\n\r\n", std::nullopt},
      {"TLS bytes on port 80", std::string("\x16\x03\x01\x00\x30\x01", 6) + std::string(40, 'A'), std::nullopt},
      {"shorter than 27 bytes", "GET / HTTP/1.0\r\nHost:a\r\n\r\n", std::nullopt},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(SniffHttpHost(Span(Text(Case.Request))), Case.Host) << Case.Name;
}

// ---------------------------------------------------------------------------
// TLS: ClientHellos made here, field by field

struct TExtension {
  uint16_t Type;
  TBytes Data;
};

// Builds the data of extension type 0: a two-byte list length, then one entry of name type,
// two-byte name length and the name. For "a.example" (9 bytes) the entry is 1 + 2 + 9 = 12 bytes
// and the data 14. NameType lets a case write an entry of another type.
TExtension ServerName(const std::string& Name, uint8_t NameType = 0) {
  TBytes Entry{NameType};
  PutLength16(Entry, Name.size());
  Entry.insert(Entry.end(), Name.begin(), Name.end());
  TBytes Data;
  PutLength16(Data, Entry.size());
  Data.insert(Data.end(), Entry.begin(), Entry.end());
  return {0, Data};
}

// SessionIdLength is written as one byte, so it must stay below 256. With WithExtensions false
// even the extensions' length field is left out, which the SSL 3.0 case needs.
struct THello {
  uint8_t Major = 3, Minor = 3; // of the record and of the hello
  size_t SessionIdLength = 32;
  bool WithExtensions = true;
  std::vector<TExtension> Extensions;
};

// Builds the hello body, then wraps it twice: in a handshake header and in a record header.
TBytes ClientHello(const THello& Hello) {
  TBytes Body{Hello.Major, Hello.Minor};
  Body.resize(Body.size() + 32, 0xA5); // random
  Body.push_back(static_cast<uint8_t>(Hello.SessionIdLength));
  Body.resize(Body.size() + Hello.SessionIdLength, 0x11);
  PutLength16(Body, 4);
  Body.insert(Body.end(), {0x13, 0x01, 0xC0, 0x2F}); // two cipher suites
  Body.insert(Body.end(), {1, 0});                   // null compression
  if (Hello.WithExtensions) {
    TBytes Block;
    for (const auto& Extension : Hello.Extensions) {
      PutLength16(Block, Extension.Type);
      PutLength16(Block, Extension.Data.size());
      Block.insert(Block.end(), Extension.Data.begin(), Extension.Data.end());
    }
    // The block length counts the extensions only, not its own two bytes.
    PutLength16(Body, Block.size());
    Body.insert(Body.end(), Block.begin(), Block.end());
  }
  // Handshake type 1 and a three-byte length whose top byte is always 0 here, so a body above
  // 65535 bytes would be mis-sized.
  TBytes Handshake{1, 0};
  PutLength16(Handshake, Body.size());
  Handshake.insert(Handshake.end(), Body.begin(), Body.end());
  // A record header of type 22, the version and a two-byte length puts the body at offset 9. With
  // a 32-byte session id, the version sits at 9 and 10, the random at 11 to 42, the session id
  // length at 43, and the cipher-suite length's high byte at 76 (44 + 32), the offsets the
  // malformed cases change.
  TBytes Record{22, Hello.Major, Hello.Minor};
  PutLength16(Record, Handshake.size());
  Record.insert(Record.end(), Handshake.begin(), Handshake.end());
  return Record;
}

// Each case lists its fields in THello's order: major, minor, session id length, WithExtensions,
// extensions. With two server-name extensions the last one's name is expected. A name entry of
// type 1, a hello without server name and a major version of 2 are expected to give nothing.
TEST(SniffTlsClientHello, ReadsTheServerName) {
  const TExtension Padding{21, TBytes(10, 0)};
  const TExtension Groups{10, {0, 4, 0, 29, 0, 23}};
  const struct {
    const char* Name;
    THello Hello;
    std::optional<std::string> Host;
  } Cases[] = {
      {"TLS 1.2", {3, 3, 32, true, {Groups, ServerName("tls12.example"), Padding}}, "tls12.example"},
      {"TLS 1.0, no session", {3, 1, 0, true, {ServerName("tls10.example")}}, "tls10.example"},
      {"two server names: the last counts",
       {3, 3, 0, true, {ServerName("a.example"), ServerName("b.example")}},
       "b.example"},
      {"SSL 3.0 without extensions", {3, 0, 32, false, {}}, std::nullopt},
      {"no server-name extension", {3, 3, 32, true, {Groups, Padding}}, std::nullopt},
      {"name of another type", {3, 3, 32, true, {ServerName("other.example", 1)}}, std::nullopt},
      {"major version 2", {2, 0, 32, true, {ServerName("v2.example")}}, std::nullopt},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(SniffTlsClientHello(Span(ClientHello(Case.Hello))), Case.Host) << Case.Name;
}

TEST(SniffTlsClientHello, IgnoresShortAndMalformedHellos) {
  const TBytes Good = ClientHello({3, 3, 32, true, {ServerName("good.example")}});
  ASSERT_EQ(SniffTlsClientHello(Span(Good)), "good.example");
  // Copies Good and sets one byte, so each case differs from a valid hello in a single field.
  const auto Changed = [&](size_t Offset, uint8_t Value) {
    TBytes Bytes = Good;
    Bytes[Offset] = Value;
    return Bytes;
  };
  // Offset of the extensions' block length. The server-name extension, a 4-byte type and length
  // header plus its data, is the only extension and ends the record, and the two length bytes come
  // just before it. Extensions + 4 is then the high byte of that extension's own length.
  const size_t Extensions = Good.size() - ServerName("good.example").Data.size() - 4 - 2;
  const struct {
    const char* Name;
    TBytes Bytes;
  } Cases[] = {
      {"five bytes", TBytes(Good.begin(), Good.begin() + 5)},
      // The bytes after an empty record are not its own, even when they look like a hello.
      {"record length 0",
       [&] {
         TBytes Bytes = Good;
         // Bytes 3 and 4 of the record header hold its length.
         Bytes[3] = Bytes[4] = 0;
         return Bytes;
       }()},
      {"first segment of a split hello", TBytes(Good.begin(), Good.begin() + 60)},
      {"all but the last byte", TBytes(Good.begin(), Good.end() - 1)},
      {"version 2 hello", {0x80, 0x2E, 0x01, 0x00, 0x02, 0x00, 0x15}},
      {"alert record", Changed(0, 21)},
      {"server hello", Changed(5, 2)},
      {"session id beyond the record", Changed(43, 250)},
      {"cipher suites beyond the record", Changed(44 + 32, 0x7F)},
      {"extensions longer than the record", Changed(Extensions, 0x40)},
      {"name longer than its extension", Changed(Good.size() - 13, 0x20)},
      {"extension length beyond the block", Changed(Extensions + 4, 0x40)},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(SniffTlsClientHello(Span(Case.Bytes)), std::nullopt) << Case.Name;
}

// ---------------------------------------------------------------------------
// TLS: ClientHellos as a real TLS library writes them

struct TSslFree {
  // One deleter type serves both OpenSSL objects, with the overload picking the matching free
  // function.
  void operator()(SSL_CTX* Context) const { SSL_CTX_free(Context); }
  void operator()(SSL* Ssl) const { SSL_free(Ssl); }
};

// The first flight of a client connecting to ServerName with the given version.
TBytes RealClientHello(int Version, const char* ServerName) {
  // Setting both bounds to Version pins the protocol, so the loop gets a TLS 1.2 hello and a TLS
  // 1.3 hello.
  std::unique_ptr<SSL_CTX, TSslFree> Context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(Context.get(), Version);
  SSL_CTX_set_max_proto_version(Context.get(), Version);
  std::unique_ptr<SSL, TSslFree> Ssl(SSL_new(Context.get()));
  BIO* In = BIO_new(BIO_s_mem());
  BIO* Out = BIO_new(BIO_s_mem());
  SSL_set_bio(Ssl.get(), In, Out); // the connection owns both from here
  // Puts the server-name extension into the hello.
  SSL_set_tlsext_host_name(Ssl.get(), ServerName);
  // Nothing is ever written into In, so the handshake writes its first flight to Out and stops for
  // want of input. -1 with SSL_ERROR_WANT_READ is the expected state here, not a failure.
  EXPECT_EQ(SSL_connect(Ssl.get()), -1);
  EXPECT_EQ(SSL_get_error(Ssl.get(), -1), SSL_ERROR_WANT_READ);
  char* Data = nullptr;
  // Data points into Out's own buffer, which Ssl frees on return, so the bytes are copied out
  // first.
  const long Length = BIO_get_mem_data(Out, &Data);
  return TBytes(Data, Data + Length);
}

TEST(SniffTlsClientHello, ReadsHellosOfARealTlsClient) {
  for (const int Version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    const TBytes Hello = RealClientHello(Version, "service.example.test");
    EXPECT_EQ(SniffTlsClientHello(Span(Hello)), "service.example.test") << Version;
    // The hello split over two segments: the first alone names nothing.
    EXPECT_EQ(SniffTlsClientHello(Span(TBytes(Hello.begin(), Hello.begin() + Hello.size() / 2))), std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Choosing what to sniff

TEST(SniffHostName, ChoosesTheParserByRemotePort) {
  const TBytes Http = Text("POST /api HTTP/1.1\r\nHost: api.example\r\nContent-Length: 0\r\n\r\n");
  const TBytes Tls = ClientHello({3, 3, 0, true, {ServerName("tls.example")}});
  // Port 80 selects the HTTP parser and 443 the TLS one. Other ports give nothing, and so does a
  // payload of the wrong kind for its port.
  EXPECT_EQ(SniffHostName(80, Span(Http)), "api.example");
  EXPECT_EQ(SniffHostName(443, Span(Tls)), "tls.example");
  EXPECT_EQ(SniffHostName(8080, Span(Http)), std::nullopt);
  EXPECT_EQ(SniffHostName(8443, Span(Tls)), std::nullopt);
  EXPECT_EQ(SniffHostName(443, Span(Http)), std::nullopt);
}

TEST(IsHostSniffCandidate, OnlyTheFirstBytesOfOutboundTcp) {
  // The arguments are the outbound flag, the IP protocol number (6 for TCP, 17 for UDP) and the
  // payload length. The boundary lies between 2047 and 2048 bytes.
  EXPECT_TRUE(IsHostSniffCandidate(true, 6, 100));
  EXPECT_TRUE(IsHostSniffCandidate(true, 6, 2047));
  EXPECT_FALSE(IsHostSniffCandidate(true, 6, 2048));
  EXPECT_FALSE(IsHostSniffCandidate(false, 6, 100));
  EXPECT_FALSE(IsHostSniffCandidate(true, 17, 100));
}

TEST(TcpPayloadOf, GivesThePayloadOfTcpPacketsOnly) {
  using namespace qvtest;
  const TBytes Data = Text("GET / HTTP/1.1\r\n");
  const TBytes V4 = IPv4("192.0.2.1", "203.0.113.7", ProtoTcp, Tcp(40000, 80, Data));
  const TBytes V6 = IPv6("2001:db8::1", "2001:db8::2", ProtoTcp, Tcp(40000, 80, Data, 8));
  for (const TBytes* Packet : {&V4, &V6}) {
    // TcpPayloadOf takes the packet parser as a parameter. Here it is WinDivert's helper.
    const auto Payload = TcpPayloadOf(&WinDivertHelperParsePacket, Span(*Packet));
    EXPECT_EQ(TBytes(Payload.begin(), Payload.end()), Data);
  }
  // A UDP packet, a TCP packet without data and 12 bytes cut from an IPv4 packet, less than its
  // header, each give an empty payload.
  EXPECT_TRUE(
      TcpPayloadOf(&WinDivertHelperParsePacket, Span(IPv4("192.0.2.1", "203.0.113.7", ProtoUdp, Udp(40000, 80, Data))))
          .empty());
  EXPECT_TRUE(
      TcpPayloadOf(&WinDivertHelperParsePacket, Span(IPv4("192.0.2.1", "203.0.113.7", ProtoTcp, Tcp(40000, 80))))
          .empty());
  EXPECT_TRUE(TcpPayloadOf(&WinDivertHelperParsePacket, Span(TBytes(V4.begin(), V4.begin() + 12))).empty());
}

} // namespace
