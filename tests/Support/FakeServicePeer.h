#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Streaming.h"

namespace qvtest {

// An HTTP peer on 127.0.0.1 (a free port) that stands in for the service where the
// real one cannot produce an answer: success, chosen statuses, broken envelopes,
// silence, huge replies. Records every request it gets.
class TFakeServicePeer {
public:
  using THandler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct TRecord {
    TXMLCommand Command = XmlInvalidCommand;
    std::string Body;
    std::string Authorization;
    int RemotePort = 0;
  };

  TFakeServicePeer() {
    FServer.set_keep_alive_max_count(1000000);
    FServer.set_tcp_nodelay(true);
    FServer.Post(".*", [this](const httplib::Request& Request, httplib::Response& Response) {
      THandler handler;
      {
        std::lock_guard lock(FLock);
        TRecord record;
        record.Body = Request.body;
        record.Authorization = Request.get_header_value("Authorization");
        record.RemotePort = Request.remote_port;
        try {
          TCommandReader reader(Request.body);
          reader.Load();
          record.Command = reader.Command();
        } catch (const std::exception&) {
        }
        FRequests.push_back(std::move(record));
        handler = FHandler;
      }
      FChanged.notify_all();
      handler(Request, Response);
    });
    FPort = static_cast<uint16_t>(FServer.bind_to_any_port("127.0.0.1"));
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TFakeServicePeer() { Stop(); }
  // Returns once every request in hand is answered and no other can come: an owner whose
  // handler reads the owner's own members calls it before those members go.
  void Stop() {
    Release();
    FServer.stop();
    if (FThread.joinable()) FThread.join();
  }
  TFakeServicePeer(const TFakeServicePeer&) = delete;
  TFakeServicePeer& operator=(const TFakeServicePeer&) = delete;

  uint16_t Port() const { return FPort; }
  // The host text that leads a console here.
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }

  void SetHandler(THandler Handler) {
    std::lock_guard lock(FLock);
    FHandler = std::move(Handler);
  }
  std::vector<TRecord> Requests() const {
    std::lock_guard lock(FLock);
    return FRequests;
  }
  size_t RequestCount() const {
    std::lock_guard lock(FLock);
    return FRequests.size();
  }
  // Waits until Count requests have arrived; false after Timeout.
  bool WaitForRequests(size_t Count, std::chrono::milliseconds Timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, Timeout, [&] { return FRequests.size() >= Count; });
  }
  // Lets every handler that waits in Silent go on.
  void Release() {
    {
      std::lock_guard lock(FLock);
      FReleased = true;
    }
    FChanged.notify_all();
  }

  // Answers with a success envelope for the request's command.
  static void Succeed(const httplib::Request& Request, httplib::Response& Response) {
    Reply(Request, Response, true, "");
  }
  // A handler that answers with status 0 and Message.
  static THandler Fail(std::string Message) {
    return [Message](const httplib::Request& Request, httplib::Response& Response) {
      Reply(Request, Response, false, Message);
    };
  }
  // A handler that answers with an HTTP status and a short body ("Forbidden" for 403, as
  // the service refuses a wrong password).
  static THandler Status(int Code) {
    return [Code](const httplib::Request&, httplib::Response& Response) {
      Response.status = Code;
      if (Code == 302) Response.set_header("Location", "http://127.0.0.1:1/");
      Response.set_content(Code == 403 ? "Forbidden" : "refused", "text/plain");
    };
  }
  // A handler that refuses the login as the service does: Status (403 or 429) with Reason
  // as a UTF-8 text and, when not empty, RetryAfter as the header of that name.
  static THandler Refuse(int Code, std::string Reason, std::string RetryAfter = {}) {
    return [Code, Reason, RetryAfter](const httplib::Request&, httplib::Response& Response) {
      Response.status = Code;
      if (!RetryAfter.empty()) Response.set_header("Retry-After", RetryAfter);
      Response.set_content(Reason, "text/plain; charset=utf-8");
    };
  }
  // A handler that answers 200 with Body as it is.
  static THandler Body(std::string Text) {
    return [Text](const httplib::Request&, httplib::Response& Response) { Response.set_content(Text, "text/html"); };
  }
  // A handler that answers nothing until the peer is released (or destroyed).
  THandler Silent() {
    return [this](const httplib::Request&, httplib::Response& Response) {
      std::unique_lock lock(FLock);
      FChanged.wait(lock, [&] { return FReleased; });
      Response.status = 503;
    };
  }

private:
  static void Reply(const httplib::Request& Request, httplib::Response& Response, bool Status,
                    const std::string& Message) {
    TCommandReader reader(Request.body);
    reader.Load();
    std::string reply;
    TCommandWriter writer(reply);
    writer.SetCommand(reader.Command());
    writer.SetStatus(Status);
    writer.SetMessage(Message);
    writer.Save();
    Response.set_content(reply, "text/html; charset=utf-8");
  }

  httplib::Server FServer;
  uint16_t FPort = 0;
  std::thread FThread;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  THandler FHandler = Succeed;
  std::vector<TRecord> FRequests;
  bool FReleased = false;
};

} // namespace qvtest
