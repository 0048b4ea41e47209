/*
 * Turns a host text into a service address and carries one command at a time to it as an HTTP
 * POST. WriteCommand fills FRequestStream through FWriter, and PostRequest sends it on a
 * kept-alive client that Connection makes or reuses, collecting the body in FResponseStream within
 * FMaxReply. SendCommand then hands that body to a new TCommandReader. Refusals become
 * ELoginRefused, other bad statuses EHttpProtocolError, and link failures ESocketError;
 * FConnectionLock is shared with Abort, Close and PeerAddress from other threads.
 */
#include "GUI.Http.Client.h"

#include "Common.Format.h"
#include "IPUtil.h"

#include <httplib.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace {

constexpr std::string_view UnitName = "GUI.Http.Client";
constexpr const char* AdminUser = "admin";
constexpr const char* LinkFailureTemplate = "Socket error on %s port %u: %s";
constexpr const char* ReplyTooLargeTemplate = "The reply of %s port %u exceeds %zu MiB";
constexpr const char* AbortedText = "connection closed by the console";
constexpr const char* TooManyLoginsTemplate = "Too many login attempts: the service takes the next one in %u s";
constexpr std::string_view ForbiddenText = "Forbidden";
// A service's reason is a sentence; a longer body is cut.
constexpr qsizetype MaxReasonLength = 300;
// Caps the wait a Retry-After value can ask for at one day.
constexpr int64_t MaxRetryAfterSeconds = 24 * 60 * 60;

// A whole decimal number from 0 to 65535, as a port is typed; nothing otherwise.
std::optional<uint16_t> PortNumber(std::string_view Text) {
  // Five digits at most keeps value below 100000, so it cannot overflow before the range check.
  if (Text.empty() || Text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string WithoutBrackets(const std::string& Host) {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
  return Host;
}

// Why a connection could not be made. The component does not tell a name that does not
// resolve from a peer that refuses, so the name is looked up again on this failure path.
std::string ConnectionFailureCause(const std::string& HostName) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only resolution is tried here, with no connection; success means the name exists, so the
  // earlier failure had another cause.
  const int status = getaddrinfo(HostName.c_str(), nullptr, &hints, &found);
  if (status != 0) return std::string("host not found (") + gai_strerror(status) + ")";
  freeaddrinfo(found);
  return "connection refused or host unreachable";
}

// Canceled is reported as closed by the console, the cause when Abort or Close stops a request in
// flight; any other error falls back to the library's own text.
std::string CauseOf(httplib::Error Error, const std::string& HostName) {
  switch (Error) {
  case httplib::Error::Connection:
    return ConnectionFailureCause(HostName);
  case httplib::Error::ConnectionTimeout:
    return "connection timed out";
  case httplib::Error::Read:
    return "no reply (connection closed or read timed out)";
  case httplib::Error::Write:
    return "the request could not be sent";
  case httplib::Error::Canceled:
    return AbortedText;
  default:
    return httplib::to_string(Error);
  }
}

// A refusal's body as one line the console may show: UTF-8 (anything else replaced),
// control and format characters (which could disguise the text) as blanks, runs of blanks
// as one, at most MaxReasonLength characters.
std::string ReasonText(std::string_view Body) {
  const QString text = QString::fromUtf8(Body.data(), static_cast<qsizetype>(Body.size()));
  QString line;
  // blank marks a pending separator. It is set only once the line holds text, so leading blanks
  // vanish, and it is written only before the next visible character, so trailing ones vanish too:
  // "  No\n\tentry  " gives "No entry".
  bool blank = false;
  for (const QChar c : text) {
    const bool space = c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
    if (space) {
      blank = !line.isEmpty();
      continue;
    }
    if (blank) line += u' ';
    blank = false;
    // The check comes after a pending blank may have been added, so the line can grow one
    // character past the limit; left trims it back.
    if (line.size() >= MaxReasonLength) break;
    line += c;
  }
  return line.left(MaxReasonLength).toStdString();
}

// Retry-After as a number of seconds (the form the service sends); 0 when missing or in
// another form, at most a day.
std::chrono::seconds RetryAfterSeconds(std::string_view Value) {
  while (!Value.empty() && Value.front() == ' ')
    Value.remove_prefix(1);
  while (!Value.empty() && Value.back() == ' ')
    Value.remove_suffix(1);
  // Nine digits at most keeps seconds far inside int64_t; a longer value, a date form or any sign
  // yields 0.
  if (Value.empty() || Value.size() > 9) return std::chrono::seconds(0);
  int64_t seconds = 0;
  for (const char c : Value) {
    if (c < '0' || c > '9') return std::chrono::seconds(0);
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(std::min<int64_t>(seconds, MaxRetryAfterSeconds));
}

} // namespace

size_t ReplySizeLimit() {
  // Computed once, on the first call. With 8 GiB of memory the share is 256 MiB; 1 GiB gives 32
  // MiB, clamped up to 64 MiB; 64 GiB is clamped down to 1 GiB. The shifts round down to a whole
  // MiB.
  static const size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return MinReplySize;
    const size_t share = size_t(pages) * size_t(pageSize) / 32;
    return std::clamp(share, MinReplySize, MaxReplySize) >> 20 << 20;
  }();
  return limit;
}

