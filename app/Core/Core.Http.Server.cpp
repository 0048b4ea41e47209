#include "Core.Http.Server.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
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
constexpr const char* RefusalContentType = "text/plain; charset=utf-8";
constexpr const char* MethodNotAllowedText = "Method not allowed";
constexpr const char* LoginRequiredText = "Login required";
constexpr const char* ForbiddenText = "Forbidden";
constexpr const char* TooManyFailedLoginsText = "Too many failed logins";
constexpr const char* TooManyLoginChecksText = "Too many login checks at once";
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

void RaiseHttpRefusal(const std::string& Reason) { throw ECoreHttpException(403, Reason, true); }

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

std::optional<uint32_t> THttpRequest::PeerUser() const {
  THttpConnectionMemory* connection = FRequest.Connection;
  if (connection == nullptr || connection->Ends.RemotePort == 0) return std::nullopt;
  if (!connection->PeerUser) connection->PeerUser = FindPeerUser(connection->Ends);
  return *connection->PeerUser;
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

THttpServer::THttpServer(THttpListener::TLimits Limits)
    : FHttpServer(
          Limits, [this](const THttpRequestData& Head) { return Screen(Head); },
          [this](const std::shared_ptr<THttpExchange>& Exchange) { Answer(Exchange); }) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::SetKeepAlive(bool Value) { FHttpServer.SetKeepAlive(Value); }

void THttpServer::SetPort(uint16_t Port) { FPort = Port; }

std::string THttpServer::BindAddress() const { return LocalOnly ? LoopbackAddress : AnyIPv4Address; }

void THttpServer::Start() {
  const std::string address = BindAddress();
  try {
    FDerivations.Start();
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
  // The derivations first, while the connections they answer are there; then the
  // command listener, then discovery.
  FDerivations.Stop();
  FHttpServer.Stop();
  FUdpServer.reset();
}

void THttpServer::DoPost(THttpRequest&, THttpResponse&) { RaiseHttpError(405, MethodNotAllowedText); }

void THttpServer::DoGet(THttpRequest&, THttpResponse&) { RaiseHttpError(405, MethodNotAllowedText); }

bool THttpServer::CheckPostAuth(const std::string&, const std::string&, const std::string&) { return false; }

bool THttpServer::CheckGetAuth(const std::string&, const std::string&, const std::string&) { return false; }

std::optional<bool> THttpServer::CheckPostAuthAtOnce(const std::string&, const std::string&, const std::string&) {
  return false;
}

std::optional<bool> THttpServer::CheckGetAuthAtOnce(const std::string&, const std::string&, const std::string&) {
  return false;
}

void THttpServer::AdmitLogin(const THttpRequest&, const std::string&, const std::string&) {}

// One request on its way through the login check to its reply.
struct THttpServer::TPendingRequest {
  explicit TPendingRequest(std::shared_ptr<THttpExchange> From)
      : Exchange(std::move(From)), Request(Exchange->Request()), IsPost(Exchange->Request().Method == "POST") {}

  std::shared_ptr<THttpExchange> Exchange;
  THttpRequest Request; // refers to the exchange's request data
  bool IsPost;
};

bool THttpServer::Authenticate(const TPending& Pending) {
  THttpRequest& request = Pending->Request;
  std::string user = request.Param(UserParameter);
  std::string password = request.Param(PasswordParameter);
  const std::string authorization = request.Header("Authorization");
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
  const bool isPost = Pending->IsPost;
  // A connection whose earlier request passed the full check with this very login is
  // checked again without the throttle: a console polling on its kept-alive connection
  // is neither held up nor refused by another connection's check or failures from its
  // address (other consoles of one computer). Telling a login seen on this connection
  // tells a guesser nothing: it needed the throttled check first.
  THttpConnectionMemory* connection = request.Connection();
  const TSecretTag::TDigest login = FLoginTags.Of(std::string(isPost ? "POST " : "GET ") + user, password);
  if (connection != nullptr && connection->AcceptedLogin) {
    const bool sameLogin = TSecretTag::Same(*connection->AcceptedLogin, login);
    connection->AcceptedLogin.reset();
    if (sameLogin && CheckAuthAtOnce(user, password, request.RemoteIP(), isPost) == true) {
      AdmitLogin(request, user, password);
      LogIn(request, std::move(user), std::move(password), login);
      return true;
    }
  }
  // An address that failed waits before its next login is checked, so that guessing
  // costs neither the machine's cores nor the consoles' answers.
  std::unique_ptr<TLoginThrottle::TCheck> check =
      FLoginThrottle.Begin(request.RemoteIP(), TLoginThrottle::TClock::now());
  if (!check) RaiseHttpError(429, TooManyFailedLoginsText);
  const std::optional<bool> known = CheckAuthAtOnce(user, password, request.RemoteIP(), isPost);
  if (!known) {
    DeriveLogin(Pending, std::move(check), std::move(user), std::move(password), login);
    return false;
  }
  if (!*known) {
    check->Failed();
    RaiseHttpError(403, ForbiddenText);
  }
  // A right login refused for another reason leaves the address's failures as they were.
  AdmitLogin(request, user, password);
  check->Accepted();
  LogIn(request, std::move(user), std::move(password), login);
  return true;
}

void THttpServer::LogIn(THttpRequest& Request, std::string User, std::string Password,
                        const TSecretTag::TDigest& Login) {
  if (THttpConnectionMemory* connection = Request.Connection()) {
    connection->AcceptedLogin = Login;
    connection->LoggedIn = true;
  }
  Request.SetLogin(std::move(User), std::move(Password));
}

void THttpServer::DeriveLogin(const TPending& Pending, std::unique_ptr<TLoginThrottle::TCheck> Check, std::string User,
                              std::string Password, const TSecretTag::TDigest& Login) {
  // Other logins of the address are refused rather than waited for meanwhile.
  Check->Deriving();
  const unsigned standing = Check->Standing();
  std::shared_ptr<TLoginThrottle::TCheck> check = std::move(Check);
  const bool queued = FDerivations.TryAdd(TKeyDerivationQueue::TDerivation{
      .Wanted = [exchange = Pending->Exchange] { return !exchange->PeerGone(); },
      .Run =
          [this, Pending, check, User = std::move(User), Password = std::move(Password), Login]() mutable {
            Guarded(*Pending, [&] {
              const bool accepted = CheckAuth(User, Password, Pending->Request.RemoteIP(), Pending->IsPost);
              if (accepted) {
                AdmitLogin(Pending->Request, User, Password);
                check->Accepted();
              } else {
                check->Failed();
              }
              check.reset(); // the verdict counts before the reply goes out
              if (!accepted) RaiseHttpError(403, ForbiddenText);
              LogIn(Pending->Request, std::move(User), std::move(Password), Login);
              // The command itself runs where requests are served, not in a derivation's place.
              Pending->Exchange->Post([this, Pending] { Guarded(*Pending, [&] { Respond(*Pending); }); });
            });
          },
      .Standing = standing,
      // An address that guesses less took its place: this one is told to come back.
      .PushedOut =
          [this, Pending, check] {
            check->Crowded();
            Guarded(*Pending, [] { RaiseHttpError(429, TooManyLoginChecksText); });
          },
  });
  if (!queued) {
    check->Crowded();
    RaiseHttpError(429, TooManyLoginChecksText);
  }
}

std::optional<bool> THttpServer::CheckAuthAtOnce(const std::string& User, const std::string& Password,
                                                 const std::string& RemoteIP, bool IsPost) {
  return IsPost ? CheckPostAuthAtOnce(User, Password, RemoteIP) : CheckGetAuthAtOnce(User, Password, RemoteIP);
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

void THttpServer::Answer(const std::shared_ptr<THttpExchange>& Exchange) {
  if (std::optional<THttpReply> refusal = Screen(Exchange->Request())) return Exchange->Reply(std::move(*refusal));
  HttpCommandGet(std::make_shared<TPendingRequest>(Exchange));
}

namespace {

// A request answered without a connection: its reply is kept for the one who waits.
class TWaitedExchange final : public THttpExchange {
public:
  struct TOutcome {
    std::mutex Lock;
    std::condition_variable Ended;
    std::optional<THttpReply> Reply;
    bool Done = false;
  };

  TWaitedExchange(THttpRequestData Request, std::shared_ptr<TOutcome> Outcome)
      : THttpExchange(std::move(Request)), FOutcome(std::move(Outcome)) {}
  ~TWaitedExchange() override { End(std::nullopt); }

  void Reply(THttpReply Reply) override { End(std::move(Reply)); }
  bool PeerGone() const override { return false; }
  void Post(std::function<void()> Work) override { Work(); }

private:
  void End(std::optional<THttpReply> Reply) {
    std::lock_guard guard(FOutcome->Lock);
    if (FOutcome->Done) return;
    FOutcome->Reply = std::move(Reply);
    FOutcome->Done = true;
    FOutcome->Ended.notify_all();
  }

  std::shared_ptr<TOutcome> FOutcome;
};

} // namespace

THttpReply THttpServer::Answer(const THttpRequestData& Request) {
  auto outcome = std::make_shared<TWaitedExchange::TOutcome>();
  Answer(std::make_shared<TWaitedExchange>(Request, outcome));
  std::unique_lock lock(outcome->Lock);
  outcome->Ended.wait(lock, [&] { return outcome->Done; });
  // Dropped unanswered: the server stopped meanwhile.
  return outcome->Reply ? std::move(*outcome->Reply) : DefaultHttpReply(500);
}

void THttpServer::HttpCommandGet(const TPending& Pending) {
  Guarded(*Pending, [&] {
    if (FAuthMethods == 0 || Authenticate(Pending)) Respond(*Pending);
  });
}

void THttpServer::Respond(TPendingRequest& Pending) {
  THttpResponse response;
  if (Pending.IsPost)
    DoPost(Pending.Request, response);
  else
    DoGet(Pending.Request, response);
  THttpReply reply;
  reply.Status = 200;
  reply.Body = std::move(response.FContentStream);
  reply.ContentType = response.FContentType.empty() ? ReplyContentType : response.FContentType;
  Pending.Exchange->Reply(std::move(reply));
}

void THttpServer::Guarded(TPendingRequest& Pending, const std::function<void()>& Step) {
  try {
    Step();
  } catch (const ECoreHttpException& error) {
    Pending.Exchange->Reply(ErrorReply(error, Pending.Request.RemoteIP()));
  } catch (const std::exception& error) {
    THttpReply reply;
    reply.Status = 500;
    reply.ContentType = ReplyContentType;
    reply.Body = error.what();
    Pending.Exchange->Reply(std::move(reply));
  } catch (...) {
    THttpReply reply;
    reply.Status = 500;
    reply.ContentType = ReplyContentType;
    reply.Body = "Unknown error";
    Pending.Exchange->Reply(std::move(reply));
  }
}

THttpReply THttpServer::ErrorReply(const ECoreHttpException& Error, const std::string& RemoteIP) {
  THttpReply reply = DefaultHttpReply(Error.StatusCode());
  if (Error.StatusCode() == 401) {
    reply.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + Error.Message() + "\"");
  } else if (Error.StatusCode() == 403 && Error.Explained()) {
    reply.ContentType = RefusalContentType;
    reply.Body = Error.Message();
  } else if (Error.StatusCode() == 403) {
    reply.Body = ForbiddenText;
  } else if (Error.StatusCode() == 429) {
    // The address's own wait, or a moment for room among the derivations.
    const auto wait = FLoginThrottle.Wait(RemoteIP, TLoginThrottle::TClock::now());
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    reply.Headers.emplace_back("Retry-After", std::to_string(std::max<long long>(seconds, 1)));
  }
  return reply;
}
