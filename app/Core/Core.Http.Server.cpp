#include "Core.Http.Server.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "AutoResetEvent.h"
#include "Common.Base64.h"
#include "Common.Format.h"
#include "Core.Service.h"
#include "IPUtil.h"

namespace {

constexpr const char* ReplyContentType = "text/html; charset=utf-8";
constexpr const char* MethodNotAllowedText = "Method not allowed";
constexpr const char* LoginRequiredText = "Login required";
constexpr const char* ForbiddenText = "Forbidden";
constexpr const char* UserParameter = "user";
constexpr const char* PasswordParameter = "pass";
constexpr std::string_view BasicScheme = "Basic ";
// What a console broadcasts to find services.
constexpr std::string_view DiscoveryText = "Quorvane";

constexpr const char* AnyIPv4Address = "0.0.0.0";
constexpr const char* LoopbackAddress = "127.0.0.1";
constexpr time_t KeepAliveSeconds = 10;
constexpr size_t KeepAliveRequests = 100000;

bool StartsWithIgnoringCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(Text[i])) != std::tolower(static_cast<unsigned char>(Prefix[i])))
      return false;
  return true;
}

const char* StatusText(int Status) {
  switch (Status) {
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 413: return "Payload Too Large";
  case 414: return "URI Too Long";
  case 500: return "Internal Server Error";
  default: return "Error";
  }
}

// The body a status gets when the server has nothing of its own to say.
std::string DefaultBody(int Status) { return Format("<HTML><BODY><B>%d %s</B></BODY></HTML>", Status, StatusText(Status)); }

} // namespace

void RaiseHttpError(int Code, const std::string& Text) { throw ECoreHttpException(Code, Text); }

// ---------------------------------------------------------------------------
// Request

THttpRequest::THttpRequest(const httplib::Request& Request, const std::string* PostStream)
    : FURI(Request.target), FPostStream(PostStream), FPath(Request.path), FRemoteIP(Request.remote_addr),
      FRequest(Request) {}

std::string THttpRequest::Header(const char* Name) const { return FRequest.get_header_value(Name); }

std::string THttpRequest::Param(const std::string& Name) const {
  return FRequest.has_param(Name.c_str()) ? FRequest.get_param_value(Name.c_str()) : std::string();
}

// ---------------------------------------------------------------------------
// Discovery listener

// Waits for discovery datagrams on its own thread and answers them.
class THttpServer::TUdpListener : public TWaitableThread {
public:
  TUdpListener(const std::string& Address, uint16_t Port) { FSocket.Bind(Address, Port); }
  ~TUdpListener() override { Stop(); }

protected:
  void Execute() override {
    const int descriptors[] = {FShutdown.Descriptor(), FSocket.Descriptor()};
    std::string datagram;
    sockaddr_in sender{};
    while (!Terminated()) {
      try {
        if (WaitForReadable(descriptors, std::chrono::milliseconds(-1)) == 0) break;
        while (FSocket.TryReceive(datagram, sender)) UdpRead(datagram, sender, FSocket);
      } catch (...) {
        // A failed answer costs that datagram only; the listener keeps running.
      }
    }
  }

private:
  TUdpSocket FSocket;
};

void THttpServer::UdpRead(std::string_view Datagram, const sockaddr_in& Sender, TUdpSocket& Socket) {
  if (Datagram != DiscoveryText) return;
  Socket.SendTo(GetNodeName(), Sender);
}

// ---------------------------------------------------------------------------
// Server

THttpServer::THttpServer() : FHttpServer(std::make_unique<httplib::Server>()) {
  // One thread per connection, up to MaxConnections at a time.
  FHttpServer->new_task_queue = [] { return new httplib::ThreadPool(MaxConnections); };
  FHttpServer->set_payload_max_length(MaxRequestBody);
  FHttpServer->set_keep_alive_timeout(KeepAliveSeconds);
  // Replies are small and written in pieces: without this, each waits for a delayed ACK.
  FHttpServer->set_tcp_nodelay(true);
  // Address reuse for a quick restart, but never a port shared with another listener.
  FHttpServer->set_socket_options([this](socket_t Socket) {
    const int on = 1;
    setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    FListenSocket = Socket;
  });

  // Every method but POST is refused before its body is read; POST is routed below.
  FHttpServer->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    HttpCommandGet(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  FHttpServer->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    HttpCommandGet(request, response);
  });
  FHttpServer->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) response.set_content(DefaultBody(response.status), ReplyContentType);
  });
}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::SetKeepAlive(bool Value) { FHttpServer->set_keep_alive_max_count(Value ? KeepAliveRequests : 1); }

