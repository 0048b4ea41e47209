#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core.Http.RequestParser.h"

// One reply as it goes on the wire.
struct THttpReply {
  int Status = 200;
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// The reason phrase of an HTTP status ("Not Found").
const char* HttpStatusText(int Status);
// A reply of Status with the server's default body for it.
THttpReply DefaultHttpReply(int Status);

// Its wire form: status line, the headers every reply carries, the reply's own, the body
// (left out for HEAD).
std::string SerializeHttpReply(const THttpReply& Reply, bool KeepAlive, bool HeadOnly);

// One request being answered, and where its reply goes. The reply may be given on any
// thread, and later than the call that was handed the request; an exchange dropped
// without a reply closes its connection (its peer had gone, or nobody could answer).
class THttpExchange {
public:
  explicit THttpExchange(THttpRequestData Request) : FRequest(std::move(Request)) {}
  virtual ~THttpExchange() = default;
  THttpExchange(const THttpExchange&) = delete;
  THttpExchange& operator=(const THttpExchange&) = delete;

  const THttpRequestData& Request() const { return FRequest; }
  // Sends Reply; only the first call counts.
  virtual void Reply(THttpReply Reply) = 0;
  // Whether the peer has closed its side of the connection or reset it: nobody waits for
  // the reply any more.
  virtual bool PeerGone() const = 0;
  // Runs Work on the threads that answer requests.
  virtual void Post(std::function<void()> Work) = 0;

private:
  THttpRequestData FRequest;
};

// The TCP side of the command server: accepts connections, reads requests within their
// deadlines and caps, and hands each to a pool of workers for its answer, which may also
// come from elsewhere later (THttpExchange). Slow peers cost no thread: every connection
// is read and written without blocking, on a few I/O threads.
class THttpListener {
public:
  struct TLimits {
    // A kept-alive connection is closed when no request starts within this time.
    std::chrono::milliseconds IdleTimeout{5000};
    // A request's header and body must arrive within this time from when the connection
    // began to wait for it (its acceptance, or the reply before).
    std::chrono::milliseconds RequestDeadline{10000};
    // A reply must be taken by the peer within this time.
    std::chrono::milliseconds WriteDeadline{10000};
    // When every slot is taken, a new connection takes that of the connection that has
    // waited longest for a request without logging in.
    size_t MaxConnections = 256;
    // Leaves room for other consoles when one peer opens many connections.
    size_t MaxConnectionsPerAddress = 32;
    // Slots that peers on other computers which have not logged in never hold: kept for
    // this computer and for consoles that have logged in.
    size_t ReservedConnections = 64;
    size_t MaxBody = 1024 * 1024;
    // A login check that waits for another quick one of its address holds a worker for a
    // moment; nothing holds one longer.
    int Workers = 16;
  };
  // Refuses a request from its header alone (before its body is read), or lets it go on.
  using TScreen = std::function<std::optional<THttpReply>(const THttpRequestData& Head)>;
  // Answers the exchange's request (now, or later from another thread).
  using TAnswer = std::function<void(const std::shared_ptr<THttpExchange>& Exchange)>;

  THttpListener(TLimits Limits, TScreen Screen, TAnswer Answer);
  ~THttpListener();
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  // Connections stay open between requests (on by default).
  void SetKeepAlive(bool Value);
  // Binds to Address and Port (0 picks a free port) and starts serving. Raises
  // std::system_error when the port cannot be bound. Returns the bound port.
  uint16_t Start(const std::string& Address, uint16_t Port);
  // Closes the listening socket and every connection, and waits for the threads. A request
  // being answered is finished first. Safe to call twice.
  void Stop();

private:
  class TImplementation;
  std::unique_ptr<TImplementation> FImplementation;
};
