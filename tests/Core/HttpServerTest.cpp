/*
 * Exercises the command server over loopback connections, and through Answer without any socket.
 * The fixture runs a THttpCommandServer on a free port with a two-stage password check. AtOnce
 * decides known passwords and returns nullopt for SlowPassword and the held ones, which then go to
 * Full; Full records them in FDerived under FPasswordLock and pauses 300 ms or until ReleaseHeld.
 * The tests cover the method and login gates, envelope errors, request caps and deadlines,
 * per-address connection shares, the login throttle and key-derivation queue, the UDP discovery
 * answer, binding with LocalOnly, and reading LocalOnly from the configuration file.
 */
#include "Core.Main.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Common.Format.h"

#include "Common.Base64.h"
#include "Core.Service.h"
#include "IPUtil.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceClient.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qvtest::RawHttpExchange;
using qvtest::THttpConnection;
using qvtest::UdpExchange;

const std::string Password = "s3cret";
// Always goes on to the full check, which sleeps 300 ms outside the lock, so it fails unless it
// has been set as the password.
const std::string SlowPassword = "slow-to-check";
// Passwords whose derivation waits until the test releases it.
const std::string HeldPrefix = "held ";

// Writes an envelope holding only the command, coded by XmlCommandFromName. A name that maps to
// XmlInvalidCommand has its written name replaced by the given text, so "XmlNoSuchCommand" reaches
// the server verbatim. For "XmlInvalidCommand" itself the replacement changes nothing.
std::string Envelope(const std::string& Command) {
  std::string stream;
  TCommandWriter writer(stream);
  writer.SetCommand(XmlCommandFromName(Command));
  writer.Save();
  if (XmlCommandFromName(Command) == XmlInvalidCommand) {
    const std::string from = "XmlInvalidCommand";
    stream.replace(stream.find(from), from.size(), Command);
  }
  return stream;
}

// The Basic scheme: user and secret joined by a colon and Base64-encoded on one line.
std::string BasicAuthorization(const std::string& User, const std::string& Secret) {
  return "Basic " + EncodeBase64Line(User + ":" + Secret);
}

// A raw session setup request with the given Authorization header (none when empty).
std::string SessionSetupRequest(const std::string& Authorization, const std::string& Target = "/",
                                const std::string& MoreHeaders = "") {
  // Content-Length comes from the envelope's size, so the server reads exactly the body.
  // MoreHeaders goes between Authorization and Content-Length.
  const std::string body = Envelope("XmlSessionSetup");
  return "POST " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (Authorization.empty() ? "" : "Authorization: " + Authorization + "\r\n") + MoreHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A command server on a free port of 127.0.0.1 whose password is Password. Password and
// its changes are known at once; SlowPassword and the held passwords need a "derivation":
// one as long as a key derivation on a busy machine, the others until ReleaseHeld.
class HttpServerTest : public ::testing::Test {
protected:
  void SetUp() override { StartServer(); }
  void TearDown() override { ReleaseHeld(); }

  // Assigning FServer destroys any earlier server, so each call starts with an empty throttle and
  // connection table. The tabled tests rely on this. Port 0 lets the server pick a free port,
  // which Port reports.
  void StartServer(THttpListener::TLimits Limits = THttpServer::ServiceLimits) {
    FServer = std::make_unique<THttpCommandServer>(THttpCommandServer::TPasswordCheck{
                                                       .AtOnce = [this](const std::string& p) -> std::optional<bool> {
                                                         // Returning nullopt sends the password on to Full.
                                                         // Every other password is decided here by one
                                                         // comparison under the lock.
                                                         if (p == SlowPassword || p.starts_with(HeldPrefix))
                                                           return std::nullopt;
                                                         std::lock_guard guard(FPasswordLock);
                                                         return p == FPassword;
                                                       },
                                                       .Full =
                                                           [this](const std::string& p) {
                                                             std::unique_lock lock(FPasswordLock);
                                                             // Recorded and announced before any wait, so
                                                             // WaitForDerivations counts checks that have
                                                             // started, not ones that have finished.
                                                             FDerived.push_back(p);
                                                             FDerivationStarted.notify_all();
                                                             if (p == SlowPassword) {
                                                               // The lock is dropped for the sleep, so SetPassword,
                                                               // Derived and other checks are not held up for 300
                                                               // ms.
                                                               lock.unlock();
                                                               std::this_thread::sleep_for(300ms);
                                                               lock.lock();
                                                             }
                                                             if (p.starts_with(HeldPrefix))
                                                               FReleased.wait(lock, [this] { return FHeldReleased; });
                                                             // Compares with the password current at the end, so
                                                             // a change made during the wait counts.
                                                             return p == FPassword;
                                                           },
                                                   },
                                                   0, Limits);
    // POST is the only method let in, and POST requests need a login. Every other method is
    // expected to get 405.
    FServer->SetAllowedMethods(hmPost);
    FServer->SetAuthMethods(hmPost);
    FServer->Start();
    FClient = std::make_unique<httplib::Client>("127.0.0.1", FServer->Port());
    // A five-second read timeout, so a reply that never comes fails a test instead of stalling it.
    FClient->set_read_timeout(5, 0);
  }

  httplib::Result PostAs(const std::string& User, const std::string& Secret, const std::string& Body,
                         const std::string& Path = "/") {
    return FClient->Post(Path.c_str(), {{"Authorization", BasicAuthorization(User, Secret)}}, Body, "text/xml");
  }

  void SetPassword(const std::string& Value) {
    std::lock_guard guard(FPasswordLock);
    FPassword = Value;
  }

  // Waits until Count derivations have started (false after 5 s).
  bool WaitForDerivations(size_t Count) {
    std::unique_lock lock(FPasswordLock);
    // With a predicate, wait_for returns the predicate's last value: false only if fewer than
    // Count checks were recorded within 5 s.
    return FDerivationStarted.wait_for(lock, 5s, [&] { return FDerived.size() >= Count; });
  }
  // TearDown calls this too, so no Full check stays blocked on FReleased while the server is
  // destroyed.
  void ReleaseHeld() {
    std::lock_guard guard(FPasswordLock);
    FHeldReleased = true;
    FReleased.notify_all();
  }
  // Returns a copy taken under the lock, which the caller may read while checks go on.
  std::vector<std::string> Derived() {
    std::lock_guard guard(FPasswordLock);
    return FDerived;
  }

  std::mutex FPasswordLock;
  std::condition_variable FDerivationStarted, FReleased;
  std::vector<std::string> FDerived;
  bool FHeldReleased = false;
  std::string FPassword = Password;
  std::unique_ptr<THttpCommandServer> FServer;
  std::unique_ptr<httplib::Client> FClient;
};

TEST_F(HttpServerTest, EveryMethodButPostIsRefusedWith405) {
  // Every request is made first, each result kept, and all are checked afterwards.
  for (const auto& result : {FClient->Get("/"), FClient->Head("/"), FClient->Put("/", "x", "text/plain"),
                             FClient->Delete("/"), FClient->Options("/")}) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 405);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(HttpServerTest, LoginGateAnswersAsTabled) {
  const std::string body = Envelope("XmlSessionSetup");
  // A missing login or another scheme is expected to get 401 with a Basic challenge. A wrong
  // password or the user name in another case gets 403 with body Forbidden. A login in the query
  // is accepted, an Authorization header wins over it, and any path is served.
  const struct {
    std::string Name;
    httplib::Headers Headers;
    std::string Path;
    int Status;
    std::string Body;
  } cases[] = {
      {"no login", {}, "/", 401, ""},
      {"other scheme", {{"Authorization", "Bearer abc"}}, "/", 401, ""},
      {"wrong password", {{"Authorization", BasicAuthorization("admin", "nope")}}, "/", 403, "Forbidden"},
      {"user in other case", {{"Authorization", BasicAuthorization("Admin", Password)}}, "/", 403, "Forbidden"},
      {"parameters", {}, "/?user=admin&pass=" + Password, 200, ""},
      {"header wins over parameters",
       {{"Authorization", BasicAuthorization("admin", "nope")}},
       "/?user=admin&pass=" + Password,
       403,
       "Forbidden"},
      {"header", {{"Authorization", BasicAuthorization("admin", Password)}}, "/any/path", 200, ""},
  };
  for (const auto& c : cases) {
    StartServer(); // a fresh server: failed logins of one case would throttle the next
    const auto result = FClient->Post(c.Path.c_str(), c.Headers, body, "text/xml");
    ASSERT_TRUE(result) << c.Name;
    EXPECT_EQ(result->status, c.Status) << c.Name;
    if (c.Status == 401) {
      EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Basic realm=\"Login required\"") << c.Name;
    }
    if (!c.Body.empty()) {
      EXPECT_EQ(result->body, c.Body) << c.Name;
    }
  }
}

