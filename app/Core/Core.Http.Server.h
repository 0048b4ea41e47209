#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Exceptions.h"
#include "Common.HttpComm.h"
#include "Core.Http.KeyDerivations.h"
#include "Core.Http.Listener.h"
#include "Core.Http.RequestParser.h"
#include "Core.Http.Throttle.h"
#include "Core.Password.h"

// The one port of the service: commands over HTTP on TCP, discovery on UDP.
inline constexpr uint16_t ServicePort = 8702;

enum THttpMethod : uint8_t { hmGet = 1, hmPost = 2 };
using THttpMethods = uint8_t; // a set of THttpMethod bits

// A refusal with its HTTP status; the message goes with it.
class ECoreHttpException : public Exception {
public:
  ECoreHttpException(int StatusCode, const std::string& Message, bool Explained = false)
      : Exception(Message), FStatusCode(StatusCode), FExplained(Explained) {}
  int StatusCode() const { return FStatusCode; }
  // Whether the message is the reply's body, for the client to show.
  bool Explained() const { return FExplained; }

private:
  int32_t FStatusCode;
  bool FExplained;
};

[[noreturn]] void RaiseHttpError(int Code, const std::string& Text);
// Refuses a login that is right but not let in for another reason (403): the reply's
// body is Reason, as plain text, which tells the client how to get access.
[[noreturn]] void RaiseHttpRefusal(const std::string& Reason);

// One request as the server's operations see it.
class THttpRequest {
public:
  // The body counts as the POST stream for POST only.
  explicit THttpRequest(const THttpRequestData& Request);

  const std::string& URI() const { return FURI; }
  // The body of a POST; nullptr for other methods.
  const std::string* PostStream() const { return FPostStream; }
  const std::string& Path() const { return FPath; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  // The local user who owns the peer's socket, asked from the kernel once a connection;
  // nothing for a peer on another computer, or without a connection.
  std::optional<uint32_t> PeerUser() const;
  // The memory of the connection the request came on; nullptr without one.
  THttpConnectionMemory* Connection() const { return FRequest.Connection; }
  // Filled once the login check has passed.
  const std::string& UserName() const { return FUserName; }
  const std::string& UserPassword() const { return FUserPassword; }
  // A request header; empty when absent.
  std::string Header(const char* Name) const { return FRequest.Header(Name); }
  // A parameter from the query or a form-encoded body (the first of that name); empty
  // when absent.
  std::string Param(const std::string& Name) const;

  void SetLogin(std::string UserName, std::string Password) {
    FUserName = std::move(UserName);
    FUserPassword = std::move(Password);
  }

private:
  std::string FURI;
  const std::string* FPostStream;
  std::string FPath;
  std::string FRemoteIP;
  std::string FUserName;
  std::string FUserPassword;
  std::vector<std::pair<std::string, std::string>> FParams;
  const THttpRequestData& FRequest;
};

// The reply body and its content type (left empty: the server sends its default).
struct THttpResponse {
  std::string FContentType;
  std::string FContentStream;
};

// Owns the HTTP command listener and the UDP discovery listener on one port.
// Descendants choose the methods they serve and check logins.
class THttpServer : public TCommonHttpComm {
public:
  // Larger request bodies are refused with 413 before they are read.
  static constexpr size_t MaxRequestBody = 1024 * 1024;
  // The command listener's limits of the service.
  static constexpr THttpListener::TLimits ServiceLimits{.MaxBody = MaxRequestBody};

  explicit THttpServer(THttpListener::TLimits Limits = ServiceLimits);
  ~THttpServer() override;

  // Connections stay open between requests.
  void SetKeepAlive(bool Value);
  // The port of both listeners; with LocalOnly on, they bind to 127.0.0.1 only.
  // Port 0 picks a free port (tests), read back with Port() after Start.
  void SetPort(uint16_t Port);
  void SetAllowedMethods(THttpMethods Methods) { FAllowedMethods = Methods; }
  void SetAuthMethods(THttpMethods Methods) { FAuthMethods = Methods; }

