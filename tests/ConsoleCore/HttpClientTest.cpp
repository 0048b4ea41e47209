// The command client against a fake peer on loopback: what goes on the wire, and how
// every kind of answer (and of silence) reaches the caller.
#include "GUI.Http.Client.h"

#include "Support/FakeServicePeer.h"
#include "Support/NetworkNamespaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <optional>

using namespace std::chrono_literals;
using qvtest::TFakeServicePeer;
using testing::HasSubstr;

namespace {

// One row of the ServiceAddress table. Name becomes the test's suffix, Host is the input, and the
// other three fields are the URL, host name and port expected back.
struct TAddressCase {
  const char* Name;
  const char* Host;
  const char* Url;
  const char* HostName;
  uint16_t Port;
};

class ServiceAddressTest : public testing::TestWithParam<TAddressCase> {};

// With no port, ServiceAddress falls back to 8702 and puts bare IPv6 addresses in brackets in the
// URL. A port it cannot take, such as 70000 or an empty one, stays in the host name with the
// colon, and 8702 is used.
TEST_P(ServiceAddressTest, FollowsTheHostText) {
  const TServiceAddress address = ServiceAddress(GetParam().Host);
  EXPECT_EQ(address.Url, GetParam().Url);
  EXPECT_EQ(address.HostName, GetParam().HostName);
  EXPECT_EQ(address.Port, GetParam().Port);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ServiceAddressTest,
    testing::Values(
        TAddressCase{"Name", "office-pc", "http://office-pc:8702", "office-pc", 8702},
        TAddressCase{"NameWithPort", "office-pc:9000", "http://office-pc:9000", "office-pc", 9000},
        TAddressCase{"PortZero", "office-pc:0", "http://office-pc:0", "office-pc", 0},
        TAddressCase{"IPv4", "192.168.1.20", "http://192.168.1.20:8702", "192.168.1.20", 8702},
        TAddressCase{"IPv4WithPort", "192.168.1.20:65535", "http://192.168.1.20:65535", "192.168.1.20", 65535},
        TAddressCase{"BareIPv6", "fe80::1", "http://[fe80::1]:8702", "fe80::1", 8702},
        TAddressCase{"MappedIPv6", "::ffff:127.0.0.1", "http://[::ffff:127.0.0.1]:8702", "::ffff:127.0.0.1", 8702},
        TAddressCase{"BracketedIPv6WithPort", "[fe80::1]:9000", "http://[fe80::1]:9000", "fe80::1", 9000},
        TAddressCase{"BracketedIPv6", "[::1]", "http://[::1]:8702", "::1", 8702},
        TAddressCase{"PortAbove65535", "office-pc:70000", "http://office-pc:70000:8702", "office-pc:70000", 8702},
        TAddressCase{"TrailingColon", "office-pc:", "http://office-pc::8702", "office-pc:", 8702}),
    [](const testing::TestParamInfo<TAddressCase>& Info) { return std::string(Info.param.Name); });

// The text between <Name> and </Name> of the request.
std::string ElementText(const std::string& Document, const std::string& Name) {
  // Only the first <Name> element counts. If it is absent, the lookup gives "(missing)", so the
  // comparison fails and shows the name.
  const std::string open = "<" + Name + ">";
  const size_t start = Document.find(open);
  if (start == std::string::npos) return "(missing)";
  // If the closing tag is absent, end is npos, the unsigned count becomes huge, and substr returns
  // the rest of the document.
  const size_t end = Document.find("</" + Name + ">", start);
  return Document.substr(start + open.size(), end - start - open.size());
}

// One command carries every value kind the client writes. Small integers must come out as numbers,
// not characters; booleans as 1 and 0; a date as year-month-day; text with its markup characters
// escaped.
TEST(HttpClientTest, WriteCommandWritesEachKindInItsForm) {
  TGUIHttpClient client;
  // INT32_MIN is written as -2147483647 - 1 because 2147483648 does not fit an int literal before
  // negation.
  client.WriteCommand(XmlSetProcessLimit,
                      {"i8", "i16", "i32", "u8", "u16", "u32", "i64", "u64", "yes", "no", "day", "text"},
                      {int8_t{-8}, int16_t{-1600}, int32_t{-2147483647 - 1}, uint8_t{255}, uint16_t{65535},
                       uint32_t{4000000000u}, int64_t{-9000000000}, uint64_t{18446744073709551615u}, true, false,
                       EncodeDate(2026, 12, 14), QStringLiteral("Grüße <&>")});
  // RequestStream is held by reference and read after writing; it is the document built for the
  // next send.
  const std::string& wire = client.RequestStream();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"i8", "-8"},     {"i16", "-1600"},      {"i32", "-2147483648"}, {"u8", "255"},
      {"u16", "65535"}, {"u32", "4000000000"}, {"i64", "-9000000000"}, {"u64", "18446744073709551615"},
      {"yes", "1"},     {"no", "0"},           {"day", "2026-12-14"},  {"text", "Grüße &lt;&amp;&gt;"}};
  for (const auto& [name, text] : expected)
    EXPECT_EQ(ElementText(wire, name), text) << name;
  EXPECT_EQ(ElementText(wire, "command"), "XmlSetProcessLimit");
  EXPECT_LT(wire.find("<text>"), wire.find("<command>")) << "the payload comes before the envelope";
}