// Status 500 carries the reader's error as the body: for an empty body, a root named in another
// case, and a missing status node.
TEST_F(HttpServerTest, UnreadableEnvelopesAreAnsweredWith500AndTheError) {
  const struct {
    std::string Body;
    std::string Error;
  } cases[] = {
      {"", "XML stream is empty"},
      {"<Root><status/></Root>", "Invalid root node"},
      {"<root><command>XmlResetUsage</command></root>", "Node \"status\" is not found"},
  };
  for (const auto& c : cases) {
    const auto result = PostAs("admin", Password, c.Body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->body, c.Error);
  }
  // The server still answers afterwards.
  EXPECT_EQ(PostAs("admin", Password, Envelope("XmlSessionSetup"))->status, 200);
}

TEST_F(HttpServerTest, CommandsWithoutHandlerReplyUnimplementedWithStatusZero) {
  // A name without a handler, the right name in another case, and XmlInvalidCommand itself are
  // each expected to get back an envelope with status false, "Unimplemented command" and the code
  // XmlCommandFromName gives for the name.
  for (const std::string command : {"XmlNoSuchCommand", "xmlsessionsetup", "XmlInvalidCommand"}) {
    const auto result = PostAs("admin", Password, Envelope(command));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    // The reply is itself an envelope, read back with TCommandReader.
    TCommandReader reader(result->body);
    reader.Load();
    EXPECT_FALSE(reader.Status()) << command;
    EXPECT_EQ(reader.Message(), "Unimplemented command");
    EXPECT_EQ(reader.Command(), XmlCommandFromName(command));
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
}

// A server whose every command writes part of a list, then fails.
class TFailingCommandServer : public THttpCommandServer {
public:
  using THttpCommandServer::CheckPostAuth;
  using THttpCommandServer::THttpCommandServer;

protected:
  // Opens a process node and an item node, writes one pid and throws while both are still open.
  void ExecuteCommand(TCommandReader&, TCommandWriter& Writer) override {
    Writer.OpenNode("process");
    TXMLBaseIO::TPushedNode pushed(Writer);
    Writer.OpenNode("item");
    Writer.WriteCardinal("pid", 42);
    throw Exception("Disk is full");
  }
};

// Starts Server as the engine starts the real one (POST with login), on its free port.
void StartAsTheEngineDoes(THttpCommandServer& Server) {
  Server.SetAllowedMethods(hmPost);
  Server.SetAuthMethods(hmPost);
  Server.Start();
}

TEST(HttpCommandServerTest, FailingHandlerKeepsItsPartialPayloadBeforeTheEnvelope) {
  TFailingCommandServer server(
      THttpCommandServer::TPasswordCheck::Quick([](const std::string& p) { return p.empty(); }), 0);
  StartAsTheEngineDoes(server);
  httplib::Client client("127.0.0.1", server.Port());
  // The login is in the query with an empty password, which the quick check accepts.
  const auto result = client.Post("/?user=admin&pass=", Envelope("XmlGetProcessTable"), "text/xml");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The expected text has the half-written nodes closed, then the command and a status of 0
  // carrying the exception's message.
  EXPECT_NE(result->body.find("<process><item><pid>42</pid></item></process><command>XmlGetProcessTable</command>"
                              "<status><value>0</value><message>Disk is full</message></status>"),
            std::string::npos)
      << result->body;
}

// A server whose every command leaves a push without its pop.
class TUnbalancedCommandServer : public THttpCommandServer {
public:
  using THttpCommandServer::THttpCommandServer;

protected:
  // PushNode without a matching pop leaves the writer's node stack non-empty when the handler
  // returns.
  void ExecuteCommand(TCommandReader&, TCommandWriter& Writer) override { Writer.PushNode(); }
};

TEST(HttpCommandServerTest, HandlerLeavingAPushWithoutItsPopIsAnsweredWith500) {
  TUnbalancedCommandServer server(
      THttpCommandServer::TPasswordCheck::Quick([](const std::string& p) { return p.empty(); }), 0);
  StartAsTheEngineDoes(server);
  httplib::Client client("127.0.0.1", server.Port());
  for (int request = 0; request < 2; ++request) { // and the server goes on answering
    const auto result = client.Post("/?user=admin&pass=", Envelope("XmlGetProcessTable"), "text/xml");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->body, "Non-empty XML stack");
  }
}