void THttpServer::SetPort(uint16_t Port) { FPort = Port; }

std::string THttpServer::BindAddress() const { return LocalOnly ? LoopbackAddress : AnyIPv4Address; }

void THttpServer::Start() {
  const std::string address = BindAddress();
  if (FPort == 0) {
    const int port = FHttpServer->bind_to_any_port(address);
    if (port < 0) throw Exception(Format("Could not bind socket on %s: %s", address.c_str(), std::strerror(errno)));
    FPort = static_cast<uint16_t>(port);
  } else if (!FHttpServer->bind_to_port(address, FPort)) {
    throw Exception(Format("Could not bind socket on %s:%u: %s", address.c_str(), FPort, std::strerror(errno)));
  }
  // The library listens with a backlog of 5, which drops connections when many consoles
  // connect at once; listening again on the same socket raises the backlog.
  if (FListenSocket >= 0) ::listen(FListenSocket, SOMAXCONN);
  FHttpThread = std::thread([this] { FHttpServer->listen_after_bind(); });
  // The listener can be stopped only once it runs; until then a stop would be lost.
  while (!FHttpServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    FUdpServer = std::make_unique<TUdpListener>(address, FPort);
    FUdpServer->Start();
  } catch (...) {
    Stop();
    throw;
  }
}

void THttpServer::Stop() {
  FUdpServer.reset();
  if (FHttpThread.joinable()) {
    FHttpServer->stop();
    FHttpThread.join();
  }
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
    if (!StartsWithIgnoringCase(authorization, BasicScheme)) RaiseHttpError(401, LoginRequiredText);
    const std::string credentials = DecodeBase64ToString(std::string_view(authorization).substr(BasicScheme.size()));
    const size_t colon = credentials.find(':');
    user = credentials.substr(0, colon);
    password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
  } else if (user.empty()) {
    RaiseHttpError(401, LoginRequiredText);
  }
  const bool accepted = IsPost ? CheckPostAuth(user, password, Request.RemoteIP())
                               : CheckGetAuth(user, password, Request.RemoteIP());
  if (!accepted) RaiseHttpError(403, ForbiddenText);
  Request.SetLogin(std::move(user), std::move(password));
}

void THttpServer::HttpCommandGet(const httplib::Request& Request, httplib::Response& Response) {
  try {
    const bool isPost = Request.method == "POST";
    const bool isGet = Request.method == "GET";
    if (!((isGet && (FAllowedMethods & hmGet)) || (isPost && (FAllowedMethods & hmPost))))
      RaiseHttpError(405, MethodNotAllowedText);

    THttpRequest request(Request, isPost ? &Request.body : nullptr);
    THttpResponse response;
    if (FAuthMethods != 0) Authenticate(request, isPost);
    if (isPost)
      DoPost(request, response);
    else
      DoGet(request, response);
    Response.status = 200;
    Response.set_content(std::move(response.FContentStream),
                         response.FContentType.empty() ? ReplyContentType : response.FContentType.c_str());
  } catch (const ECoreHttpException& error) {
    Response.status = error.StatusCode();
    if (error.StatusCode() == 401) {
      Response.set_header("WWW-Authenticate", "Basic realm=\"" + error.Message() + "\"");
    } else if (error.StatusCode() == 403) {
      Response.set_content(ForbiddenText, ReplyContentType);
    }
    if (Response.body.empty()) Response.set_content(DefaultBody(error.StatusCode()), ReplyContentType);
  } catch (const std::exception& error) {
    Response.status = 500;
    Response.set_content(error.what(), ReplyContentType);
  } catch (...) {
    Response.status = 500;
    Response.set_content("Unknown error", ReplyContentType);
  }
}