// The second call must replace all of the first. Its empty lists leave only the command and a zero
// status with an empty message. EndsWith leaves room for whatever the stream holds before <root>.
TEST(HttpClientTest, WriteCommandWithoutValuesHoldsOnlyTheEnvelope) {
  TGUIHttpClient client;
  client.WriteCommand(XmlResetUsage, {"stale"}, {true});
  client.WriteCommand(XmlResetUsage, {}, {});
  const std::string& wire = client.RequestStream();
  EXPECT_THAT(wire, testing::EndsWith(
                        "<root><command>XmlResetUsage</command><status><value>0</value><message/></status></root>"));
  EXPECT_EQ(wire.find("stale"), std::string::npos) << "nothing of the previous command stays";
}

// Two names with one value must trip the client's assertion. The expected text names the unit and
// the place of that check, so moving the check changes this string.
TEST(HttpClientTest, WriteCommandRejectsNamesAndValuesOfDifferentLength) {
  TGUIHttpClient client;
  try {
    client.WriteCommand(XmlEndProcess, {"pid", "extra"}, {uint32_t{1}});
    FAIL() << "no assertion failure";
  } catch (const EAssertionFailed& error) {
    EXPECT_STREQ(error.what(), "Assertion failure (GUI.Http.Client, line 78)");
  }
}

// Every test here talks to one fake peer on loopback through one client that has the peer's host
// and a password. No user name is set, yet the header carries one, so the client supplies it
// itself.
class HttpClientPeerTest : public testing::Test {
protected:
  HttpClientPeerTest() {
    Client.SetHost(QString::fromStdString(Peer.Host()));
    Client.SetPassword(QStringLiteral("s3cret"));
  }

  // Every exchange in these tests is the same request: the process table with one boolean.
  void Send() { Client.SendCommand(XmlGetProcessTable, {"online"}, {true}); }

  // Peer is declared before Client, so it is built first and destroyed last. The client's
  // connection therefore closes while the peer is still listening.
  TFakeServicePeer Peer;
  TGUIHttpClient Client;
};

// Two successful sends must share one TCP connection. The peer sees the same remote port twice,
// and the client counts one opened connection.
TEST_F(HttpClientPeerTest, SuccessLeavesTheReplyAndKeepsTheConnection) {
  Send();
  EXPECT_EQ(Client.Reader().Command(), XmlGetProcessTable);
  EXPECT_TRUE(Client.Reader().Status());
  Send();
  const auto requests = Peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Command, XmlGetProcessTable);
  EXPECT_EQ(requests[0].Authorization, "Basic YWRtaW46czNjcmV0") << "admin:s3cret, sent without a challenge";
  EXPECT_EQ(requests[0].RemotePort, requests[1].RemotePort) << "one kept-alive connection";
  EXPECT_EQ(Client.ConnectionsOpened(), 1);
  ASSERT_TRUE(Client.PeerAddress());
  // PeerAddress is the address the connection reached: the peer's loopback host, resolved to IPv4.
  EXPECT_EQ(Client.PeerAddress()->ToString(), "127.0.0.1");
}

