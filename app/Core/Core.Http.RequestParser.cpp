/*
 * Turns arriving bytes into requests with a Beast request parser that TImplementation rebuilds for
 * each request, so limits and state start fresh. Feed appends to FPending, and Advance puts as
 * much as the parser takes. It stops at HeaderReady so the caller can screen the head, and
 * ReadBody resumes it. Take hands the request over and at once parses any bytes left over. Fail
 * records the status and drops pending bytes, after which Feed and ReadBody do nothing.
 */
#include "Core.Http.RequestParser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <optional>

#include "Common.Text.h"

namespace http = boost::beast::http;

// A linear scan; with repeated headers the first one wins.
std::string THttpRequestData::Header(std::string_view Name) const {
  for (const auto& [name, value] : Headers)
    if (EqualsIgnoringAsciiCase(name, Name)) return value;
  return {};
}

bool THttpRequestData::HasHeader(std::string_view Name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& header) { return EqualsIgnoringAsciiCase(header.first, Name); });
}

// The parser of one request at a time; a fresh one for each request.
class THttpRequestParser::TImplementation {
public:
  explicit TImplementation(size_t MaxBody) { Restart(MaxBody); }

  void Restart(size_t MaxBody) {
    // A finished Beast parser cannot read another message, so a new one is built and given the
    // caps again.
    FParser.emplace();
    FParser->header_limit(static_cast<std::uint32_t>(MaxHeaderBytes));
    FParser->body_limit(MaxBody);
  }

  http::request_parser<http::string_body>& operator*() { return *FParser; }
  http::request_parser<http::string_body>* operator->() { return &*FParser; }

private:
  std::optional<http::request_parser<http::string_body>> FParser;
};

THttpRequestParser::THttpRequestParser(size_t MaxBody)
    : FParser(std::make_unique<TImplementation>(MaxBody)), FMaxBody(MaxBody) {}

THttpRequestParser::~THttpRequestParser() = default;

void THttpRequestParser::Feed(std::string_view Bytes) {
  if (FState != TState::ReadingHeader && FState != TState::ReadingBody) return;
  FPending.append(Bytes);
  Advance();
}

void THttpRequestParser::ReadBody() {
  if (FState != TState::HeaderReady) return;
  FState = TState::ReadingBody;
  Advance();
}

THttpRequestData THttpRequestParser::Take() {
  THttpRequestData request = std::move(FHead);
  // The body is moved out of the finished message before Restart discards the parser.
  request.Body = (*FParser)->release().body();
  FHead = {};
  FParser->Restart(FMaxBody);
  FState = TState::ReadingHeader;
  // Bytes already here for a pipelined request are parsed now, so the state can be HeaderReady or
  // Complete again on return.
  Advance();
  return request;
}

void THttpRequestParser::Fail(int Status) {
  FState = TState::Failed;
  FFailureStatus = Status;
  FPending.clear();
}

void THttpRequestParser::TakeHead() {
  const auto& message = (*FParser)->get();
  FHead.Method = std::string(message.method_string());
  FHead.Target = std::string(message.target());
  for (const auto& field : message)
    FHead.Headers.emplace_back(field.name_string(), field.value());
  FHead.KeepAlive = (*FParser)->keep_alive();
}

void THttpRequestParser::Advance() {
  auto& parser = **FParser;
  while (FState == TState::ReadingHeader || FState == TState::ReadingBody) {
    // Checked before looking for bytes, since a body can be complete with none left to feed, as
    // with Content-Length: 0.
    if (FState == TState::ReadingBody && parser.is_done()) {
      FHead.KeepAlive = parser.keep_alive();
      FState = TState::Complete;
      return;
    }
    if (FPending.empty()) return;
    boost::system::error_code error;
    const size_t used = parser.put(boost::asio::buffer(FPending.data(), FPending.size()), error);
    // Put may take only part of the buffer; the rest stays for the next round.
    FPending.erase(0, used);
    if (error == http::error::need_more) {
      // An incomplete header is offered again with what arrives next, so it is bounded here.
      if (FPending.size() > MaxHeaderBytes) Fail(431);
      return;
    }
    if (error == http::error::header_limit) return Fail(431);
    if (error == http::error::body_limit) return Fail(413);
    if (error) return Fail(400);
    if (FState == TState::ReadingHeader && parser.is_header_done()) {
      const auto& fields = parser.get().base();
      // The header limit counts bytes only, so the number of fields is capped here.
      if (static_cast<size_t>(std::distance(fields.begin(), fields.end())) > MaxHeaderCount) return Fail(431);
      TakeHead();
      FState = TState::HeaderReady;
      return;
    }
    if (used == 0 && !parser.is_done()) return;
  }
}
