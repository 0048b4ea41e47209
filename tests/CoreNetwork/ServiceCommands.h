#pragma once

// The console's side of the network tests that run the whole service in namespace A:
// commands sent as the console sends them, what the process table shows, whether the
// service diverts, and waiting for a condition.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "Common.Base64.h"
#include "Common.Catalogue.h"
#include "Common.Shaping.h"
#include "Common.Streaming.h"
#include "Support/NetworkNamespaces.h"
#include "Support/Sanitizers.h"
#include "Support/ServiceProcess.h"

namespace qvtest {

struct TCommandReply {
  bool Status = false;
  std::string Body;
};

// Sends one command envelope to the service in Namespace, as the console does.
inline TCommandReply SendCommand(const std::string& Namespace, TXMLCommand Command,
                                 const std::function<void(TCommandWriter&)>& Payload = {}) {
  std::string request;
  TCommandWriter writer(request);
  writer.SetCommand(Command);
  if (Payload) Payload(writer);
  writer.Save();
  TNamespaceScope inside(Namespace);
  httplib::Client client("127.0.0.1", TServiceProcess::Port);
  client.set_read_timeout(30, 0);
  const auto result = client.Post("/", {{"Authorization", "Basic " + EncodeBase64Line("admin:")}}, request, "text/xml");
  if (!result || result->status != 200) return {};
  return {result->body.find("<status><value>1</value>") != std::string::npos, result->body};
}

inline std::function<void(TCommandWriter&)> Settings(bool Filtered) {
  return [Filtered](TCommandWriter& Writer) {
    Writer.WriteBool(NodeFiltered, Filtered);
    Writer.WriteCardinal(NodeMStarts, 1);
    Writer.WriteString(NodePassword, "");
  };
}

inline std::function<void(TCommandWriter&)> Control(uint32_t ProcessId, TCtrlType CtrlType, int32_t RecvLimit = 0,
                                                    int32_t SendLimit = 0, int32_t RecvDelay = 0,
                                                    int32_t SendDelay = 0) {
  return [=](TCommandWriter& Writer) {
    Writer.WriteCardinal(NodePid, ProcessId);
    Writer.WriteInteger(NodeRecvLimit, RecvLimit);
    Writer.WriteInteger(NodeSendLimit, SendLimit);
    Writer.WriteInteger(NodeRecvDelay, RecvDelay);
    Writer.WriteInteger(NodeSendDelay, SendDelay);
    Writer.WriteCardinal(NodeCtrlType, static_cast<uint32_t>(CtrlType));
  };
}

// The process table's reply, with the controls of every process.
inline std::string ProcessTableReply(const std::string& Namespace) {
  return SendCommand(Namespace, XmlGetProcessTable, [](TCommandWriter& Writer) { Writer.WriteBool(NodeOnline, false); })
      .Body;
}

// The received bytes that the process table shows for ProcessId (-1 when it is not there).
inline int64_t ShownRecvBytes(const std::string& Namespace, uint32_t ProcessId) {
  const std::string reply = ProcessTableReply(Namespace);
  const std::regex item("<pid>" + std::to_string(ProcessId) + "</pid>.*?<recv-bytes>([0-9]+)</recv-bytes>");
  std::smatch match;
  return std::regex_search(reply, match, item) ? std::stoll(match[1]) : -1;
}

// The received and sent bytes that the process table shows for ProcessId (-1 when it
// is not there).
inline std::pair<int64_t, int64_t> ShownBytes(const std::string& Namespace, uint32_t ProcessId) {
  const std::string reply = ProcessTableReply(Namespace);
  const std::regex item("<pid>" + std::to_string(ProcessId) +
                        "</pid>.*?<recv-bytes>([0-9]+)</recv-bytes><send-bytes>([0-9]+)</send-bytes>");
  std::smatch match;
  if (!std::regex_search(reply, match, item)) return {-1, -1};
  return {std::stoll(match[1]), std::stoll(match[2])};
}

// The executable that the process table shows for ProcessId ("" when it is not there).
inline std::string ShownName(const std::string& Namespace, uint32_t ProcessId) {
  const std::string reply = ProcessTableReply(Namespace);
  const std::regex item("<pid>" + std::to_string(ProcessId) + "</pid><row>[0-9]*</row><name>([^<]*)</name>");
  std::smatch match;
  return std::regex_search(reply, match, item) ? match[1].str() : std::string();
}

// The image path of a running process ("" when it cannot be read).
inline std::string ImageOf(uint32_t ProcessId) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(ProcessId) + "/exe", error).string();
}

// The service's rules in Namespace: the lines of iptables-save that the library made.
inline std::string ServiceRules(const std::string& Namespace) {
  std::string rules;
  std::istringstream lines(RunCapturing({"ip", "netns", "exec", Namespace, "iptables-save"}));
  for (std::string line; std::getline(lines, line);)
    if (line.find("qvdriver:") != std::string::npos || line.find(" QVD") != std::string::npos) rules += line + "\n";
  return rules;
}
inline bool Diverts(const std::string& Namespace) {
  return ServiceRules(Namespace).find("NFQUEUE") != std::string::npos;
}

// Starts the service in namespace A of Pair, with its data in Folder, and turns the
// address filter off, so that the tests' private addresses are watched; null (with a
// failure) when it does not start.
inline std::unique_ptr<TServiceProcess> StartUnfilteredService(const TNamespacePair& Pair,
                                                               const std::filesystem::path& Folder,
                                                               const TServiceOptions& Options = {}) {
  auto service = std::make_unique<TServiceProcess>(QV_CORE_PATH, Pair.NameA(), Folder, Options);
  if (!service->WaitUntilListening("127.0.0.1", Widened(std::chrono::seconds(20)))) {
    ADD_FAILURE() << "the service did not start: " << service->Output();
    return nullptr;
  }
  EXPECT_TRUE(SendCommand(Pair.NameA(), XmlSetSettings, Settings(false)).Status);
  return service;
}

// Waits until Condition holds, looking every 50 ms (each look may run a program).
inline bool WaitFor(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One value of the service's database.
inline std::string QueryDatabase(const std::filesystem::path& Folder, const std::string& Sql) {
  return RunCapturing({"sqlite3", (Folder / "Quorvane.DB").string(), Sql});
}

} // namespace qvtest