// A reply whose envelope status is zero is a well-formed HTTP answer. The client raises the
// service's own message but keeps the connection, so the next send still counts one.
TEST_F(HttpClientPeerTest, StatusZeroRaisesTheServicesMessageAndKeepsTheConnection) {
  Peer.SetHandler(TFakeServicePeer::Fail("Unimplemented command"));
  try {
    Send();
    FAIL() << "no exception";
  } catch (const EHttpException& error) {
    EXPECT_STREQ(error.what(), "Unimplemented command");
  }
  Peer.SetHandler(TFakeServicePeer::Succeed);
  Send();
  EXPECT_EQ(Client.ConnectionsOpened(), 1);
}

// One HTTP refusal: its status code and the text the client's exception must carry.
struct TStatusCase {
  const char* Name;
  int Status;
  const char* Message;
};

class HttpClientStatusTest : public HttpClientPeerTest, public testing::WithParamInterface<TStatusCase> {};

// Every refusal closes the connection: the next command opens a new one.
TEST_P(HttpClientStatusTest, RaisesAndClosesTheConnection) {
  // 403 must reach the second handler and every other status the first. The checks on the status
  // inside each handler prove which one each case reached.
  Peer.SetHandler(TFakeServicePeer::Status(GetParam().Status));
  try {
    Send();
    FAIL() << "no exception";
  } catch (const EHttpProtocolError& error) {
    EXPECT_NE(GetParam().Status, 403);
    EXPECT_EQ(error.StatusCode(), GetParam().Status);
    EXPECT_STREQ(error.what(), GetParam().Message);
  } catch (const EHttpException& error) {
    EXPECT_EQ(GetParam().Status, 403);
    EXPECT_STREQ(error.what(), GetParam().Message);
  }
  Peer.SetHandler(TFakeServicePeer::Succeed);
  Send();
  // A second connection shows the refused one was closed. The peer's count of two shows neither
  // send was repeated.
  EXPECT_EQ(Client.ConnectionsOpened(), 2);
  EXPECT_EQ(Peer.RequestCount(), 2u) << "nothing is retried";
}

// For statuses other than 403, the message is the HTTP status line; the 302 row shows a redirect
// is reported, not followed.
INSTANTIATE_TEST_SUITE_P(Statuses, HttpClientStatusTest,
                         testing::Values(TStatusCase{"Forbidden", 403, "Incorrect password"},
                                         TStatusCase{"LoginRequired", 401, "HTTP/1.1 401 Unauthorized"},
                                         TStatusCase{"MethodNotAllowed", 405, "HTTP/1.1 405 Method Not Allowed"},
                                         TStatusCase{"BrokenEnvelope", 500, "HTTP/1.1 500 Internal Server Error"},
                                         TStatusCase{"RedirectNotFollowed", 302, "HTTP/1.1 302 Found"}),
                         [](const testing::TestParamInfo<TStatusCase>& Info) { return std::string(Info.param.Name); });

