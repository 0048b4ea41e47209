#include "Core.Http.Listener.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "Common.Format.h"
#include "Common.Text.h"
#include "Core.Http.Slots.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int IOThreads = 2;
// After a refusal the peer may still be sending its request: the connection takes and
// drops that for a short while, so that closing it does not reset the refusal away.
constexpr std::chrono::milliseconds LingerTime{2000};
// As much as the rest of a body at the cap: a flood is not read further.
constexpr size_t MaxLingerBytes = 1024 * 1024 + 64 * 1024;
constexpr std::string_view ContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::chrono::milliseconds AcceptRetryDelay{50};

} // namespace

const char* HttpStatusText(int Status) {
  switch (Status) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 413:
    return "Payload Too Large";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  default:
    return "Error";
  }
}

THttpReply DefaultHttpReply(int Status) {
  THttpReply reply;
  reply.Status = Status;
  reply.Body = Format("<HTML><BODY><B>%d %s</B></BODY></HTML>", Status, HttpStatusText(Status));
  return reply;
}

std::string SerializeHttpReply(const THttpReply& Reply, bool KeepAlive, bool HeadOnly) {
  std::string wire = Format("HTTP/1.1 %d %s\r\n", Reply.Status, HttpStatusText(Reply.Status));
  auto add = [&wire](std::string_view Name, std::string_view Value) {
    wire.append(Name).append(": ").append(Value).append("\r\n");
  };
  add("Content-Type", Reply.ContentType.empty() ? "text/html; charset=utf-8" : Reply.ContentType);
  add("Content-Length", std::to_string(Reply.Body.size()));
  add("Connection", KeepAlive ? "keep-alive" : "close");
  // A browser never runs or sniffs what a reply echoes.
  add("X-Content-Type-Options", "nosniff");
  add("Content-Security-Policy", "default-src 'none'");
  for (const auto& [name, value] : Reply.Headers)
    add(name, value);
  wire += "\r\n";
  if (!HeadOnly) wire += Reply.Body;
  return wire;
}

// ---------------------------------------------------------------------------

class THttpListener::TImplementation {
public:
  TImplementation(TLimits Limits, TScreen Screen, TAnswer Answer)
      : FLimits(Limits), FScreen(std::move(Screen)), FAnswer(std::move(Answer)),
        FSlots({.Max = Limits.MaxConnections,
                .MaxPerAddress = Limits.MaxConnectionsPerAddress,
                .ReservedShare = Limits.ReservedConnections}) {}

  uint16_t Start(const std::string& Address, uint16_t Port);
  void Stop();

  class TConnection;
  class TExchange;

  const TLimits FLimits;
  const TScreen FScreen;
  const TAnswer FAnswer;
  bool FKeepAlive = true;
  TConnectionSlots FSlots;

private:
  void Accept();
  void Admit(tcp::socket Socket);

  std::unique_ptr<asio::io_context> FIo;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> FWork;
  std::unique_ptr<asio::thread_pool> FWorkersPool;
  std::optional<tcp::acceptor> FAcceptor;
  std::optional<asio::steady_timer> FAcceptRetry;
  std::vector<std::thread> FThreads;

public:
  asio::thread_pool& Workers() { return *FWorkersPool; }
};

// One accepted connection: reads its requests one after the other, each within its
// deadline, and writes their replies. Lives as long as an operation of its own is pending.
class THttpListener::TImplementation::TConnection : public std::enable_shared_from_this<TConnection> {
  friend class TExchange;

public:
  TConnection(tcp::socket Socket, std::string Address, const TTcpEnds& Ends, TImplementation& Owner)
      : FSocket(std::move(Socket)), FTimer(FSocket.get_executor()), FAddress(std::move(Address)), FOwner(Owner),
        FParser(Owner.FLimits.MaxBody) {
    FMemory.Ends = Ends;
  }