TEST(HttpCommandServerTest, TheEmptyPasswordIsRefusedWithItsReasonToPeersThatCannotBeTold) {
  // Answered without a socket, as a fuzzer does: nobody owns the peer's socket, so even a
  // loopback address is not let in while no password is set.
  bool noPasswordSet = true;
  // noPasswordSet is captured by reference, so clearing it at the end switches this same server to
  // the password "x".
  TFailingCommandServer server(THttpCommandServer::TPasswordCheck::Quick(
                                   [&](const std::string& p) { return noPasswordSet ? p.empty() : p == "x"; }),
                               0);
  server.SetAllowedMethods(hmPost);
  server.SetAuthMethods(hmPost);
  // With no password set, a remote IPv4 or IPv6 address and a loopback address get different
  // explanations. A wrong password, or the user name in another case, still gets plain Forbidden.
  const std::string fromAnotherComputer = "The service has no password, so it takes commands only from its own "
                                          "computer: set a password there to connect from another computer";
  const std::string fromAnotherUser = "The service has no password, so it takes commands only from root and the "
                                      "group quorvane: set a password as root, or join the group quorvane";
  const struct {
    const char* User;
    const char* Secret;
    const char* Remote;
    std::string Body;
  } cases[] = {
      {"admin", "", "192.0.2.7", fromAnotherComputer}, {"admin", "", "2001:db8::1", fromAnotherComputer},
      {"admin", "", "127.0.0.1", fromAnotherUser},     {"admin", "", "::1", fromAnotherUser},
      {"admin", "guess", "192.0.2.7", "Forbidden"},    {"Admin", "", "127.0.0.1", "Forbidden"},
  };
  for (const auto& c : cases) {
    THttpRequestData request;
    request.Method = "POST";
    request.Target = "/?user=" + std::string(c.User) + "&pass=" + c.Secret;
    request.Body = Envelope("XmlGetProcessTable");
    request.RemoteIP = c.Remote;
    // Answer takes the request as data. RemoteIP is all that tells the server where it came from.
    const THttpReply reply = server.Answer(request);
    EXPECT_EQ(reply.Status, 403) << c.User << "/" << c.Remote;
    EXPECT_EQ(reply.Body, c.Body) << c.User << "/" << c.Remote;
    // Only the explaining replies are checked for the plain-text type.
    if (c.Body != "Forbidden") {
      EXPECT_EQ(reply.ContentType, "text/plain; charset=utf-8");
    }
  }
  noPasswordSet = false;
  // CheckPostAuth, made public by the subclass's using-declaration, accepts another computer's
  // address once a password is set.
  EXPECT_TRUE(server.CheckPostAuth("admin", "x", "192.0.2.7"));
}

TEST_F(HttpServerTest, BodiesAboveTheCapAreRefusedWith413) {
  // One byte above the cap.
  const std::string huge(THttpServer::MaxRequestBody + 1, 'x');
  const auto result = PostAs("admin", Password, huge);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string request = SessionSetupRequest(BasicAuthorization("admin", Password));
  // Three requests on one connection are expected to get three replies, each with status 200.
  const std::vector<std::string> replies = RawHttpExchange(FServer->Port(), {request, request, request});
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies)
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
}

TEST_F(HttpServerTest, ARequestWrittenInTwoPartsWaitsForNoDelayedAcknowledgement) {
  // A client without TCP_NODELAY sends the body only once the header is acknowledged; a
  // delayed acknowledgement (40 ms) would hold nearly every such request that long.
  constexpr int Requests = 30;
  const std::string request = SessionSetupRequest(BasicAuthorization("admin", Password));
  // Just past the blank line, so the first send is the whole head and the second the body.
  const size_t headerEnd = request.find("\r\n\r\n") + 4;
  THttpConnection connection("127.0.0.1", FServer->Port());
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < Requests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection.Send(request.substr(0, headerEnd)));
    ASSERT_TRUE(connection.Send(request.substr(headerEnd)));
    const auto reply = connection.ReadReply();
    ASSERT_TRUE(reply && reply->rfind("HTTP/1.1 200", 0) == 0) << (reply ? *reply : "no reply");
    took.push_back(std::chrono::steady_clock::now() - start);
  }
  // The median: a busy machine may hold a few requests as long, never most of them. A
  // sanitized build's own slowness outweighs the delay this looks for.
  std::nth_element(took.begin(), took.begin() + Requests / 2, took.end());
  if (!qvtest::SanitizedBuild) {
    EXPECT_LT(took[Requests / 2], 40ms);
  }
}

TEST_F(HttpServerTest, ManyConsolesConnectingAtOnceAreAllAnswered) {
  // Spread over three addresses of this computer, as consoles of several computers are.
  constexpr int Consoles = 48;
  constexpr int RequestsEach = 10;
  const std::string request = SessionSetupRequest(BasicAuthorization("admin", Password));
  std::atomic<int> answered{0};
  std::vector<std::thread> consoles;
  for (int i = 0; i < Consoles; ++i)
    consoles.emplace_back([&, i] {
      THttpConnection connection("127.0.0.1", FServer->Port(), "127.0.0." + std::to_string(1 + i % 3));
      // A failed send ends that console's loop early, and the final count then falls short.
      for (int sent = 0; sent < RequestsEach && connection.Send(request); ++sent) {
        const auto reply = connection.ReadReply(10s);
        if (reply && reply->rfind("HTTP/1.1 200", 0) == 0)
          ++answered;
        else
          ADD_FAILURE() << "console " << i << " request " << sent << ": " << (reply ? *reply : "no reply");
      }
    });
  for (auto& console : consoles)
    console.join();
  EXPECT_EQ(answered.load(), Consoles * RequestsEach);
}

