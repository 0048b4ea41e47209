#pragma once

#include <httplib.h>
#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common.Base64.h"
#include "Common.Streaming.h"
#include "Core.DB.h"
#include "Core.Main.h"
#include "Core.ProcessTable.h"
#include "Core.Settings.h"
#include "Support/FakeHighPerfTimer.h"
#include "Support/FakeProcessInfo.h"
#include "Support/TempFolder.h"

namespace qvtest {

// One "item" of a reply's list: its elements in the order written, and their texts.
struct TReplyItem {
  std::vector<std::string> Names;
  std::map<std::string, std::string> Values;

  const std::string& operator[](const std::string& Name) const { return Values.at(Name); }
};

// A command's reply as the console receives it.
struct TReply {
  bool Status = false;
  std::string Message;
  std::string Body;

  // The items of the list Container (none when the reply has no such list).
  std::vector<TReplyItem> List(const char* Container) const {
    pugi::xml_document document;
    if (!document.load_string(Body.c_str())) throw std::runtime_error("reply is no XML: " + Body);
    std::vector<TReplyItem> items;
    for (const pugi::xml_node item : document.child("root").child(Container).children("item")) {
      TReplyItem& entry = items.emplace_back();
      for (const pugi::xml_node value : item.children()) {
        entry.Names.emplace_back(value.name());
        entry.Values[value.name()] = value.text().as_string();
      }
    }
    return items;
  }
};

// The command server on a free port of 127.0.0.1, with a real database file and real
// settings in a temporary folder and a process table of processes that the test sets
// up, published as the engine publishes them; "today" is a date the test sets.
// Commands go over HTTP as the console sends them.
class TCommandServerHarness {
public:
  TCommandServerHarness()
      : FDatabase(FFolder.Path() / "Quorvane.DB"), FDatabasePublished(GDatabase, FDatabase), FSettings(FDatabase),
        FSettingsPublished(GSettings, FSettings),
        FTable(FDatabase, FProcesses, NoEndpointNaming,
               [](THighPerfTimer::TNotifyEvent OnTimer) {
                 return std::make_unique<TFakeHighPerfTimer>(std::move(OnTimer), 1);
               }),
        FTablePublished(GProcessTable, FTable),
        FServer({.AtOnce = [this](const std::string& Password) { return FSettings.CheckPasswordAtOnce(Password); },
                 .Full = [this](const std::string& Password) { return FSettings.CheckPassword(Password); }},
                0) {
    FSettings.SetPasswordHashIterations(1000);
    FSettings.LoadCommonParams();
    FServer.SetClock([this] { return FToday; });
    FServer.SetAllowedMethods(hmPost);
    FServer.SetAuthMethods(hmPost);
    FServer.Start();
  }

  TDatabase& Database() { return FDatabase; }
  std::filesystem::path DatabaseFile() const { return FFolder.Path() / "Quorvane.DB"; }
  TSettings& Settings() { return FSettings; }
  THttpCommandServer& Server() { return FServer; }
  TProcessDictionary& Table() { return FTable; }

  FakeProcessInfo& Processes() { return FProcesses; }
  // Starts a process running Executable and lets the table find it; its item.
  TProcessItem& StartProcess(uint32_t ProcessId, const std::string& Executable) {
    FakeProcess process;
    process.ImagePath = Executable;
    return StartProcess(ProcessId, process);
  }
  // The same for a process with other facts (a critical one, one without executable, ...).
  TProcessItem& StartProcess(uint32_t ProcessId, const FakeProcess& Process) {
    FProcesses.Start(ProcessId, Process);
    FTable.GetRunningProcesses();
    TLockGuard guard(FTable);
    return *FTable.GetItem(ProcessId);
  }

  void SetToday(TDate Today) { FToday = Today; }
  // The password the next commands log in with.
  void SetLoginPassword(std::string Password) { FPassword = std::move(Password); }

  // Posts Command with the request elements that Payload writes.
  TReply Send(TXMLCommand Command, const std::function<void(TCommandWriter&)>& Payload = {}) {
    std::string request;
    TCommandWriter writer(request);
    writer.SetCommand(Command);
    if (Payload) Payload(writer);
    writer.Save();
    // A client of its own per command, so that test threads can send at the same time.
    httplib::Client client("127.0.0.1", FServer.Port());
    client.set_read_timeout(30, 0);
    const httplib::Headers login{{"Authorization", "Basic " + EncodeBase64Line("admin:" + FPassword)}};
    auto result = client.Post("/", login, request, "text/xml");
    // The server lets one login of an address be checked at a time and makes an address
    // wait after a failed one; a console tries again when it is told to.
    for (int attempt = 0; result && result->status == 429 && attempt < 100; ++attempt) {
      const int seconds = result->has_header("Retry-After") ? std::stoi(result->get_header_value("Retry-After")) : 0;
      std::this_thread::sleep_for(seconds > 0 ? std::chrono::milliseconds(seconds * 1000)
                                              : std::chrono::milliseconds(20));
      result = client.Post("/", login, request, "text/xml");
    }
    if (!result) throw std::runtime_error("no reply to " + std::string(XmlCommandName(Command)));
    if (result->status != 200) throw std::runtime_error("HTTP " + std::to_string(result->status) + ": " + result->body);
    TCommandReader reader(result->body);
    reader.Load();
    return {reader.Status(), reader.Message(), result->body};
  }

private:
  TempFolder FFolder;
  TDatabase FDatabase;
  TPublishedComponent<TDatabase> FDatabasePublished;
  TSettings FSettings;
  TPublishedComponent<TSettings> FSettingsPublished;
  FakeProcessInfo FProcesses;
  TProcessDictionary FTable;
  TPublishedComponent<TProcessDictionary> FTablePublished;
  TDate FToday = TDate{std::chrono::year{2025} / 2 / 10};
  std::string FPassword;
  THttpCommandServer FServer;
};

} // namespace qvtest
