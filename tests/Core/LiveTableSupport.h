#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "Core.ProcessTable.h"
#include "IPUtil.h"
#include "Support/FakeHighPerfTimer.h"

namespace qvtest {

// Gives the process ProcessId of Table a connection under FlowKey to RemoteAddress:Port,
// with its flow-hash entry, as the flow thread does.
inline TConnectionItem& AddConnection(TProcessDictionary& Table, uint32_t ProcessId, uint64_t FlowKey,
                                      const std::string& RemoteAddress, uint16_t Port, bool Outbound = true) {
  TLockGuard guard(Table);
  auto connection = std::make_unique<TConnectionItem>(Table.EndpointNaming());
  connection->Remote().SetAddr(TIPAddr::FromString(RemoteAddress));
  connection->Remote().SetPort(Port);
  connection->SetOutbound(Outbound);
  connection->SetProtocol(6);
  TConnectionItem& added = *connection;
  Table.GetItem(ProcessId)->Connections().Add(FlowKey, std::move(connection));
  Table.FlowHash(guard).Add(FlowKey, ProcessId);
  return added;
}

// The flow thread's view of a connection that has closed.
inline void CloseConnection(TProcessDictionary& Table, uint32_t ProcessId, uint64_t FlowKey) {
  TLockGuard guard(Table);
  Table.GetItem(ProcessId)->Connections().Remove(FlowKey);
  Table.FlowHash(guard).Remove(FlowKey);
}

// Counts traffic of the process ProcessId, and of its connection FlowKey when it is not 0.
inline void CountTraffic(TProcessDictionary& Table, uint32_t ProcessId, uint64_t FlowKey, uint64_t Recv,
                         uint64_t Send) {
  TLockGuard guard(Table);
  TProcessItem& process = *Table.GetItem(ProcessId);
  process.AddRecv(Recv);
  process.AddSend(Send);
  if (FlowKey != 0) {
    process.Connections().GetItem(FlowKey)->AddRecv(Recv);
    process.Connections().GetItem(FlowKey)->AddSend(Send);
  }
}

// Lets Seconds seconds pass for every history of Table (one shaping-timer period of a
// second each).
inline void PassSeconds(TProcessDictionary& Table, int Seconds) {
  TFakeHighPerfTimer clock([](THighPerfTimer&) {}, 1000);
  for (int i = 0; i < Seconds; ++i)
    Table.HighPerfTimerTick(clock);
}

// The root element of a reply body.
class TReplyDocument {
public:
  explicit TReplyDocument(const std::string& Body) {
    if (!FDocument.load_string(Body.c_str())) throw std::runtime_error("reply is no XML: " + Body);
  }
  pugi::xml_node Root() const { return FDocument.child("root"); }

private:
  pugi::xml_document FDocument;
};

} // namespace qvtest