TEST_F(HttpServerTest, AnyPathIsServedAndLoginsComeFromTheQueryOrAFormBody) {
  const std::string envelope = Envelope("XmlSessionSetup");
  const auto basic = "Authorization: " + BasicAuthorization("admin", Password) + "\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // Status 500 after a form body: the login passed, and the body is no envelope.
  const struct {
    // Escaped letters in user and password are decoded, and a second question mark stays part of
    // the query. A form body counts only with the form content type, in any case and with
    // parameters. The same words in a text/plain body are no login and get 401.
    std::string Name;
    std::string Target;
    std::string Headers;
    std::string Body;
    int Status;
  } cases[] = {
      {"escaped line break in the path", "/a%0Ab", basic, envelope, 200},
      {"second question mark", "/x?a=1?b=2", basic, envelope, 200},
      {"escaped query", "/?user=%61dmin&pass=s3cr%65t&x=a+b", "", envelope, 200},
      {"query after a second question mark", "/x?a=1?b=2&user=admin&pass=" + Password, "", envelope, 200},
      {"form body", "/", form, "user=admin&pass=" + Password, 500},
      {"form body with charset", "/", "Content-Type: Application/X-WWW-Form-Urlencoded; charset=UTF-8\r\n",
       "pass=" + Password + "&user=admin", 500},
      {"form body, wrong password", "/", form, "user=admin&pass=nope", 403},
      {"form words in a body that is no form", "/", "Content-Type: text/plain\r\n", "user=admin&pass=" + Password, 401},
  };
  // A fresh server for each case, so the wrong-password case does not throttle the later ones from
  // the same address.
  for (const auto& c : cases) {
    StartServer();
    THttpConnection connection("127.0.0.1", FServer->Port());
    connection.Send("POST " + c.Target + " HTTP/1.1\r\nHost: x\r\n" + c.Headers +
                    "Content-Length: " + std::to_string(c.Body.size()) + "\r\n\r\n" + c.Body);
    const auto reply = connection.ReadReply();
    ASSERT_TRUE(reply) << c.Name;
    // Only the first 12 characters are compared: "HTTP/1.1 " and the three-digit code.
    EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 " + std::to_string(c.Status)) << c.Name << "\n" << *reply;
  }
}

TEST_F(HttpServerTest, RequestsAWebPageMakesAreRefusedAndNoReplyIsRunByABrowser) {
  const auto login = BasicAuthorization("admin", Password);
  // Any Origin, even "null", and any Sec-Fetch-Site other than "none" is expected to get 403. A
  // request with neither passes.
  const struct {
    std::string Headers;
    int Status;
  } cases[] = {
      {"Origin: http://attacker.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Sec-Fetch-Site: same-origin\r\n", 403},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    const auto replies = RawHttpExchange(FServer->Port(), {SessionSetupRequest(login, "/", c.Headers)});
    ASSERT_EQ(replies.size(), 1u) << c.Headers;
    EXPECT_EQ(replies[0].substr(0, 12), "HTTP/1.1 " + std::to_string(c.Status)) << c.Headers;
  }
  // The attack itself: a form a page posts as text/plain while no password is set.
  TFailingCommandServer open(THttpCommandServer::TPasswordCheck::Quick([](const std::string& p) { return p.empty(); }),
                             0);
  StartAsTheEngineDoes(open);
  // Carries another site's Origin and a text/plain body, with the empty password in the query. The
  // failing server would write a process node if its handler ran.
  const std::string attack =
      "POST /?user=admin&pass= HTTP/1.1\r\nHost: 127.0.0.1:8702\r\nOrigin: http://attacker.example\r\n"
      "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n<b/>=";
  const auto refused = RawHttpExchange(open.Port(), {attack});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("HTTP/1.1 403", 0), 0u) << refused[0];
  EXPECT_EQ(refused[0].find("<process>"), std::string::npos) << "the command ran";

  // Every reply, whatever its status, keeps its content type and tells browsers to run nothing.
  for (const std::string& request :
       {SessionSetupRequest(login), SessionSetupRequest(""), SessionSetupRequest(BasicAuthorization("admin", "x")),
        std::string("GET / HTTP/1.1\r\n\r\n"), std::string("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n")}) {
    // A fresh server per request, as the wrong-password request would throttle the ones after it.
    StartServer();
    const auto replies = RawHttpExchange(FServer->Port(), {request});
    ASSERT_EQ(replies.size(), 1u) << request;
    for (const char* header : {"Content-Type: text/html; charset=utf-8\r\n", "X-Content-Type-Options: nosniff\r\n",
                               "Content-Security-Policy: default-src 'none'\r\n"})
      EXPECT_NE(replies[0].find(header), std::string::npos) << header << " in\n" << replies[0];
  }
}

TEST_F(HttpServerTest, OversizedRequestsAreRefusedBeforeTheyAreReadOrLoggedIn) {
  std::string manyHeaders;
  // Counts from 0 up to MaxHeaderCount inclusive: one header line more than allowed.
  for (size_t line = 0; line <= THttpRequestParser::MaxHeaderCount; ++line)
    manyHeaders += "X-" + std::to_string(line) + ": 1\r\n";
  const struct {
    std::string Name;
    std::string Head;
    int Status;
  } cases[] = {
      {"too many header lines", "POST / HTTP/1.1\r\n" + manyHeaders + "\r\n", 431},
      {"one huge header", "POST / HTTP/1.1\r\nX: " + std::string(THttpRequestParser::MaxHeaderBytes, 'x') + "\r\n\r\n",
       431},
      {"announced body above the cap",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(THttpServer::MaxRequestBody + 1) + "\r\n\r\n", 413},
      {"malformed", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // Only the head is sent: the refusal must not wait for a body.
    THttpConnection connection("127.0.0.1", FServer->Port());
    connection.Send(c.Head);
    const auto reply = connection.ReadReply(3s);
    ASSERT_TRUE(reply) << c.Name;
    EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 " + std::to_string(c.Status)) << c.Name;
    // The server also closes the connection after each refusal.
    EXPECT_TRUE(connection.WaitClosed(5s)) << c.Name;
  }

  // A chunked body without login: refused once it passes the cap, never read to its end.
  THttpConnection flood("127.0.0.1", FServer->Port());
  flood.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk gives its size, 0x10000, in hex and then carries that many bytes: 7 + 65536 + 2 =
  // 65545 bytes on the wire.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  size_t sent = 0;
  // Sending stops at 64 times the cap, when a send fails, or once more than twice the cap has gone
  // and a reply is waiting. The refusal must come before 16 times the cap.
  while (sent < 64 * THttpServer::MaxRequestBody && flood.Send(chunk)) {
    sent += chunk.size();
    if (sent > 2 * THttpServer::MaxRequestBody) {
      pollfd polled{flood.Descriptor(), POLLIN, 0};
      // A timeout of 0 only looks for a waiting reply, without blocking.
      if (poll(&polled, 1, 0) == 1) break;
    }
  }
  const auto refusal = flood.ReadReply(3s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rfind("HTTP/1.1 413", 0), 0u) << *refusal;
  EXPECT_LT(sent, 16 * THttpServer::MaxRequestBody);

  // A chunked body within the cap is read, and a peer that asks leave to send it gets it.
  const std::string body = Envelope("XmlSessionSetup");
  THttpConnection chunked("127.0.0.1", FServer->Port());
  // With "Expect: 100-continue" the server is expected to answer "100 Continue" before the body is
  // sent.
  chunked.Send("POST / HTTP/1.1\r\nAuthorization: " + BasicAuthorization("admin", Password) +
               "\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n");
  const auto leave = chunked.ReadReply(3s);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->rfind("HTTP/1.1 100 Continue", 0), 0u) << *leave;
  // %zx writes the body length in hex as the chunk's size line. The chunk is followed by the
  // zero-length last chunk that ends the body.
  chunked.Send(Format("%zx\r\n%s\r\n0\r\n\r\n", body.size(), body.c_str()));
  const auto answered = chunked.ReadReply(3s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->rfind("HTTP/1.1 200", 0), 0u) << *answered;
}