  // Takes a slot for the connection and starts reading; false (the connection is to be
  // dropped) when it gets none.
  bool Start(bool Loopback) {
    std::weak_ptr<TConnection> weak = weak_from_this();
    FSlot = FOwner.FSlots.Take(FAddress, Loopback, FMemory.LoggedIn, [weak] {
      if (const auto connection = weak.lock())
        asio::post(connection->FSocket.get_executor(), [connection] {
          if (connection->FSlot->GiveWay()) connection->Close();
        });
    });
    if (!FSlot) return false;
    asio::dispatch(FSocket.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
    return true;
  }

private:
  void WaitForRequest() {
    AcknowledgeAtOnce();
    FWaitStarted = asio::steady_timer::clock_type::now();
    FSlot->Waiting(FWaitStarted);
    FRequestStarted = FParser.HasPendingBytes();
    if (FRequestStarted)
      SetDeadlineAt(FWaitStarted + FOwner.FLimits.RequestDeadline);
    else
      SetDeadline(FOwner.FLimits.IdleTimeout);
    Process();
  }

  void Read() {
    AcknowledgeAtOnce();
    FSocket.async_read_some(asio::buffer(FBuffer),
                            [self = shared_from_this()](boost::system::error_code Error, size_t Size) {
                              if (Error) return self->Close();
                              if (!self->FRequestStarted) {
                                // A request that starts late has no more time for the rest.
                                self->FRequestStarted = true;
                                self->SetDeadlineAt(self->FWaitStarted + self->FOwner.FLimits.RequestDeadline);
                              }
                              self->FParser.Feed(std::string_view(self->FBuffer.data(), Size));
                              self->Process();
                            });
  }

  void Process() {
    using TState = THttpRequestParser::TState;
    switch (FParser.State()) {
    case TState::ReadingHeader:
    case TState::ReadingBody:
      return Read();
    case TState::Failed:
      return Reply(DefaultHttpReply(FParser.FailureStatus()), false, false);
    case TState::HeaderReady:
      return Screen();
    case TState::Complete:
      return Answer();
    }
  }

  void Screen() {
    const THttpRequestData& head = FParser.Head();
    std::optional<THttpReply> refusal;
    try {
      refusal = FOwner.FScreen(head);
    } catch (...) {
      refusal = DefaultHttpReply(500);
    }
    if (refusal) return Reply(std::move(*refusal), false, head.Method == "HEAD");
    const bool expectsContinue = EqualsIgnoringAsciiCase(head.Header("Expect"), "100-continue");
    FParser.ReadBody();
    // A peer that waits for leave to send its body gets it once the header passed.
    if (!expectsContinue || FParser.State() != THttpRequestParser::TState::ReadingBody || FParser.HasPendingBytes())
      return Process();
    FOutput = ContinueReply;
    asio::async_write(FSocket, asio::buffer(FOutput),
                      [self = shared_from_this()](boost::system::error_code Error, size_t) {
                        if (Error) return self->Close();
                        self->Process();
                      });
  }

  // Hands the request that was read whole to the workers.
  void Answer();

  // Writes Reply; the connection then waits for the next request, or ends. The body goes
  // out from where it is, behind the header: a reply of megabytes is not copied.
  void Reply(THttpReply Reply, bool KeepAlive, bool HeadOnly) {
    const bool keepAlive = KeepAlive && FOwner.FKeepAlive;
    FOutput = SerializeHttpReply(Reply, keepAlive, true);
    FOutputBody = HeadOnly ? std::string() : std::move(Reply.Body);
    FSlot->Busy();
    SetDeadline(FOwner.FLimits.WriteDeadline);
    const std::array<asio::const_buffer, 2> output{asio::buffer(FOutput), asio::buffer(FOutputBody)};
    asio::async_write(FSocket, output, [self = shared_from_this(), keepAlive](boost::system::error_code Error, size_t) {
      if (Error) return self->Close();
      if (keepAlive) return self->WaitForRequest();
      self->Linger();
    });
  }

  void Linger() {
    boost::system::error_code ignored;
    FSocket.shutdown(tcp::socket::shutdown_send, ignored);
    // It only takes what its peer still sends: the first to give way for a new connection.
    FSlot->Waiting(TConnectionSlots::TClock::time_point::min());
    SetDeadline(LingerTime);
    Drain();
  }

  void Drain() {
    FSocket.async_read_some(asio::buffer(FBuffer),
                            [self = shared_from_this()](boost::system::error_code Error, size_t Size) {
                              self->FDrained += Size;
                              if (Error || self->FDrained > MaxLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  // A peer that writes a request's header and body apart, without TCP_NODELAY (most HTTP
  // libraries), sends the body only once the header is acknowledged; a delayed
  // acknowledgement would hold every such request 40 ms. The kernel drops this mode again
  // by itself, so it is asked for before every read.
  void AcknowledgeAtOnce() {
    const int on = 1;
    setsockopt(FSocket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  void SetDeadline(std::chrono::milliseconds Time) { SetDeadlineAt(asio::steady_timer::clock_type::now() + Time); }

  void SetDeadlineAt(asio::steady_timer::time_point Deadline) {
    FTimer.expires_at(Deadline);
    FTimer.async_wait([self = shared_from_this()](boost::system::error_code Error) {
      if (Error == asio::error::operation_aborted) return;
      if (self->FTimer.expiry() <= asio::steady_timer::clock_type::now()) self->Close();
    });
  }

  void Close() {
    boost::system::error_code ignored;
    FTimer.cancel();
    FSocket.close(ignored);
  }

  tcp::socket FSocket;
  asio::steady_timer FTimer;
  std::string FAddress;
  TImplementation& FOwner;
  THttpRequestParser FParser;
  std::array<char, 8192> FBuffer{};
  std::string FOutput;
  std::string FOutputBody;
  THttpConnectionMemory FMemory;
  // After the memory, whose login state it reads.
  std::unique_ptr<TConnectionSlots::TSlot> FSlot;
  asio::steady_timer::time_point FWaitStarted;
  bool FRequestStarted = false;
  size_t FDrained = 0;
};

// The request a connection waits to answer. Replies and drops go to the connection's own
// executor; the peer is looked at on the socket itself, which stays open while the
// exchange holds the connection and nothing reads it meanwhile.
class THttpListener::TImplementation::TExchange final : public THttpExchange {
public:
  TExchange(std::shared_ptr<TConnection> Connection, THttpRequestData Request)
      : THttpExchange(std::move(Request)), FConnection(std::move(Connection)) {}
  ~TExchange() override {
    if (!FReplied.test_and_set())
      asio::post(FConnection->FSocket.get_executor(), [connection = FConnection] { connection->Close(); });
  }

  TImplementation& Owner() const { return FConnection->FOwner; }

  void Reply(THttpReply Reply) override {
    if (FReplied.test_and_set()) return;
    const bool keepAlive = Request().KeepAlive, headOnly = Request().Method == "HEAD";
    asio::post(FConnection->FSocket.get_executor(),
               [connection = FConnection, reply = std::move(Reply), keepAlive, headOnly]() mutable {
                 connection->Reply(std::move(reply), keepAlive, headOnly);
               });
  }

  bool PeerGone() const override {
    char next = 0;
    const ssize_t peeked =
        recv(FConnection->FSocket.native_handle(), &next, sizeof next, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (peeked == 0) return true; // the end of its stream
    return peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  void Post(std::function<void()> Work) override { asio::post(Owner().Workers(), std::move(Work)); }

private:
  std::shared_ptr<TConnection> FConnection;
  std::atomic_flag FReplied;
};

void THttpListener::TImplementation::TConnection::Answer() {
  FTimer.cancel(); // the answer's time is not the peer's to spend
  FSlot->Busy();
  THttpRequestData request = FParser.Take();
  request.RemoteIP = FAddress;
  // One request of a connection is answered at a time, and the answer holds the connection.
  request.Connection = &FMemory;
  auto exchange = std::make_shared<TExchange>(shared_from_this(), std::move(request));
  asio::post(FOwner.Workers(), [exchange] {
    try {
      exchange->Owner().FAnswer(exchange);
    } catch (...) {
      exchange->Reply(DefaultHttpReply(500));
    }
  });
}

// ---------------------------------------------------------------------------

uint16_t THttpListener::TImplementation::Start(const std::string& Address, uint16_t Port) {
  FIo = std::make_unique<asio::io_context>(IOThreads);
  FWork.emplace(FIo->get_executor());
  FWorkersPool = std::make_unique<asio::thread_pool>(FLimits.Workers);
  const tcp::endpoint endpoint(asio::ip::make_address_v4(Address), Port);
  FAcceptor.emplace(*FIo);
  boost::system::error_code error;
  FAcceptor->open(endpoint.protocol(), error);
  // Address reuse for a quick restart, but never a port shared with another listener.
  if (!error) FAcceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) FAcceptor->bind(endpoint, error);
  if (!error) FAcceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    const std::system_error failure(error.value(), std::generic_category(), "bind");
    Stop();
    throw failure;
  }
  const uint16_t port = FAcceptor->local_endpoint().port();
  FAcceptRetry.emplace(*FIo);
  Accept();
  for (int thread = 0; thread < IOThreads; ++thread)
    FThreads.emplace_back([this] {
      for (;;) {
        try {
          FIo->run();
          return;
        } catch (...) {
          // A handler that raised (out of memory) costs its connection, not the listener.
        }
      }
    });
  return port;
}

void THttpListener::TImplementation::Stop() {
  if (!FIo) return;
  FIo->stop();
  for (auto& thread : FThreads)
    thread.join();
  FThreads.clear();
  // Requests being answered finish; those still waiting for a worker are dropped.
  if (FWorkersPool) {
    FWorkersPool->stop();
    FWorkersPool->join();
    FWorkersPool.reset();
  }
  FAcceptRetry.reset();
  FAcceptor.reset();
  FWork.reset();
  // Frees every connection with the operation that kept it.
  FIo.reset();
}

void THttpListener::TImplementation::Accept() {
  FAcceptor->async_accept(asio::make_strand(*FIo), [this](boost::system::error_code Error, tcp::socket Socket) {
    if (Error == asio::error::operation_aborted) return;
    if (!Error) {
      Admit(std::move(Socket));
      return Accept();
    }
    // Out of descriptors or the like: try again shortly rather than spin.
    FAcceptRetry->expires_after(AcceptRetryDelay);
    FAcceptRetry->async_wait([this](boost::system::error_code WaitError) {
      if (!WaitError) Accept();
    });
  });
}

void THttpListener::TImplementation::Admit(tcp::socket Socket) {
  boost::system::error_code error;
  const tcp::endpoint remote = Socket.remote_endpoint(error);
  if (error) return;
  const tcp::endpoint local = Socket.local_endpoint(error);
  if (error || !remote.address().is_v4() || !local.address().is_v4()) return;
  const TTcpEnds ends{.LocalAddress = htonl(local.address().to_v4().to_uint()),
                      .LocalPort = local.port(),
                      .RemoteAddress = htonl(remote.address().to_v4().to_uint()),
                      .RemotePort = remote.port()};
  const bool loopback = remote.address().is_loopback();
  Socket.set_option(tcp::no_delay(true), error);
  // Refused: closed at once, before anything is read.
  std::make_shared<TConnection>(std::move(Socket), remote.address().to_string(), ends, *this)->Start(loopback);
}

THttpListener::THttpListener(TLimits Limits, TScreen Screen, TAnswer Answer)
    : FImplementation(std::make_unique<TImplementation>(Limits, std::move(Screen), std::move(Answer))) {}

THttpListener::~THttpListener() { Stop(); }

void THttpListener::SetKeepAlive(bool Value) { FImplementation->FKeepAlive = Value; }

uint16_t THttpListener::Start(const std::string& Address, uint16_t Port) {
  return FImplementation->Start(Address, Port);
}

void THttpListener::Stop() { FImplementation->Stop(); }