TServiceAddress ServiceAddress(std::string_view Host) {
  std::string text(Host);
  if (IsValidIPv6(Host)) text = "[" + text + "]";
  TServiceAddress address;
  const size_t colon = text.rfind(':');
  const std::optional<uint16_t> port =
      colon == std::string::npos ? std::nullopt : PortNumber(std::string_view(text).substr(colon + 1));
  if (port) {
    address.Url = "http://" + text;
    address.HostName = WithoutBrackets(text.substr(0, colon));
    address.Port = *port;
  } else {
    address.Url = "http://" + text + ":" + std::to_string(ServicePort);
    address.HostName = WithoutBrackets(text);
    address.Port = ServicePort;
  }
  return address;
}

// FReader starts with an empty document, so Reader() can be dereferenced before any command;
// FWriter is bound to FRequestStream, which is declared earlier and so is built first.
TGUIHttpClient::TGUIHttpClient(THttpTimeouts Timeouts, size_t MaxReply)
    : FTimeouts(Timeouts), FMaxReply(MaxReply), FReader(std::make_unique<TCommandReader>(std::string())),
      FWriter(FRequestStream) {}

TGUIHttpClient::~TGUIHttpClient() = default;

void TGUIHttpClient::ClearStreams() {
  FResponseStream.clear();
  FWriter.Clear();
}

void TGUIHttpClient::WriteCommand(TXMLCommand Command, const QStringList& Names, const TVariantDynArray& Values) {
  Assert(static_cast<size_t>(Names.size()) == Values.size(), UnitName, 78);
  ClearStreams();
  FWriter.SetCommand(Command);
  FWriter.SelectRoot();
  for (size_t i = 0; i < Values.size(); ++i) {
    const QByteArray name = Names[static_cast<qsizetype>(i)].toUtf8();
    const TVariant& value = Values[i];
    // A variant left without a value by a failed assignment is rejected here, before std::visit,
    // which would throw on it.
    if (value.valueless_by_exception()) RaiseAssertionFailure(UnitName, 105);
    std::visit(
        [&](const auto& Value) {
          using T = std::decay_t<decltype(Value)>;
          if constexpr (std::is_same_v<T, bool>)
            FWriter.WriteBool(name.constData(), Value);
          else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t>)
            FWriter.WriteInteger(name.constData(), Value);
          else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>)
            FWriter.WriteCardinal(name.constData(), Value);
          else if constexpr (std::is_same_v<T, int64_t>)
            FWriter.WriteInt64(name.constData(), Value);
          else if constexpr (std::is_same_v<T, uint64_t>)
            FWriter.WriteUInt64(name.constData(), Value);
          else if constexpr (std::is_same_v<T, TDate>)
            FWriter.WriteDate(name.constData(), Value);
          else if constexpr (std::is_same_v<T, QString>)
            FWriter.WriteString(name.constData(), Value.toStdString());
          else
            static_assert(!sizeof(T), "a kind of value a command cannot carry");
        },
        value);
  }
  FWriter.Save();
}

httplib::Client& TGUIHttpClient::Connection(const TServiceAddress& Address) {
  std::lock_guard lock(FConnectionLock);
  // Checked under the lock that Abort takes, so once Abort has run no client is made or reused.
  if (FAborted)
    throw ESocketError(Format(LinkFailureTemplate, Address.HostName.c_str(), unsigned{Address.Port}, AbortedText));
  // The same URL reuses the client and its kept-alive socket. A changed host text replaces the
  // client, and the peer address is dropped because it belonged to the old connection.
  if (FHttp && FHttpUrl == Address.Url) return *FHttp;
  auto http = std::make_unique<httplib::Client>(Address.HostName, Address.Port);
  http->set_connection_timeout(FTimeouts.Connect);
  http->set_read_timeout(FTimeouts.Read);
  http->set_write_timeout(FTimeouts.Write);
  http->set_keep_alive(true);
  http->set_follow_location(false);
  // The request goes out as two writes (head, body): without this the second waits
  // for the acknowledgement of the first on a kept-alive connection.
  http->set_tcp_nodelay(true);
  // The callback runs for each socket the client opens, so the count grows by one with every new
  // connection.
  http->set_socket_options([this](int) { FConnectionsOpened.fetch_add(1, std::memory_order_relaxed); });
  FHttp = std::move(http);
  FHttpUrl = Address.Url;
  FPeer.reset();
  return *FHttp;
}