TEST_F(HttpServerTest, OnePeerGetsABoundedShareOfTheConnections) {
  constexpr size_t Opened = THttpListener::TLimits{}.MaxConnectionsPerAddress + 10;
  std::vector<std::unique_ptr<THttpConnection>> hoarded;
  for (size_t i = 0; i < Opened; ++i)
    hoarded.push_back(std::make_unique<THttpConnection>("127.0.0.1", FServer->Port(), "127.0.0.2"));
  // The refused ones are closed at once; those let in stay open until their idle time-out.
  const size_t expected = Opened - THttpListener::TLimits{}.MaxConnectionsPerAddress;
  size_t refused = 0;
  // Polls every connection for up to 3 s. Each one found closed is reset, so it is counted only
  // once.
  for (const auto deadline = std::chrono::steady_clock::now() + 3s;
       refused < expected && std::chrono::steady_clock::now() < deadline;)
    for (auto& connection : hoarded)
      if (connection && connection->WaitClosed(1ms)) {
        ++refused;
        connection.reset();
      }
  EXPECT_EQ(refused, expected);
  // None of those let in has been closed.
  for (auto& connection : hoarded)
    EXPECT_FALSE(connection && connection->WaitClosed(1ms));
  // Another console is served at once.
  const auto replies = RawHttpExchange(FServer->Port(), {SessionSetupRequest(BasicAuthorization("admin", Password))});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rfind("HTTP/1.1 200", 0), 0u);
  // A connection the hoarder gives up makes room for one of its next.
  hoarded.clear();
  bool servedAgain = false;
  // A new connection from the same address each try, for up to 3 s, until one is answered within a
  // second.
  for (const auto deadline = std::chrono::steady_clock::now() + 3s;
       !servedAgain && std::chrono::steady_clock::now() < deadline;) {
    THttpConnection again("127.0.0.1", FServer->Port(), "127.0.0.2");
    servedAgain = again.Send(SessionSetupRequest(BasicAuthorization("admin", Password))) && again.ReadReply(1s);
  }
  EXPECT_TRUE(servedAgain);
}

TEST_F(HttpServerTest, SlowAndIdlePeersAreCutOffAtTheirDeadlines) {
  // The service's deadlines shortened, far enough apart to tell which one cut a peer off.
  THttpListener::TLimits limits = THttpServer::ServiceLimits;
  // The two limits are a second apart, so how long a connection lasted tells which one cut it off.
  limits.IdleTimeout = 1500ms;
  limits.RequestDeadline = 2500ms;
  StartServer(limits);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration idleLasted{}, slowLasted{}, lateLasted{};
  // One byte every 200 ms, from Delay on: each arrives well within any time-out between bytes.
  auto trickle = [&](std::chrono::milliseconds Delay, std::chrono::steady_clock::duration& Lasted) {
    THttpConnection connection("127.0.0.1", FServer->Port());
    const std::string request = SessionSetupRequest(BasicAuthorization("admin", Password));
    // WaitClosed doubles as the delay: the peer stays silent for Delay, then sends one byte every
    // 200 ms until the server closes or the request is sent.
    if (!connection.WaitClosed(Delay))
      for (size_t sent = 0; sent < request.size() && connection.Send(request.substr(sent, 1)); ++sent)
        if (connection.WaitClosed(200ms)) break;
    // Measured from the common start, so all three durations can be compared.
    Lasted = std::chrono::steady_clock::now() - start;
  };
  std::thread idle([&] {
    THttpConnection connection("127.0.0.1", FServer->Port());
    EXPECT_TRUE(connection.WaitClosed(limits.IdleTimeout + 3s));
    idleLasted = std::chrono::steady_clock::now() - start;
  });
  std::thread slow([&] { trickle(0ms, slowLasted); });
  // A peer that starts its request just before the idle time-out has no more time for it.
  std::thread late([&] { trickle(limits.IdleTimeout - 200ms, lateLasted); });
  idle.join();
  slow.join();
  late.join();
  // The idle peer is expected to go at the idle time-out, well before the request deadline.
  EXPECT_GE(idleLasted, limits.IdleTimeout - 100ms);
  EXPECT_LT(idleLasted, limits.RequestDeadline - 100ms) << "the idle peer waited for the request deadline";
  // The slow peer lasts until the request deadline and goes within 2 s after it.
  EXPECT_GE(slowLasted, limits.RequestDeadline - 100ms);
  EXPECT_LT(slowLasted, limits.RequestDeadline + 2s);
  // The late peer starts at 1300 ms yet must go before 3300 ms. Counted from its first byte, the
  // deadline would have let it last until 1300 + 2500 = 3800 ms.
  EXPECT_GE(lateLasted, limits.RequestDeadline - 100ms);
  EXPECT_LT(lateLasted, limits.RequestDeadline + 800ms) << "the request deadline counted from the request's first byte";
}

TEST_F(HttpServerTest, FailedLoginsMakeTheirAddressWait) {
  const auto right = SessionSetupRequest(BasicAuthorization("admin", Password));
  const auto wrong = SessionSetupRequest(BasicAuthorization("admin", "guess"));
  // Characters 9 to 11 of the status line are the code, with " retry" added when a Retry-After
  // header came. Each call uses a new connection from the given source address.
  auto statusFrom = [&](const std::string& From, const std::string& Request) {
    THttpConnection connection("127.0.0.1", FServer->Port(), From);
    connection.Send(Request);
    const auto reply = connection.ReadReply();
    return reply ? reply->substr(9, 3) + (reply->find("Retry-After: ") != std::string::npos ? " retry" : "") : "none";
  };
  // A mistyped password costs nothing: the right one follows at once.
  EXPECT_EQ(statusFrom("127.0.0.7", wrong), "403");
  EXPECT_EQ(statusFrom("127.0.0.7", right), "200");
  // This address's second failure is what starts its wait.
  EXPECT_EQ(statusFrom("127.0.0.3", wrong), "403");
  EXPECT_EQ(statusFrom("127.0.0.3", wrong), "403");
  // Refused without a check while the address waits, even with the right password...
  EXPECT_EQ(statusFrom("127.0.0.3", right), "429 retry");
  EXPECT_EQ(statusFrom("127.0.0.3", wrong), "429 retry");
  // ...while another address is served.
  EXPECT_EQ(statusFrom("127.0.0.4", right), "200");
  // Just past FirstWait, the wait after two failures.
  std::this_thread::sleep_for(TLoginThrottle::FirstWait + 100ms);
  EXPECT_EQ(statusFrom("127.0.0.3", right), "200");
}