  // Starts listening: HTTP first, then UDP. Raises when a port cannot be bound.
  void Start();
  // Stops both listeners and waits for their threads. Safe to call twice.
  void Stop();
  uint16_t Port() const { return FPort; }

  // What the connections call; public so that a request can be answered without a socket.
  // Screen refuses a request from its header: a method not served (405) or a request a
  // web page made the user's browser send (403). Answer runs the whole request: method,
  // login and the operation of its method; a login check that needs a key derivation
  // goes to the derivation threads, which go on with the request, so the reply may come
  // later from another thread. The second form waits for it (tests and fuzzing).
  std::optional<THttpReply> Screen(const THttpRequestData& Head) const;
  void Answer(const std::shared_ptr<THttpExchange>& Exchange);
  THttpReply Answer(const THttpRequestData& Request);

protected:
  virtual void DoPost(THttpRequest& Request, THttpResponse& Response);
  virtual void DoGet(THttpRequest& Request, THttpResponse& Response);
  // The login check; RemoteIP is the peer's address as text. It may run a key derivation:
  // the server calls it on its derivation threads only.
  virtual bool CheckPostAuth(const std::string& User, const std::string& Password, const std::string& RemoteIP);
  virtual bool CheckGetAuth(const std::string& User, const std::string& Password, const std::string& RemoteIP);
  // The login check's answer when it needs no key derivation; nothing when it does (then
  // CheckPostAuth or CheckGetAuth tells). Runs on the threads that serve requests.
  virtual std::optional<bool> CheckPostAuthAtOnce(const std::string& User, const std::string& Password,
                                                  const std::string& RemoteIP);
  virtual std::optional<bool> CheckGetAuthAtOnce(const std::string& User, const std::string& Password,
                                                 const std::string& RemoteIP);
  // Called once a request's login was accepted, before the request is let in; raises
  // (RaiseHttpRefusal) to refuse it for a reason other than the password. Lets in by default.
  virtual void AdmitLogin(const THttpRequest& Request, const std::string& User, const std::string& Password);

private:
  class TUdpListener;
  struct TPendingRequest;
  using TPending = std::shared_ptr<TPendingRequest>;

  void HttpCommandGet(const TPending& Request);
  // Checks the request's login: true when it passed at once; false when its check went to
  // the derivation threads, which go on with the request themselves. Raises the refusals.
  bool Authenticate(const TPending& Request);
  // Hands the login check to the derivation threads; raises 429 when they have no room.
  void DeriveLogin(const TPending& Request, std::unique_ptr<TLoginThrottle::TCheck> Check, std::string User,
                   std::string Password, const TSecretTag::TDigest& Login);
  // Runs the operation of the request's method and sends its reply.
  void Respond(TPendingRequest& Request);
  // Runs Step of the request; a failure becomes the request's reply.
  void Guarded(TPendingRequest& Request, const std::function<void()>& Step);
  THttpReply ErrorReply(const ECoreHttpException& Error, const std::string& RemoteIP);
  // Lets the request in with its login: it is remembered on its connection.
  void LogIn(THttpRequest& Request, std::string User, std::string Password, const TSecretTag::TDigest& Login);
  std::string BindAddress() const;

  std::optional<bool> CheckAuthAtOnce(const std::string& User, const std::string& Password, const std::string& RemoteIP,
                                      bool IsPost);
  bool CheckAuth(const std::string& User, const std::string& Password, const std::string& RemoteIP, bool IsPost);

  THttpListener FHttpServer;
  std::unique_ptr<TUdpListener> FUdpServer;
  TLoginThrottle FLoginThrottle;
  TSecretTag FLoginTags;
  // After the throttle: its derivations end their checks.
  TKeyDerivationQueue FDerivations;
  THttpMethods FAllowedMethods = 0;
  THttpMethods FAuthMethods = 0;
  uint16_t FPort = 0;
};
