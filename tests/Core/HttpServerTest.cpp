#include "Core.Main.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "Common.Base64.h"
#include "Core.Service.h"
#include "IPUtil.h"
#include "Support/ServiceClient.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qvtest::RawHttpExchange;
using qvtest::UdpExchange;

const std::string Password = "s3cret";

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

std::string BasicAuthorization(const std::string& User, const std::string& Secret) {
  return "Basic " + EncodeBase64Line(User + ":" + Secret);
}

// A command server on a free port of 127.0.0.1 whose password is Password.
class HttpServerTest : public ::testing::Test {
protected:
  void SetUp() override { StartServer(); }

  void StartServer() {
    FServer = std::make_unique<THttpCommandServer>([this](const std::string& p) { return p == FPassword; }, 0);
    FServer->SetAllowedMethods(hmPost);
    FServer->SetAuthMethods(hmPost);
    FServer->Start();
    FClient = std::make_unique<httplib::Client>("127.0.0.1", FServer->Port());
    FClient->set_read_timeout(5, 0);
  }

  httplib::Result PostAs(const std::string& User, const std::string& Secret, const std::string& Body,
                         const std::string& Path = "/") {
    return FClient->Post(Path.c_str(), {{"Authorization", BasicAuthorization(User, Secret)}}, Body, "text/xml");
  }

  std::string FPassword = Password;
  std::unique_ptr<THttpCommandServer> FServer;
  std::unique_ptr<httplib::Client> FClient;
};

TEST_F(HttpServerTest, EveryMethodButPostIsRefusedWith405) {
  for (const auto& result : {FClient->Get("/"), FClient->Head("/"), FClient->Put("/", "x", "text/plain"),
                             FClient->Delete("/"), FClient->Options("/")}) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 405);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(HttpServerTest, LoginGateAnswersAsTabled) {
  const std::string body = Envelope("XmlSessionSetup");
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
  for (const std::string command : {"XmlNoSuchCommand", "xmlsessionsetup", "XmlInvalidCommand"}) {
    const auto result = PostAs("admin", Password, Envelope(command));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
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
  TFailingCommandServer server([](const std::string& p) { return p.empty(); }, 0);
  StartAsTheEngineDoes(server);
  httplib::Client client("127.0.0.1", server.Port());
  const auto result = client.Post("/?user=admin&pass=", Envelope("XmlGetProcessTable"), "text/xml");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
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
  void ExecuteCommand(TCommandReader&, TCommandWriter& Writer) override { Writer.PushNode(); }
};

TEST(HttpCommandServerTest, HandlerLeavingAPushWithoutItsPopIsAnsweredWith500) {
  TUnbalancedCommandServer server([](const std::string& p) { return p.empty(); }, 0);
  StartAsTheEngineDoes(server);
  httplib::Client client("127.0.0.1", server.Port());
  for (int request = 0; request < 2; ++request) { // and the server goes on answering
    const auto result = client.Post("/?user=admin&pass=", Envelope("XmlGetProcessTable"), "text/xml");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->body, "Non-empty XML stack");
  }
}

TEST(HttpCommandServerTest, EmptyPasswordIsAcceptedOnlyFromThisComputer) {
  bool noPasswordSet = true;
  TFailingCommandServer server([&](const std::string& p) { return noPasswordSet ? p.empty() : p == "x"; }, 0);
  const struct {
    const char* User;
    const char* Secret;
    const char* Remote;
    bool Accepted;
  } cases[] = {
      {"admin", "", "127.0.0.1", true},  {"admin", "", "127.8.9.10", true}, {"admin", "", "::1", true},
      {"admin", "", "::ffff:127.0.0.1", true}, {"admin", "", "192.0.2.7", false}, {"admin", "", "2001:db8::1", false},
      {"admin", "guess", "192.0.2.7", false},  {"Admin", "", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server.CheckPostAuth(c.User, c.Secret, c.Remote), c.Accepted) << c.User << "/" << c.Remote;
  noPasswordSet = false;
  EXPECT_TRUE(server.CheckPostAuth("admin", "x", "192.0.2.7"));
}

TEST_F(HttpServerTest, BodiesAboveTheCapAreRefusedWith413) {
  const std::string huge(THttpServer::MaxRequestBody + 1, 'x');
  const auto result = PostAs("admin", Password, huge);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string body = Envelope("XmlSessionSetup");
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                              BasicAuthorization("admin", Password) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::vector<std::string> replies = RawHttpExchange(FServer->Port(), {request, request, request});
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies) EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
}

