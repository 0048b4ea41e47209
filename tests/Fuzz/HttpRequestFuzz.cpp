// libFuzzer target for the command server's request path: any bytes as what a peer sends
// on one connection, read by the request parser in pieces, screened by its header, then
// answered through the login check and the envelope reader by a handler that echoes.
// The server, parser and login check are the service's own (QVServiceCore); only the
// command handlers are replaced, as they need the whole running engine.
// Built and run by scripts/fuzz-server.sh.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Core.Main.h"

namespace {

// Answers every command with the values the request carried.
class TEchoServer : public THttpCommandServer {
public:
  TEchoServer() : THttpCommandServer(PasswordCheck(), 0) {
    SetAllowedMethods(hmPost);
    SetAuthMethods(hmPost);
  }

protected:
  // "pw" passes at once; "kdf" passes after a key derivation on the server's derivation
  // threads, as a password held as a hash does.
  static TPasswordCheck PasswordCheck() {
    return {.AtOnce = [](const std::string& Password) -> std::optional<bool> {
              if (Password == "kdf") return std::nullopt;
              return Password == "pw";
            },
            .Full = [](const std::string& Password) { return Password == "pw" || Password == "kdf"; }};
  }

  void ExecuteCommand(TCommandReader& Reader, TCommandWriter& Writer) override {
    Writer.WriteString("value", Reader.ReadString("value"));
    Writer.WriteInt64("number", Reader.ReadInt64("number"));
    for (size_t child = 0; child < Reader.ChildCount() && child < 4; ++child) {
      TXMLBaseIO::TPushedNode pushed(Reader);
      Reader.SelectChild(static_cast<int64_t>(child));
      Writer.WriteString("item", Reader.ReadString("name"));
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TEchoServer server; // never started: requests are answered without a socket
  if (Size == 0) return 0;
  // The first byte chooses the size of the pieces that the rest arrives in.
  const size_t piece = 1 + Data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  THttpRequestParser parser(THttpServer::MaxRequestBody);
  // Every request of the input comes on one connection, which remembers an accepted login,
  // from a peer address of its own, so that failed logins do not throttle the rest of the run.
  THttpConnectionMemory connection;
  static uint32_t connections = 0;
  ++connections;
  const std::string peer = "10." + std::to_string(connections >> 16 & 255) + "." +
                           std::to_string(connections >> 8 & 255) + "." + std::to_string(connections & 255);
  using TState = THttpRequestParser::TState;
  for (int requests = 0; requests < 8;) {
    switch (parser.State()) {
    case TState::ReadingHeader:
    case TState::ReadingBody:
      if (bytes.empty()) return 0;
      parser.Feed(bytes.substr(0, piece));
      bytes.remove_prefix(std::min(piece, bytes.size()));
      break;
    case TState::HeaderReady:
      if (server.Screen(parser.Head())) return 0;
      parser.ReadBody();
      break;
    case TState::Complete: {
      THttpRequestData request = parser.Take();
      request.Connection = &connection;
      request.RemoteIP = peer;
      const THttpReply reply = server.Answer(request);
      (void)SerializeHttpReply(reply, request.KeepAlive, request.Method == "HEAD");
      ++requests;
      break;
    }
    case TState::Failed:
      (void)DefaultHttpReply(parser.FailureStatus());
      return 0;
    }
  }
  return 0;
}
