#include "Core.Http.Server.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>

#include "Common.Base64.h"
#include "Common.Format.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Core.Service.h"
#include "IPUtil.h"
#include "UdpSocket.h"

namespace {

constexpr const char* ReplyContentType = "text/html; charset=utf-8";
constexpr const char* MethodNotAllowedText = "Method not allowed";
constexpr const char* LoginRequiredText = "Login required";
constexpr const char* ForbiddenText = "Forbidden";
constexpr const char* TooManyFailedLoginsText = "Too many failed logins";
constexpr const char* UserParameter = "user";
constexpr const char* PasswordParameter = "pass";
constexpr std::string_view BasicScheme = "Basic ";
constexpr std::string_view FormContentType = "application/x-www-form-urlencoded";
// What a console broadcasts to find services.
constexpr std::string_view DiscoveryText = "Quorvane";

constexpr const char* AnyIPv4Address = "0.0.0.0";
constexpr const char* LoopbackAddress = "127.0.0.1";

// Discovery answers per second to one address, and how many at once.
constexpr double DiscoveryAnswerRate = 4;
constexpr double DiscoveryAnswerBurst = 8;
constexpr size_t DiscoveryAddresses = 4096;
// Datagrams taken in one go before the listener looks whether it is asked to stop.
constexpr int DiscoveryBatch = 64;

int HexDigit(char Character) {
  if (Character >= '0' && Character <= '9') return Character - '0';
  if (Character >= 'a' && Character <= 'f') return Character - 'a' + 10;
  if (Character >= 'A' && Character <= 'F') return Character - 'A' + 10;
  return -1;
}

// Undoes the escapes of a query or form value: "+" is a blank, "%41" is "A"; an escape
// that is not one stays as it is.
std::string DecodeFormText(std::string_view Text) {
  std::string decoded;
  decoded.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '+') {
      decoded += ' ';
    } else if (Text[i] == '%' && i + 2 < Text.size() && HexDigit(Text[i + 1]) >= 0 && HexDigit(Text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigit(Text[i + 1]) * 16 + HexDigit(Text[i + 2]));
      i += 2;
    } else {
      decoded += Text[i];
    }
  }
  return decoded;
}

// Adds the name=value pairs of a query or form body, joined by "&", to Params.
void AddFormParams(std::string_view Text, std::vector<std::pair<std::string, std::string>>& Params) {
  while (!Text.empty()) {
    const size_t end = std::min(Text.find('&'), Text.size());
    const std::string_view pair = Text.substr(0, end);
    Text.remove_prefix(std::min(end + 1, Text.size()));
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
      Params.emplace_back(DecodeFormText(pair), std::string());
    else
      Params.emplace_back(DecodeFormText(pair.substr(0, equals)), DecodeFormText(pair.substr(equals + 1)));
  }
}

bool IsFormBody(const THttpRequestData& Request) {
  const std::string header = Request.Header("Content-Type");
  const std::string_view type = std::string_view(header).substr(0, std::min(header.find(';'), header.size()));
  return EqualsIgnoringAsciiCase(Trim(type), FormContentType);
}

// Browsers mark the requests a web page makes: "Origin" on every cross-site POST, and
// "Sec-Fetch-Site" on every request that the user did not type in. Consoles and scripts
// send neither.
bool IsFromAWebPage(const THttpRequestData& Request) {
  if (Request.HasHeader("Origin")) return true;
  return Request.HasHeader("Sec-Fetch-Site") && Request.Header("Sec-Fetch-Site") != "none";
}

} // namespace

void RaiseHttpError(int Code, const std::string& Text) { throw ECoreHttpException(Code, Text); }

// ---------------------------------------------------------------------------
// Request

THttpRequest::THttpRequest(const THttpRequestData& Request)
    : FURI(Request.Target), FPostStream(Request.Method == "POST" ? &Request.Body : nullptr),
      FRemoteIP(Request.RemoteIP), FRequest(Request) {
  // Any path serves; the query is everything after the first "?".
  const size_t question = FURI.find('?');
  FPath = FURI.substr(0, question);
  if (question != std::string::npos) AddFormParams(std::string_view(FURI).substr(question + 1), FParams);
  if (FPostStream != nullptr && IsFormBody(Request)) AddFormParams(*FPostStream, FParams);
}