void TGUIHttpClient::PostRequest() {
  const TServiceAddress address = ServiceAddress(FHost.toStdString());
  httplib::Client& http = Connection(address);
  // Credentials are set on every request, so a password changed between commands takes effect on
  // the next one.
  http.set_basic_auth(AdminUser, FPassword.toStdString());

  httplib::Request request;
  request.method = "POST";
  // A string made whole: GCC 12 takes the assignment of the literal for an overlapping copy.
  request.path = std::string(1, '/');
  request.body = FRequestStream;
  FResponseStream.clear();
  bool tooLarge = false;
  std::optional<TPeerAddress> peer;
  // Runs when the headers arrive, before the body: it records the peer and refuses a declared
  // length above FMaxReply, since returning false ends the transfer.
  request.response_handler = [&](const httplib::Response& Response) {
    peer = TPeerAddress::OfSocket(http.socket());
    tooLarge =
        Response.has_header("Content-Length") && Response.get_header_value<uint64_t>("Content-Length") > FMaxReply;
    return !tooLarge;
  };
  // Counts the body as it streams, which also bounds a reply that carries no Content-Length.
  request.content_receiver = [&](const char* Data, size_t Length, uint64_t, uint64_t) {
    if (FResponseStream.size() + Length > FMaxReply) {
      tooLarge = true;
      return false;
    }
    FResponseStream.append(Data, Length);
    return true;
  };

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  const bool answered = http.send(request, response, error);
  if (peer) {
    std::lock_guard lock(FConnectionLock);
    FPeer = peer;
  }
  // This test comes before the one on answered: a refusal by either handler also makes send return
  // false, and in that case the size is the cause to report.
  if (tooLarge)
    throw ESocketError(
        Format(ReplyTooLargeTemplate, address.HostName.c_str(), unsigned{address.Port}, FMaxReply >> 20));
  if (!answered)
    throw ESocketError(Format(LinkFailureTemplate, address.HostName.c_str(), unsigned{address.Port},
                              CauseOf(error, address.HostName).c_str()));
  // Any status outside 2xx, including a redirect (which the client does not follow), raises here,
  // and the body is kept so a login refusal can give its reason.
  if (response.status < 200 || response.status > 299)
    RaiseStatusError(response.status, response.version + " " + std::to_string(response.status) + " " + response.reason,
                     FResponseStream, response.get_header_value("Retry-After"));
}

void TGUIHttpClient::RaiseStatusError(int Status, const std::string& StatusLine, const std::string& Body,
                                      const std::string& RetryAfter) {
  // The connection is stopped before raising, so the next request starts on a fresh one.
  Close();
  if (Status == 403 || Status == 429) throw LoginRefusalOf(Status, Body, RetryAfter);
  throw EHttpProtocolError(Status, StatusLine);
}

ELoginRefused LoginRefusalOf(int Status, std::string_view Body, std::string_view RetryAfter) {
  const std::chrono::seconds wait = RetryAfterSeconds(RetryAfter);
  // A 429 names at least one second, in the message and the value alike: a missing or "0"
  // Retry-After gives "in 1 s" and a wait of 1 s.
  if (Status == 429)
    return ELoginRefused(TLoginRefusal::TooManyLogins,
                         Format(TooManyLoginsTemplate, static_cast<unsigned>(std::max<int64_t>(wait.count(), 1))),
                         std::max(wait, std::chrono::seconds(1)));
  const std::string reason = ReasonText(Body);
  // An empty or bare "Forbidden" body is the plain wrong-password case. Explained refusals are
  // matched by exact text, and any other text is passed on as the reason.
  if (reason.empty() || reason == ForbiddenText)
    return ELoginRefused(TLoginRefusal::WrongPassword, std::string(IncorrectPasswordText), wait);
  if (reason == RemoteWithoutPasswordText) return ELoginRefused(TLoginRefusal::RemoteWithoutPassword, reason, wait);
  if (reason == UserWithoutPasswordText) return ELoginRefused(TLoginRefusal::UserWithoutPassword, reason, wait);
  return ELoginRefused(TLoginRefusal::OtherReason, reason, wait);
}

void TGUIHttpClient::SendCommand(TXMLCommand Command, const QStringList& Names, const TVariantDynArray& Values) {
  WriteCommand(Command, Names, Values);
  PostRequest();
  // The reply body moves into a new reader, and the moved-from string is cleared so that it is
  // surely empty.
  FReader = std::make_unique<TCommandReader>(std::move(FResponseStream));
  FResponseStream.clear();
  FReader->Load();
  // A reply that loaded but carries a failure status raises, while the reader still holds it.
  if (!FReader->Status()) throw EHttpException(FReader->Message());
}

void TGUIHttpClient::SetConnected(bool Value) {
  if (!Value) Close();
}

void TGUIHttpClient::Close() {
  std::lock_guard lock(FConnectionLock);
  if (FHttp) FHttp->stop();
}

void TGUIHttpClient::Abort() {
  std::lock_guard lock(FConnectionLock);
  FAborted = true;
  if (FHttp) FHttp->stop();
}

std::optional<TPeerAddress> TGUIHttpClient::PeerAddress() const {
  std::lock_guard lock(FConnectionLock);
  return FPeer;
}
