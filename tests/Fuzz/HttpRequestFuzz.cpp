// libFuzzer target for the command server's request path: any bytes as what a peer sends
// on one connection, read by the request parser in pieces, screened by its header, then
// answered through the login check and the envelope reader by a handler that echoes.
// Built and run by scripts/fuzz-server.sh.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core.Main.h"

namespace {

// Answers every command with the values the request carried.
class TEchoServer : public THttpCommandServer {
public:
  TEchoServer()
      : THttpCommandServer(TPasswordCheck::Quick([](const std::string& Password) { return Password == "pw"; }), 0) {
    SetAllowedMethods(hmPost);
    SetAuthMethods(hmPost);
  }

protected:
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
  std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
  // The first byte chooses where the input is cut into the pieces that arrive.
  const size_t piece = Size > 0 ? 1 + Data[0] % 64 : 1;
  THttpRequestParser parser(THttpServer::MaxRequestBody);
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
      // A new address each time, so that failed logins do not throttle the rest of the run.
      static uint32_t peer = 0;
      ++peer;
      request.RemoteIP = "10." + std::to_string(peer >> 16 & 255) + "." + std::to_string(peer >> 8 & 255) + "." +
                         std::to_string(peer & 255);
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
