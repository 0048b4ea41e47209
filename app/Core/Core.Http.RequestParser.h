#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core.Http.PeerUser.h"

// What a connection keeps between its requests for the server that answers them.
struct THttpConnectionMemory {
  // The keyed hash of the login the connection's last request was accepted with.
  std::optional<std::array<uint8_t, 32>> AcceptedLogin;
  // Whether a request of the connection has passed the login check; read by the
  // listener when it chooses a connection to close for a new one.
  std::atomic<bool> LoggedIn{false};
  // The connection's ends; all zero for a request answered without a socket.
  TTcpEnds Ends;
  // The local user who owns the peer's socket, once it was asked for (nothing inside
  // when the kernel could not tell).
  std::optional<std::optional<uint32_t>> PeerUser;
};

// One HTTP request as the connection read it. Header names keep the case they were sent in.
struct THttpRequestData {
  std::string Method;
  std::string Target; // as sent: path and query
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string RemoteIP;
  // Whether the peer lets the connection stay open after the reply.
  bool KeepAlive = false;
  // The memory of the connection it came on, which outlives the request's answer; none
  // for a request answered without a connection.
  THttpConnectionMemory* Connection = nullptr;

  // The first header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view Name) const;
  bool HasHeader(std::string_view Name) const;
};

// Reads HTTP/1.x requests from bytes as they arrive, header first, so that the caller can
// refuse a request from its header before the body is read. Does no I/O. What it holds is
// bounded: the header by MaxHeaderBytes and MaxHeaderCount, the body, in every transfer
// encoding, by MaxBody.
class THttpRequestParser {
public:
  enum class TState {
    ReadingHeader, // wants more bytes
    HeaderReady,   // Head() is complete: call ReadBody() to go on
    ReadingBody,   // wants more bytes
    Complete,      // Take() the request
    Failed,        // FailureStatus() tells which answer the request gets
  };

  static constexpr size_t MaxHeaderBytes = 16 * 1024;
  static constexpr size_t MaxHeaderCount = 64;

  explicit THttpRequestParser(size_t MaxBody);
  ~THttpRequestParser();
  THttpRequestParser(const THttpRequestParser&) = delete;
  THttpRequestParser& operator=(const THttpRequestParser&) = delete;

  // Takes bytes that arrived; what the current request does not use waits for the next.
  // Only in the reading states.
  void Feed(std::string_view Bytes);
  // After HeaderReady: goes on with the body.
  void ReadBody();
  // After Complete: the request; the parser then reads the next one from what is left.
  THttpRequestData Take();

  TState State() const { return FState; }
  // In HeaderReady: the method, target and headers read so far (no body).
  const THttpRequestData& Head() const { return FHead; }
  // In Failed: 400 for a malformed request, 413 for a body above the cap, 431 for a header
  // above its caps.
  int FailureStatus() const { return FFailureStatus; }
  // Whether bytes of a request are waiting (started but not complete).
  bool HasPendingBytes() const { return !FPending.empty(); }

private:
  class TImplementation;

  void Advance();
  void Fail(int Status);
  void TakeHead();

  std::unique_ptr<TImplementation> FParser;
  size_t FMaxBody;
  std::string FPending;
  THttpRequestData FHead;
  TState FState = TState::ReadingHeader;
  int FFailureStatus = 0;
};