TEST_F(HttpServerTest, AConnectionThatLoggedInIsNotHeldUpByOtherChecksOrFailuresOfItsAddress) {
  const auto right = SessionSetupRequest(BasicAuthorization("admin", Password));
  auto status = [](THttpConnection& Connection, const std::string& Request) {
    Connection.Send(Request);
    const auto reply = Connection.ReadReply();
    return reply ? reply->substr(9, 3) : "none";
  };
  THttpConnection console("127.0.0.5", FServer->Port(), "127.0.0.5");
  ASSERT_EQ(status(console, right), "200");
  {
    THttpConnection other("127.0.0.5", FServer->Port(), "127.0.0.5");
    // The first failure costs no wait, but the next one will start it.
    ASSERT_EQ(status(other, SessionSetupRequest(BasicAuthorization("admin", "guess"))), "403");
  }
  // Another connection of the address runs a long check that fails again...
  std::thread slow([&] {
    THttpConnection other("127.0.0.5", FServer->Port(), "127.0.0.5");
    EXPECT_EQ(status(other, SessionSetupRequest(BasicAuthorization("admin", SlowPassword))), "403");
  });
  // Gives the slow check time to begin before the console sends again.
  std::this_thread::sleep_for(100ms);
  // ...during which, and in the wait after it, the console that logged in goes on.
  EXPECT_EQ(status(console, right), "200");
  slow.join();
  EXPECT_EQ(status(console, right), "200");
  // A new connection with the right password, and the console with another login, wait.
  THttpConnection fresh("127.0.0.5", FServer->Port(), "127.0.0.5");
  // The address now has two failures, so a new connection is refused even with the right password.
  EXPECT_EQ(status(fresh, right), "429");
  EXPECT_EQ(status(console, SessionSetupRequest(BasicAuthorization("admin", "guess"))), "429");
  // Having tried another login, the console's right one is checked as any other again.
  EXPECT_EQ(status(console, right), "429");
}

// A login from an address of its own (127.0.1.Peer) on a connection of its own.
std::unique_ptr<THttpConnection> SendLogin(uint16_t Port, int Peer, const std::string& Secret) {
  auto connection = std::make_unique<THttpConnection>("127.0.0.1", Port, "127.0.1." + std::to_string(Peer));
  connection->Send(SessionSetupRequest(BasicAuthorization("admin", Secret)));
  return connection;
}

// A reply's status, with " retry" when it says when to come back; "none" without reply.
std::string StatusText(const std::optional<std::string>& Reply) {
  if (!Reply) return "none";
  // For "HTTP/1.1 429 ..." this gives "429", with " retry" when a Retry-After header is present.
  return Reply->substr(9, 3) + (Reply->find("Retry-After: ") != std::string::npos ? " retry" : "");
}

std::string StatusOf(THttpConnection& Connection, std::chrono::milliseconds Timeout = 5s) {
  return StatusText(Connection.ReadReply(Timeout));
}

TEST_F(HttpServerTest, KeyDerivationsNeverHoldUpOtherLoginsAndAFullQueueIsRefusedAtOnce) {
  // Threads derivations run at once and Capacity more may wait. Held passwords keep them all busy
  // until ReleaseHeld.
  constexpr int Running = TKeyDerivationQueue::Threads;
  constexpr int Waiting = TKeyDerivationQueue::Capacity;
  // More than there are workers: were any of them waiting for a derivation, nothing
  // else would be answered.
  const int refusedCount = THttpListener::TLimits{}.Workers + 4;
  std::vector<std::unique_ptr<THttpConnection>> running, others;
  // Each peer has its own source address 127.0.1.N, so the throttle never joins their checks.
  for (int peer = 1; peer <= Running; ++peer)
    running.push_back(SendLogin(FServer->Port(), peer, HeldPrefix + std::to_string(peer)));
  // The others are sent only after every running derivation has started, so they fill the queue's
  // room next.
  ASSERT_TRUE(WaitForDerivations(Running));
  for (int peer = Running + 1; peer <= Running + Waiting + refusedCount; ++peer)
    others.push_back(SendLogin(FServer->Port(), peer, HeldPrefix + std::to_string(peer)));

  // Those beyond the queue's room are refused at once, with when to come back.
  std::vector<std::string> statuses(others.size());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls the others with 1 ms reads until refusedCount replies have come or 5 s pass. The queued
  // ones get no reply yet and keep an empty status.
  for (size_t refused = 0; refused < static_cast<size_t>(refusedCount) && std::chrono::steady_clock::now() < deadline;)
    for (size_t i = 0; i < others.size(); ++i)
      if (statuses[i].empty())
        if (const auto reply = others[i]->ReadReply(1ms)) {
          statuses[i] = StatusText(reply);
          ++refused;
        }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "429 retry"), refusedCount);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ""), Waiting) << "checks waiting for a derivation";

  // Meanwhile a login known without a derivation goes through at once, and another of an
  // address whose check waits for a derivation is refused at once.
  EXPECT_EQ(StatusOf(*SendLogin(FServer->Port(), 250, Password), 2s), "200");
  EXPECT_EQ(StatusOf(*SendLogin(FServer->Port(), 1, Password), 2s), "429 retry");

  // Each held derivation now ends in a mismatch, so every running and queued check answers 403.
  ReleaseHeld();
  for (auto& connection : running)
    EXPECT_EQ(StatusOf(*connection), "403");
  for (size_t i = 0; i < others.size(); ++i)
    if (statuses[i].empty()) {
      EXPECT_EQ(StatusOf(*others[i]), "403") << "peer " << i + Running + 1;
    }
  // One failure costs no wait, nor was a refusal for want of room a failure.
  EXPECT_EQ(StatusOf(*SendLogin(FServer->Port(), 1, Password)), "200");
  // The others start at peer Running + 1, so the index of the first refusal maps back to its
  // address.
  const auto refusedPeer = std::find(statuses.begin(), statuses.end(), "429 retry") - statuses.begin() + Running + 1;
  EXPECT_EQ(StatusOf(*SendLogin(FServer->Port(), static_cast<int>(refusedPeer), Password)), "200");
}