std::string THttpRequest::Param(const std::string& Name) const {
  for (const auto& [name, value] : FParams)
    if (name == Name) return value;
  return {};
}

// ---------------------------------------------------------------------------
// Discovery listener

// Waits for discovery datagrams on its own thread and answers them.
class THttpServer::TUdpListener : public TWaitableThread {
public:
  TUdpListener(const std::string& Address, uint16_t Port)
      : FAnswers(DiscoveryAnswerRate, DiscoveryAnswerBurst, DiscoveryAddresses) {
    FSocket.Bind(Address, Port);
    FPort = FSocket.LocalPort();
  }
  ~TUdpListener() override { Stop(); }

protected:
  void Execute() override {
    const int descriptors[] = {FShutdown.Descriptor(), FSocket.Descriptor()};
    std::string datagram;
    sockaddr_in sender{};
    while (!Terminated()) {
      try {
        if (WaitForReadable(descriptors, std::chrono::milliseconds(-1)) == 0) break;
        for (int taken = 0; taken < DiscoveryBatch && !Terminated() && FSocket.TryReceive(datagram, sender); ++taken)
          UdpRead(datagram, sender);
      } catch (...) {
        // A failed answer costs that datagram only; the listener keeps running.
      }
    }
  }

private:
  // Answers a discovery datagram that names the product with the computer's name.
  void UdpRead(std::string_view Datagram, const sockaddr_in& Sender) {
    if (Datagram != DiscoveryText) return;
    // A forged sender could make the service answer itself, or a port that is no peer's.
    const uint16_t port = ntohs(Sender.sin_port);
    const uint32_t address = ntohl(Sender.sin_addr.s_addr);
    if (port == FPort || port == 0 || address == INADDR_ANY || address == INADDR_BROADCAST || IN_MULTICAST(address))
      return;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &Sender.sin_addr, text, sizeof text);
    // A forged sender could turn the service on a victim: answers to one address are limited.
    if (!FAnswers.Allow(text, TAddressRateLimiter::TClock::now())) return;
    FSocket.SendTo(GetNodeName(), Sender);
  }

  TUdpSocket FSocket;
  uint16_t FPort = 0;
  TAddressRateLimiter FAnswers;
};

// ---------------------------------------------------------------------------
// Server

THttpServer::THttpServer()
    : FHttpServer(
          THttpListener::TLimits{.MaxBody = MaxRequestBody},
          [this](const THttpRequestData& Head) { return Screen(Head); },
          [this](const THttpRequestData& Request) { return Answer(Request); }) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::SetKeepAlive(bool Value) { FHttpServer.SetKeepAlive(Value); }

void THttpServer::SetPort(uint16_t Port) { FPort = Port; }

std::string THttpServer::BindAddress() const { return LocalOnly ? LoopbackAddress : AnyIPv4Address; }

void THttpServer::Start() {
  const std::string address = BindAddress();
  try {
    FPort = FHttpServer.Start(address, FPort);
    FUdpServer = std::make_unique<TUdpListener>(address, FPort);
    FUdpServer->Start();
  } catch (const std::system_error& error) {
    Stop();
    throw Exception(
        Format("Could not bind socket on %s:%u: %s", address.c_str(), FPort, error.code().message().c_str()));
  } catch (...) {
    Stop();
    throw;
  }
}

void THttpServer::Stop() {
  // The command listener first, then discovery.
  FHttpServer.Stop();
  FUdpServer.reset();
}

void THttpServer::DoPost(THttpRequest&, THttpResponse&) { RaiseHttpError(405, MethodNotAllowedText); }

void THttpServer::DoGet(THttpRequest&, THttpResponse&) { RaiseHttpError(405, MethodNotAllowedText); }

bool THttpServer::CheckPostAuth(const std::string&, const std::string&, const std::string&) { return false; }

bool THttpServer::CheckGetAuth(const std::string&, const std::string&, const std::string&) { return false; }

