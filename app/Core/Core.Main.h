#pragma once

#include <array>
#include <functional>
#include <string>

#include "Common.Streaming.h"
#include "Core.Http.Server.h"

// The command server: reads each request's envelope, runs the handler its command
// names and answers with the reply envelope.
class THttpCommandServer : public THttpServer {
public:
  // Whether a password is accepted by the service's settings.
  using TPasswordCheck = std::function<bool(const std::string& Password)>;

  // Serves POST with login on ServicePort (or Port, for tests); call Start to listen.
  explicit THttpCommandServer(TPasswordCheck CheckPassword, uint16_t Port = ServicePort);
  ~THttpCommandServer() override;

protected:
  // Runs the handler of the reader's command; unknown commands raise "Unimplemented command".
  virtual void ExecuteCommand(TCommandReader& Reader, TCommandWriter& Writer);

  void DoPost(THttpRequest& Request, THttpResponse& Response) override;
  bool CheckPostAuth(const std::string& User, const std::string& Password, const std::string& RemoteIP) override;

private:
  using THandler = void (THttpCommandServer::*)(TCommandReader& Reader, TCommandWriter& Writer);
  // The handler of every command, by ordinal; an empty entry is a command this
  // service does not serve yet.
  static const std::array<THandler, XmlSetDeviceLimit + 1> Handlers;

  TPasswordCheck FCheckPassword;
};