TEST_F(HttpServerTest, ALoginWhoseClientHasGoneIsNeverDerived) {
  std::vector<std::unique_ptr<THttpConnection>> running;
  for (int peer = 1; peer <= static_cast<int>(TKeyDerivationQueue::Threads); ++peer)
    running.push_back(SendLogin(FServer->Port(), peer, HeldPrefix + std::to_string(peer)));
  ASSERT_TRUE(WaitForDerivations(TKeyDerivationQueue::Threads));
  // A client that gives up while its login waits for a derivation, then two that wait.
  SendLogin(FServer->Port(), 10, HeldPrefix + "gone").reset();
  std::this_thread::sleep_for(100ms);
  auto kept = SendLogin(FServer->Port(), 11, HeldPrefix + "kept 1");
  auto keptToo = SendLogin(FServer->Port(), 12, HeldPrefix + "kept 2");
  ReleaseHeld();
  EXPECT_EQ(StatusOf(*kept), "403");
  EXPECT_EQ(StatusOf(*keptToo), "403");
  for (auto& connection : running)
    EXPECT_EQ(StatusOf(*connection), "403");
  const std::vector<std::string> derived = Derived();
  // Derived lists only checks that reached Full: a count of 0 shows the gone client's login was
  // dropped, while each kept one was derived once.
  EXPECT_EQ(std::count(derived.begin(), derived.end(), HeldPrefix + "gone"), 0);
  EXPECT_EQ(std::count(derived.begin(), derived.end(), HeldPrefix + "kept 2"), 1);
}

TEST_F(HttpServerTest, ALoginRememberedOnAConnectionEndsWithAPasswordChange) {
  const auto right = SessionSetupRequest(BasicAuthorization("admin", Password));
  THttpConnection console("127.0.0.6", FServer->Port(), "127.0.0.6");
  console.Send(right);
  auto reply = console.ReadReply();
  ASSERT_TRUE(reply && reply->rfind("HTTP/1.1 200", 0) == 0);
  // Changes what both AtOnce and Full compare against, under the same lock.
  SetPassword("changed");
  console.Send(right);
  reply = console.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(9, 3), "403");
}

TEST(LoginThrottleTest, WaitsGrowWithEachFailureUpToTheirCapAndASuccessForgetsThem) {
  TLoginThrottle throttle;
  auto now = TLoginThrottle::TClock::now();
  std::vector<TLoginThrottle::TClock::duration> waits;
  // Ten failures from one address, with the clock moved past each wait so the next Begin is
  // allowed.
  for (int failure = 0; failure < 10; ++failure) {
    {
      // Begin gives an empty result while the address has a check running or is still waiting.
      // This check lasts until the end of the inner block.
      auto check = throttle.Begin("192.0.2.1", now);
      ASSERT_TRUE(check) << failure;
      EXPECT_FALSE(throttle.Begin("192.0.2.1", now)) << "a second check of one address at once";
      EXPECT_TRUE(throttle.Begin("192.0.2.2", now)) << "another address";
      check->Failed(now);
    }
    waits.push_back(throttle.Wait("192.0.2.1", now));
    if (waits.back() > TLoginThrottle::TClock::duration::zero()) {
      // One millisecond before the wait ends, the address is still refused.
      EXPECT_FALSE(throttle.Begin("192.0.2.1", now + waits.back() - std::chrono::milliseconds(1)));
    }
    now += waits.back();
  }
  EXPECT_EQ(waits[0], TLoginThrottle::TClock::duration::zero()) << "a mistyped password";
  // FirstWait after the second failure, doubling after that, and MaxWait by the tenth.
  EXPECT_EQ(waits[1], TLoginThrottle::FirstWait);
  EXPECT_EQ(waits[2], 2 * TLoginThrottle::FirstWait);
  EXPECT_EQ(waits.back(), TLoginThrottle::MaxWait);
  // Standing counts the address's failures.
  EXPECT_EQ(throttle.Begin("192.0.2.1", now)->Standing(), 10u) << "the failures";
  throttle.Begin("192.0.2.1", now)->Accepted();
  EXPECT_EQ(throttle.Wait("192.0.2.1", now), TLoginThrottle::TClock::duration::zero());
  EXPECT_EQ(throttle.Begin("192.0.2.1", now)->Standing(), 0u) << "a success forgets the failures";
  // Two failures after a success give FirstWait again, as at the start.
  throttle.Begin("192.0.2.1", now)->Failed(now);
  throttle.Begin("192.0.2.1", now)->Failed(now);
  EXPECT_EQ(throttle.Wait("192.0.2.1", now), TLoginThrottle::FirstWait) << "a success forgets the failures";
  // Turned away for want of room: no wait, but a place behind addresses turned away less.
  throttle.Begin("192.0.2.3", now)->Crowded(now);
  EXPECT_EQ(throttle.Wait("192.0.2.3", now), TLoginThrottle::TClock::duration::zero());
  EXPECT_EQ(throttle.Begin("192.0.2.3", now)->Standing(), 1u);
  // Once Memory has passed, the record is gone.
  EXPECT_EQ(throttle.Begin("192.0.2.3", now + TLoginThrottle::Memory + 1s)->Standing(), 0u) << "forgotten in time";
  // Addresses beyond the table's size push out others; the table stays bounded and works.
  for (size_t peer = 0; peer < TLoginThrottle::MaxAddresses + 10; ++peer)
    for (int failure = 0; failure < 2; ++failure)
      throttle.Begin("10.0." + std::to_string(peer), now)->Failed(now);
  // The newest address keeps its wait.
  EXPECT_GT(throttle.Wait("10.0." + std::to_string(TLoginThrottle::MaxAddresses + 9), now),
            TLoginThrottle::TClock::duration::zero());
}