void THttpServer::Authenticate(THttpRequest& Request, bool IsPost) {
  std::string user = Request.Param(UserParameter);
  std::string password = Request.Param(PasswordParameter);
  const std::string authorization = Request.Header("Authorization");
  if (!authorization.empty()) {
    // Only Basic credentials are understood; they win over the parameters.
    if (!StartsWithIgnoringAsciiCase(authorization, BasicScheme)) RaiseHttpError(401, LoginRequiredText);
    const std::string credentials = DecodeBase64ToString(std::string_view(authorization).substr(BasicScheme.size()));
    const size_t colon = credentials.find(':');
    user = credentials.substr(0, colon);
    password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
  } else if (user.empty()) {
    RaiseHttpError(401, LoginRequiredText);
  }
  // A connection whose earlier request passed the full check with this very login is
  // checked again without the throttle: a console polling on its kept-alive connection
  // is neither held up nor refused by another connection's check or failures from its
  // address (other consoles of one computer). Telling a login seen on this connection
  // tells a guesser nothing: it needed the throttled check first.
  THttpConnectionMemory* connection = Request.Connection();
  const TSecretTag::TDigest login = FLoginTags.Of(std::string(IsPost ? "POST " : "GET ") + user, password);
  if (connection != nullptr && connection->AcceptedLogin) {
    const bool sameLogin = TSecretTag::Same(*connection->AcceptedLogin, login);
    connection->AcceptedLogin.reset();
    if (sameLogin && CheckAuth(user, password, Request.RemoteIP(), IsPost)) {
      connection->AcceptedLogin = login;
      Request.SetLogin(std::move(user), std::move(password));
      return;
    }
  }
  // An address that failed waits before its next login is checked, so that guessing
  // costs neither the machine's cores nor the consoles' answers.
  std::optional<TLoginThrottle::TCheck> check = FLoginThrottle.Begin(Request.RemoteIP(), TLoginThrottle::TClock::now());
  if (!check) RaiseHttpError(429, TooManyFailedLoginsText);
  if (!CheckAuth(user, password, Request.RemoteIP(), IsPost)) {
    check->Failed();
    RaiseHttpError(403, ForbiddenText);
  }
  check->Accepted();
  if (connection != nullptr) connection->AcceptedLogin = login;
  Request.SetLogin(std::move(user), std::move(password));
}

bool THttpServer::CheckAuth(const std::string& User, const std::string& Password, const std::string& RemoteIP,
                            bool IsPost) {
  return IsPost ? CheckPostAuth(User, Password, RemoteIP) : CheckGetAuth(User, Password, RemoteIP);
}

std::optional<THttpReply> THttpServer::Screen(const THttpRequestData& Head) const {
  const bool isPost = Head.Method == "POST";
  const bool isGet = Head.Method == "GET";
  if (!((isGet && (FAllowedMethods & hmGet)) || (isPost && (FAllowedMethods & hmPost)))) return DefaultHttpReply(405);
  if (IsFromAWebPage(Head)) {
    THttpReply reply = DefaultHttpReply(403);
    reply.Body = ForbiddenText;
    return reply;
  }
  return std::nullopt;
}

THttpReply THttpServer::Answer(const THttpRequestData& Request) {
  if (std::optional<THttpReply> refusal = Screen(Request)) return std::move(*refusal);
  THttpReply reply;
  HttpCommandGet(Request, reply);
  return reply;
}

void THttpServer::HttpCommandGet(const THttpRequestData& Request, THttpReply& Reply) {
  const bool isPost = Request.Method == "POST";
  try {
    THttpRequest request(Request);
    THttpResponse response;
    if (FAuthMethods != 0) Authenticate(request, isPost);
    if (isPost)
      DoPost(request, response);
    else
      DoGet(request, response);
    Reply.Status = 200;
    Reply.Body = std::move(response.FContentStream);
    Reply.ContentType = response.FContentType.empty() ? ReplyContentType : response.FContentType;
  } catch (const ECoreHttpException& error) {
    Reply = DefaultHttpReply(error.StatusCode());
    if (error.StatusCode() == 401) {
      Reply.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + error.Message() + "\"");
    } else if (error.StatusCode() == 403) {
      Reply.Body = ForbiddenText;
    } else if (error.StatusCode() == 429) {
      const auto wait = FLoginThrottle.Wait(Request.RemoteIP, TLoginThrottle::TClock::now());
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
      Reply.Headers.emplace_back("Retry-After", std::to_string(std::max<long long>(seconds, 1)));
    }
  } catch (const std::exception& error) {
    Reply = {};
    Reply.Status = 500;
    Reply.ContentType = ReplyContentType;
    Reply.Body = error.what();
  } catch (...) {
    Reply = {};
    Reply.Status = 500;
    Reply.ContentType = ReplyContentType;
    Reply.Body = "Unknown error";
  }
}