TEST_F(HttpServerTest, ManyConsolesConnectingAtOnceAreAllAnswered) {
  constexpr int Consoles = 48;
  constexpr int RequestsEach = 10;
  const std::string body = Envelope("XmlSessionSetup");
  std::atomic<int> answered{0};
  std::vector<std::thread> consoles;
  for (int i = 0; i < Consoles; ++i)
    consoles.emplace_back([&] {
      httplib::Client client("127.0.0.1", FServer->Port());
      client.set_keep_alive(true);
      client.set_basic_auth("admin", Password);
      client.set_read_timeout(10, 0);
      for (int request = 0; request < RequestsEach; ++request)
        if (const auto result = client.Post("/", body, "text/xml"); result && result->status == 200) ++answered;
    });
  for (auto& console : consoles) console.join();
  EXPECT_EQ(answered.load(), Consoles * RequestsEach);
}

TEST_F(HttpServerTest, DiscoveryAnswersOnlyTheExactProductName) {
  EXPECT_EQ(UdpExchange("127.0.0.1", FServer->Port(), "Quorvane"), std::optional<std::string>(GetNodeName()));
  EXPECT_EQ(UdpExchange("127.0.0.1", FServer->Port(), "quorvane"), std::nullopt);
  EXPECT_EQ(UdpExchange("127.0.0.1", FServer->Port(), std::string("Quorvane\0", 9)), std::nullopt);
  EXPECT_EQ(UdpExchange("127.0.0.1", FServer->Port(), ""), std::nullopt);
  // Still listening after the ignored ones.
  EXPECT_TRUE(UdpExchange("127.0.0.1", FServer->Port(), "Quorvane"));
}

TEST(HttpServerBindingTest, BothPortsListenOnEveryAddressOrOnlyOn127001WithLocalOnly) {
  for (const bool localOnly : {false, true}) {
    LocalOnly = localOnly;
    THttpCommandServer server([](const std::string&) { return true; }, 0);
    server.SetAllowedMethods(hmPost);
    server.Start();
    LocalOnly = false;

    httplib::Client other("127.0.0.2", server.Port());
    other.set_connection_timeout(1, 0);
    EXPECT_EQ(static_cast<bool>(other.Get("/")), !localOnly) << "LocalOnly " << localOnly;
    EXPECT_EQ(UdpExchange("127.0.0.2", server.Port(), "Quorvane").has_value(), !localOnly);

    httplib::Client local("127.0.0.1", server.Port());
    EXPECT_TRUE(local.Get("/"));
    EXPECT_TRUE(UdpExchange("127.0.0.1", server.Port(), "Quorvane").has_value());
  }
}

TEST(HttpServerBindingTest, StartFailsWhenThePortIsTaken) {
  THttpCommandServer first([](const std::string&) { return true; }, 0);
  first.Start();
  THttpCommandServer second([](const std::string&) { return true; }, first.Port());
  EXPECT_THROW(second.Start(), Exception);
}

class ReadParametersTest : public ::testing::Test {
protected:
  void SetUp() override { setenv("QUORVANE_CONFIG_DIR", FFolder.Path().c_str(), 1); }
  void TearDown() override {
    unsetenv("QUORVANE_CONFIG_DIR");
    LocalOnly = false;
  }
  void WriteConfig(const std::string& Text) { std::ofstream(FFolder.Path() / "QVService.conf") << Text; }

  qvtest::TempFolder FFolder;
};

TEST_F(ReadParametersTest, LocalOnlyIsReadFromTheParametersSection) {
  // Before: the switch's value before the read, so that a value that is applied can be
  // told from one that is left alone.
  const struct {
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
    std::filesystem::remove(FFolder.Path() / "QVService.conf");
    if (c.Config) WriteConfig(c.Config);
    LocalOnly = c.Before;
    ReadParameters();
    EXPECT_EQ(LocalOnly.load(), c.Expected) << (c.Config ? c.Config : "no file");
  }
}

TEST_F(ReadParametersTest, FileThatIsThereButCannotBeReadFailsTheStart) {
  std::filesystem::create_directory(FFolder.Path() / "QVService.conf");
  EXPECT_THROW(ReadParameters(), Exception);
}

TEST_F(ReadParametersTest, ValueThatIsNotAWholeNumberFrom0To4294967295FailsTheStart) {
  for (const char* value : {"yes", "1.5", "", "0x1", "-1", "-0", "+1", "4294967296", "99999999999999999999"}) {
    WriteConfig(std::string("[Parameters]\nLocalOnly=") + value + "\n");
    EXPECT_THROW(ReadParameters(), Exception) << value;
  }
}

} // namespace