// A 403 with an empty body or "Forbidden" means a wrong password. Two known texts choose their own
// reasons, with a trailing line break dropped. Any other body is shown with control characters
// blanked. A 429 is turned into the console's own wait message, and a Retry-After that is no
// number gives 1 s.
TEST_F(HttpClientPeerTest, LoginRefusalsSayWhyAndHowLongToWait) {
  const struct {
    const char* Name;
    int Status;
    std::string Body;
    std::string RetryAfter;
    TLoginRefusal Reason;
    std::string Message;
    int64_t Wait;
  } cases[] = {
      {"wrong password", 403, "Forbidden", "", TLoginRefusal::WrongPassword, "Incorrect password", 0},
      {"wrong password of an older service", 403, "", "", TLoginRefusal::WrongPassword, "Incorrect password", 0},
      {"empty password from another computer", 403, std::string(RemoteWithoutPasswordText), "",
       TLoginRefusal::RemoteWithoutPassword, std::string(RemoteWithoutPasswordText), 0},
      {"this computer's user outside the group", 403, std::string(UserWithoutPasswordText) + "\r\n", "",
       TLoginRefusal::UserWithoutPassword, std::string(UserWithoutPasswordText), 0},
      {"another reason, without its control characters", 403, "Closed\x1b[2J\tfor\r\nrepairs\u202e", "3",
       TLoginRefusal::OtherReason, "Closed [2J for repairs", 3},
      {"throttled", 429, "Too many failed logins", "17", TLoginRefusal::TooManyLogins,
       "Too many login attempts: the service takes the next one in 17 s", 17},
      {"throttled without a number", 429, "", "soon", TLoginRefusal::TooManyLogins,
       "Too many login attempts: the service takes the next one in 1 s", 1},
  };
  // SCOPED_TRACE names the failing row, since every row goes through the same send.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Peer.SetHandler(TFakeServicePeer::Refuse(c.Status, c.Body, c.RetryAfter));
    try {
      Send();
      ADD_FAILURE() << "no exception";
    } catch (const ELoginRefused& error) {
      EXPECT_EQ(error.Reason(), c.Reason);
      EXPECT_EQ(error.what(), c.Message);
      EXPECT_EQ(error.RetryAfter().count(), c.Wait);
    }
  }
  // A hostile body is cut to a sentence's length.
  Peer.SetHandler(TFakeServicePeer::Refuse(403, std::string(100000, 'x')));
  try {
    Send();
  } catch (const ELoginRefused& error) {
    EXPECT_EQ(std::string(error.what()), std::string(300, 'x'));
  }
}

// Both bodies arrive as complete HTTP replies, so only the envelope reader fails. The connection
// survives both, and three sends still use one.
TEST_F(HttpClientPeerTest, BrokenEnvelopeRaisesTheReadersErrorAndKeepsTheConnection) {
  Peer.SetHandler(TFakeServicePeer::Body("<answer/>"));
  EXPECT_THROW(Send(), EStreamError);
  Peer.SetHandler(TFakeServicePeer::Body("<root><unclosed>"));
  EXPECT_ANY_THROW(Send());
  Peer.SetHandler(TFakeServicePeer::Succeed);
  Send();
  EXPECT_EQ(Client.ConnectionsOpened(), 1);
}

// Each pass builds its own client with the cap under test and serves cap plus 4096 bytes. With a 1
// MiB cap, the message names 1 MiB, which is the cap shifted right by 20.
TEST_F(HttpClientPeerTest, RepliesAboveTheCapAreRefused) {
  // An announced size is refused from the head alone, at the console's own cap; a chunked
  // reply only as it grows, which a smaller cap shows as well as the real one.
  const struct {
    bool Announced;
    size_t Cap;
    std::string Message;
  } cases[] = {
      {true, ReplySizeLimit(), "exceeds " + std::to_string(ReplySizeLimit() >> 20) + " MiB"},
      {false, size_t{1} << 20, "exceeds 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Announced ? "with Content-Length" : "chunked");
    TGUIHttpClient client(DefaultHttpTimeouts, c.Cap);
    client.SetHost(QString::fromStdString(Peer.Host()));
    client.SetPassword(QStringLiteral("s3cret"));
    // The handler holds c by reference. Setting Succeed at the end of each pass replaces it before
    // c goes out of scope.
    Peer.SetHandler([&c](const httplib::Request&, httplib::Response& Response) {
      const size_t total = c.Cap + 4096;
      // Offset is how much has been written so far. The last write is clipped, so with a 1 MiB
      // cap, sixteen full 64 KiB chunks reach 1048576, and one 4096-byte write finishes.
      auto provider = [total](size_t Offset, httplib::DataSink& Sink) {
        static const std::string chunk(65536, 'x');
        if (Offset >= total) {
          Sink.done();
          return true;
        }
        // The result of write is passed on, so the provider stops once writing to the client
        // fails.
        return Sink.write(chunk.data(), std::min(chunk.size(), total - Offset));
      };
      if (c.Announced)
        Response.set_content_provider(total, "text/html", [provider](size_t Offset, size_t, httplib::DataSink& Sink) {
          return provider(Offset, Sink);
        });
      else
        Response.set_chunked_content_provider("text/html", provider);
    });
    try {
      client.SendCommand(XmlGetProcessTable, {"online"}, {true});
      FAIL() << "no exception";
    } catch (const ESocketError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.Message));
    }
    Peer.SetHandler(TFakeServicePeer::Succeed);
    // The same client must serve a normal reply after the refusal, so an oversized reply does not
    // leave it unusable.
    client.SendCommand(XmlGetProcessTable, {"online"}, {true});
  }
}