TEST_F(HttpServerTest, DiscoveryAnswersToOneAddressAreRateLimited) {
  // An unbound UDP socket takes one ephemeral port on its first send, so all 40 questions come
  // from one address and port.
  qvtest::TSocketHandle socket(::socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in target = qvtest::LoopbackAddress("127.0.0.1", FServer->Port());
  constexpr int Sent = 40;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < Sent; ++i)
    sendto(socket.Get(), "Quorvane", 8, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  int answers = 0;
  pollfd polled{socket.Get(), POLLIN, 0};
  char buffer[512];
  // Counts answers until none has come for 300 ms.
  while (poll(&polled, 1, 300) == 1 && recv(socket.Get(), buffer, sizeof buffer, 0) >= 0)
    ++answers;
  // 8 answers at once and 4 a second after that: a busy machine that spreads the
  // questions over more time earns the answers of that time.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(answers, 1);
  // For example, 40 questions answered within 0.5 s allow at most 8 + 2 + 1 = 11 answers.
  EXPECT_LE(answers, 8 + static_cast<int>(4 * took.count()) + 1) << Sent << " questions in " << took.count() << " s";
  // Another address is answered meanwhile.
  const auto other = qvtest::LoopbackAddress("127.0.0.5", 0);
  qvtest::TSocketHandle second(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(bind(second.Get(), reinterpret_cast<const sockaddr*>(&other), sizeof other), 0);
  sendto(second.Get(), "Quorvane", 8, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  pollfd answered{second.Get(), POLLIN, 0};
  EXPECT_EQ(poll(&answered, 1, 1000), 1);
}

TEST_F(HttpServerTest, DiscoveryAnswersOnlyTheExactProductName) {
  // Only the exact word is answered, with the node name. The word in lower case, the word with a
  // trailing NUL and an empty datagram get nothing.
  EXPECT_EQ(UdpExchange("127.0.0.1", FServer->Port(), "Quorvane"), std::optional<std::string>(GetNodeName()));
  EXPECT_EQ(UdpExchange("127.0.0.1", FServer->Port(), "quorvane"), std::nullopt);
  EXPECT_EQ(UdpExchange("127.0.0.1", FServer->Port(), std::string("Quorvane\0", 9)), std::nullopt);
  EXPECT_EQ(UdpExchange("127.0.0.1", FServer->Port(), ""), std::nullopt);
  // Still listening after the ignored ones.
  EXPECT_TRUE(UdpExchange("127.0.0.1", FServer->Port(), "Quorvane"));
}

TEST(HttpServerBindingTest, BothPortsListenOnEveryAddressOrOnlyOn127001WithLocalOnly) {
  for (const bool localOnly : {false, true}) {
    // LocalOnly is global. It needs to hold only while Start picks the binding and is reset right
    // after.
    LocalOnly = localOnly;
    THttpCommandServer server(THttpCommandServer::TPasswordCheck::Quick([](const std::string&) { return true; }), 0);
    server.SetAllowedMethods(hmPost);
    server.Start();
    LocalOnly = false;

    httplib::Client other("127.0.0.2", server.Port());
    // A one-second connect timeout, so the unreachable case fails within a second.
    other.set_connection_timeout(1, 0);
    EXPECT_EQ(static_cast<bool>(other.Get("/")), !localOnly) << "LocalOnly " << localOnly;
    EXPECT_EQ(UdpExchange("127.0.0.2", server.Port(), "Quorvane").has_value(), !localOnly);

    httplib::Client local("127.0.0.1", server.Port());
    EXPECT_TRUE(local.Get("/"));
    EXPECT_TRUE(UdpExchange("127.0.0.1", server.Port(), "Quorvane").has_value());
  }
}

TEST(HttpServerBindingTest, StartFailsWhenThePortIsTaken) {
  const auto anyPassword = THttpCommandServer::TPasswordCheck::Quick([](const std::string&) { return true; });
  THttpCommandServer first(anyPassword, 0);
  first.Start();
  // Asks for the port the first server still holds, so Start must throw.
  THttpCommandServer second(anyPassword, first.Port());
  EXPECT_THROW(second.Start(), Exception);
}

class ReadParametersTest : public ::testing::Test {
protected:
  // Points ReadParameters at the temporary folder. The final 1 overwrites any value set outside
  // the test.
  void SetUp() override { setenv("QUORVANE_CONFIG_DIR", FFolder.Path().c_str(), 1); }
  void TearDown() override {
    unsetenv("QUORVANE_CONFIG_DIR");
    // LocalOnly is global and is reset so later tests start from false.
    LocalOnly = false;
  }
  // The temporary stream is flushed and closed at the end of the statement, before ReadParameters
  // runs.
  void WriteConfig(const std::string& Text) { std::ofstream(FFolder.Path() / "QVService.conf") << Text; }

  qvtest::TempFolder FFolder;
};

TEST_F(ReadParametersTest, LocalOnlyIsReadFromTheParametersSection) {
  // Before: the switch's value before the read, so that a value that is applied can be
  // told from one that is left alone.
  const struct {
    // Section and key match in any case, and blanks around "=" and CRLF line ends are accepted.
    // Any number from 1 to 4294967295 turns the switch on, and a key in another section is not
    // read.
    const char* Config;
    bool Before;
    bool Expected;
  } cases[] = {
      {nullptr, false, false},
      {"[Parameters]\nLocalOnly=1\n", false, true},
      {"[Parameters]\r\nLocalOnly = 7\r\n", false, true},
      {"[Parameters]\nLocalOnly=0\n", true, false},
      {"[Other]\nLocalOnly=1\n[Parameters]\n", false, false},
      {"; comment\n[Parameters]\nOther=1\n", false, false},
      {"[parameters]\nlocalonly=1\n", false, true},
      {"[PARAMETERS]\nLOCALONLY=4294967295\n", false, true},
  };
  for (const auto& c : cases) {
    // Removed first, so a case without Config finds no file.
    std::filesystem::remove(FFolder.Path() / "QVService.conf");
    if (c.Config) WriteConfig(c.Config);
    // Set to the opposite of the outcome in the LocalOnly=0 case, which shows that the read writes
    // false and does not just leave the value alone.
    LocalOnly = c.Before;
    ReadParameters();
    EXPECT_EQ(LocalOnly.load(), c.Expected) << (c.Config ? c.Config : "no file");
  }
}

TEST_F(ReadParametersTest, FileThatIsThereButCannotBeReadFailsTheStart) {
  // A directory with the file's name is there but cannot be read as a file.
  std::filesystem::create_directory(FFolder.Path() / "QVService.conf");
  EXPECT_THROW(ReadParameters(), Exception);
}

TEST_F(ReadParametersTest, ValueThatIsNotAWholeNumberFrom0To4294967295FailsTheStart) {
  // Words, fractions, hex, signs (even -0 and +1), an empty value and numbers above 4294967295
  // each throw.
  for (const char* value : {"yes", "1.5", "", "0x1", "-1", "-0", "+1", "4294967296", "99999999999999999999"}) {
    WriteConfig(std::string("[Parameters]\nLocalOnly=") + value + "\n");
    EXPECT_THROW(ReadParameters(), Exception) << value;
  }
}

} // namespace
