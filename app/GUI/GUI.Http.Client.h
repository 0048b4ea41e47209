#pragma once

#include "Common.HttpComm.h"
#include "Common.Streaming.h"
#include "GUI.PeerAddress.h"
#include "GUI.Types.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Client;
}

// The console's end of the command link: one command at a time to one service, as an
// HTTP/1.1 POST of a command envelope with Basic authentication.

// The service's command port, used when the host text names none.
inline constexpr uint16_t ServicePort = 8702;

// How long the link waits: a dead host must not hold a device for minutes.
struct THttpTimeouts {
  std::chrono::milliseconds Connect{5000};
  std::chrono::milliseconds Read{30000};
  std::chrono::milliseconds Write{30000};
};
inline constexpr THttpTimeouts DefaultHttpTimeouts{};

// A reply body above ReplySizeLimit is refused, so that a peer cannot exhaust the
// console's memory: a thirty-second of the computer's memory, from MinReplySize to
// MaxReplySize (whole MiB), which holds the process table of the largest real machines
// (about 400 bytes a process).
inline constexpr size_t MinReplySize = size_t{64} << 20;
inline constexpr size_t MaxReplySize = size_t{1} << 30;
size_t ReplySizeLimit();

// Where a host text leads: the address "http://host:port" and the parts a connection
// is made from.
struct TServiceAddress {
  // The address as the console shows and compares it ("http://[::1]:8702").
  std::string Url;
  // The name or address to connect to, IPv6 without brackets.
  std::string HostName;
  uint16_t Port = ServicePort;
};

// The address of the service that Host names: a name or an address, optionally
// followed by ":" and a port from 0 to 65535 after its last colon (else 8702); an IPv6
// address without brackets is bracketed first. A text that names no usable host (a port
// above 65535, a trailing colon) gives an address whose connection fails.
TServiceAddress ServiceAddress(std::string_view Host);

// The link failed: the host cannot be resolved or reached, the connection broke or a
// time-out passed. The message names host, port and cause.
class ESocketError : public Exception {
public:
  using Exception::Exception;
};

// The service answered with a status outside 200-299; the message is the status line
// ("HTTP/1.1 405 Method Not Allowed").
class EHttpProtocolError : public Exception {
public:
  EHttpProtocolError(int StatusCode, const std::string& StatusLine) : Exception(StatusLine), FStatusCode(StatusCode) {}
  int StatusCode() const { return FStatusCode; }

private:
  int FStatusCode;
};

// The text of the 403 refusal of a wrong password.
inline constexpr std::string_view IncorrectPasswordText = "Incorrect password";

// Why the service refused a login.
enum class TLoginRefusal : uint8_t {
  WrongPassword,         // 403 "Forbidden" (or nothing)
  RemoteWithoutPassword, // 403: no password, so commands only from the service's own computer
  UserWithoutPassword,   // 403: no password, so commands only from root and the group quorvane
  OtherReason,           // 403 with another text: the service's own words
  TooManyLogins,         // 429: the next login is taken after the wait the service names
};

// The service's texts of the refusals it explains (the console shows its translations).
inline constexpr std::string_view RemoteWithoutPasswordText =
    "The service has no password, so it takes commands only from its own computer: set a password there to connect "
    "from another computer";
inline constexpr std::string_view UserWithoutPasswordText =
    "The service has no password, so it takes commands only from root and the group quorvane: set a password as "
    "root, or join the group quorvane";

// The service refused the login (HTTP status 403 or 429). The message is "Incorrect
// password", the service's reason (without control characters) or, for 429, the wait.
class ELoginRefused final : public EHttpException {
public:
  ELoginRefused(TLoginRefusal Reason, const std::string& Message, std::chrono::seconds RetryAfter)
      : EHttpException(Message), FReason(Reason), FRetryAfter(RetryAfter) {}
  TLoginRefusal Reason() const { return FReason; }
  // How long the service asks the console to wait before its next login (0: no wait named).
  std::chrono::seconds RetryAfter() const { return FRetryAfter; }

private:
  TLoginRefusal FReason;
  std::chrono::seconds FRetryAfter;
};

// The refusal that a 403 or 429 reply's body and Retry-After value give.
ELoginRefused LoginRefusalOf(int Status, std::string_view Body, std::string_view RetryAfter);

// One service's command link. Used by exactly one thread, its owner's worker, except
// Abort (any thread) and SetConnected(false) while the worker waits for the main thread.
class TGUIHttpClient final : public TCommonHttpComm {
public:
  // MaxReply bounds each reply's body (whole MiB).
  explicit TGUIHttpClient(THttpTimeouts Timeouts = DefaultHttpTimeouts, size_t MaxReply = ReplySizeLimit());
  ~TGUIHttpClient() override;
  TGUIHttpClient(const TGUIHttpClient&) = delete;
  TGUIHttpClient& operator=(const TGUIHttpClient&) = delete;

  // The host as the operator typed it, optionally with ":" and a port.
  const QString& Host() const { return FHost; }
  void SetHost(const QString& Value) { FHost = Value; }
  // The service's password, sent with every request; never logged.
  const QString& Password() const { return FPassword; }
  void SetPassword(const QString& Value) { FPassword = Value; }

  // Empties the reply and starts a new request document.
  void ClearStreams();
  // Builds the request: element Names[i] holds Values[i], written in the form its kind
  // asks for, then the envelope.
  void WriteCommand(TXMLCommand Command, const QStringList& Names, const TVariantDynArray& Values);
  // Posts the request and reads the reply body. 403 and 429 raise ELoginRefused, another
  // status outside 200-299 EHttpProtocolError; both close the connection. A link failure
  // raises ESocketError. Never retried: commands are not idempotent.
  void PostRequest();
  // WriteCommand, PostRequest and Load of the reply; a reply with status 0 raises
  // EHttpException with its message. On success Reader holds the reply at its root.
  void SendCommand(TXMLCommand Command, const QStringList& Names, const TVariantDynArray& Values);
  // False closes the connection; the next request opens a new one (so true has nothing to do).
  void SetConnected(bool Value);
  // From any thread: ends a request in flight and refuses every later one. A connection
  // being made ends by its time-out.
  void Abort();

  // The reply of the last successful command, positioned at the root.
  TCommandReader& Reader() { return *FReader; }
  // The request document as sent.
  const std::string& RequestStream() const { return FRequestStream; }
  // The address of the peer that sent the last reply, if one came.
  std::optional<TPeerAddress> PeerAddress() const;
  // How many connections the client has opened: one while keep-alive holds.
  int ConnectionsOpened() const { return FConnectionsOpened.load(std::memory_order_relaxed); }

private:
  // The connection to Address, made anew when the host text changed.
  httplib::Client& Connection(const TServiceAddress& Address);
  void Close();
  [[noreturn]] void RaiseStatusError(int Status, const std::string& StatusLine, const std::string& Body,
                                     const std::string& RetryAfter);

  const THttpTimeouts FTimeouts;
  const size_t FMaxReply;
  std::string FRequestStream;
  std::string FResponseStream;
  std::unique_ptr<TCommandReader> FReader;
  TCommandWriter FWriter;
  QString FHost;
  QString FPassword;

  // Guards FHttp's replacement, FAborted and FPeer against the other threads' calls.
  mutable std::mutex FConnectionLock;
  std::unique_ptr<httplib::Client> FHttp;
  std::string FHttpUrl;
  bool FAborted = false;
  std::optional<TPeerAddress> FPeer;
  std::atomic<int> FConnectionsOpened{0};
};