// A 300 ms read time-out against a peer that never answers must end in one socket error naming the
// host, the port and the missing reply. Three seconds bounds the whole call, so neither a retry
// nor the other time-outs may add up to it.
TEST_F(HttpClientPeerTest, ReadTimeOutRaisesASocketErrorWithoutRetry) {
  TGUIHttpClient client({.Connect = 1000ms, .Read = 300ms, .Write = 1000ms});
  client.SetHost(QString::fromStdString(Peer.Host()));
  Peer.SetHandler(Peer.Silent());
  const auto started = std::chrono::steady_clock::now();
  try {
    client.SendCommand(XmlGetProcessTable, {}, {});
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_THAT(error.what(), HasSubstr("127.0.0.1 port " + std::to_string(Peer.Port())));
    EXPECT_THAT(error.what(), HasSubstr("no reply"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The count is read only after the peer has logged the request, so a late log cannot pass for
  // "no request".
  Peer.WaitForRequests(1);
  EXPECT_EQ(Peer.RequestCount(), 1u);
}

// The zeroed sockaddr asks bind for any free loopback port. getsockname reads which one it got,
// and close frees it again before the client connects there.
TEST(HttpClientTest, RefusedConnectionNamesHostPortAndCause) {
  // A port that was free a moment ago: nothing listens there.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  const unsigned port = ntohs(address.sin_port);

  TGUIHttpClient client;
  client.SetHost(QStringLiteral("127.0.0.1:%1").arg(port));
  try {
    client.SendCommand(XmlGetProcessTable, {}, {});
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Socket error on 127.0.0.1 port " + std::to_string(port) + ": connection refused or host unreachable");
  }
}

// Host texts that name no computer fail on the link, naming the service's port. The
// HTTP component takes the empty name for this computer's loopback, where a service may
// run: that case is tried in a network namespace of its own, where nothing listens.
TEST(HttpClientTest, UnusableHostTextsFailOnTheLink) {
  // An empty result means namespaces can be made; otherwise it holds the reason, which is printed
  // when the empty host text is skipped.
  const std::string noNamespaces = qvtest::NamespacesUnavailable();
  // The first two texts keep their colon in the host name, as ServiceAddress does, so name lookup
  // fails while the port stays 8702.
  for (const char* host : {"localhost:70000", "localhost:", ""}) {
    SCOPED_TRACE(host);
    const bool reachesLoopback = *host == '\0';
    if (reachesLoopback && !noNamespaces.empty()) {
      std::printf("the empty host text is not tried: %s\n", noNamespaces.c_str());
      continue;
    }
    std::optional<qvtest::TNamespace> isolated;
    std::optional<qvtest::TNamespaceScope> inside;
    // inside is declared after isolated, so the scope is left before the namespace it entered is
    // removed.
    if (reachesLoopback) inside.emplace(isolated.emplace().Name());
    TGUIHttpClient client({.Connect = 1000ms, .Read = 1000ms, .Write = 1000ms});
    client.SetHost(QString::fromUtf8(host));
    try {
      client.SendCommand(XmlGetProcessTable, {}, {});
      FAIL() << "no exception";
    } catch (const ESocketError& error) {
      EXPECT_THAT(error.what(), HasSubstr("port 8702: host not found"));
    }
  }
}

// Abort comes from another thread once the peer holds the request. The hanging send must fail well
// before the read time-out. The next send must fail without reaching the peer, which still counts
// one request.
TEST_F(HttpClientPeerTest, AbortEndsARequestInFlightAndRefusesLaterOnes) {
  Peer.SetHandler(Peer.Silent());
  std::thread aborter([&] {
    Peer.WaitForRequests(1);
    Client.Abort();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(Send(), ESocketError);
  aborter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "not the read time-out";
  EXPECT_THROW(Send(), ESocketError);
  EXPECT_EQ(Peer.RequestCount(), 1u);
}

} // namespace
