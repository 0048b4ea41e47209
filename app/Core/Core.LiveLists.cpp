#include "Core.LiveLists.h"

#include "Common.Catalogue.h"
#include "Core.ProcessTable.h"

namespace {

std::optional<TSmallFlows> CopyActiveFlows(const TFlowableItem& Item) {
  if (Item.RecvFlow().IsEmpty() && Item.SendFlow().IsEmpty()) return std::nullopt;
  return TSmallFlows{Item.RecvFlow().SmallFlow(), Item.SendFlow().SmallFlow()};
}

void WriteFlows(TCommandWriter& Writer, const std::optional<TSmallFlows>& Flows) {
  if (!Flows) return;
  Writer.WriteString(NodeRecvFlow, Flows->Recv.GetAsString());
  Writer.WriteString(NodeSendFlow, Flows->Send.GetAsString());
}

TProcessEntry CopyProcess(uint32_t ProcessId, const TProcessItem& Process) {
  return {ProcessId,
          Process.RowId(),
          Process.FileName(),
          Process.Description(),
          Process.IsService(),
          Process.IsCritical(),
          Process.Connections().Count() > 0,
          Process.RecvFlow().ByteCount(),
          Process.SendFlow().ByteCount(),
          CopyActiveFlows(Process),
          TControlValues::Of(Process.ShapingParams()),
          Process.Priority(),
          Process.Pinned(),
          Process.Skipped()};
}

void WriteProcess(TCommandWriter& Writer, const TProcessEntry& Entry) {
  TXMLBaseIO::TPushedNode item(Writer);
  Writer.OpenNode(NodeItem);
  Writer.WriteCardinal(NodePid, Entry.ProcessId);
  Writer.WriteUInt64(NodeRow, Entry.RowId);
  Writer.WriteString(NodeName, Entry.FileName);
  Writer.WriteString(NodeDesc, Entry.Description);
  Writer.WriteBool(NodeService, Entry.IsService);
  Writer.WriteBool(NodeCritical, Entry.IsCritical);
  Writer.WriteBool(NodeConnected, Entry.Connected);
  Writer.WriteUInt64(NodeRecvBytes, Entry.RecvBytes);
  Writer.WriteUInt64(NodeSendBytes, Entry.SendBytes);
  WriteFlows(Writer, Entry.Flows);
  WriteCtrlType(Writer, Entry.Control);
  Writer.WriteInteger(NodePriority, Entry.Priority);
  WriteLimitsAndDelays(Writer, Entry.Control);
  Writer.WriteBool(NodePinned, Entry.Pinned);
  Writer.WriteBool(NodeSkipped, Entry.Skipped);
}

TConnectionEntry CopyConnection(uint64_t FlowKey, TConnectionItem& Connection) {
  TConnectionEndpoint& remote = Connection.Remote();
  return {FlowKey,
          remote.ToString(),
          remote.GetLocation(),
          remote.Addr().ToString(),
          Connection.Outbound(),
          CopyActiveFlows(Connection),
          Connection.RecvFlow().ByteCount(),
          Connection.SendFlow().ByteCount()};
}

void WriteConnection(TCommandWriter& Writer, const TConnectionEntry& Entry) {
  TXMLBaseIO::TPushedNode item(Writer);
  Writer.OpenNode(NodeItem);
  Writer.WriteUInt64(NodeHash, Entry.FlowKey);
  Writer.WriteString(NodeRemote, Entry.Remote);
  Writer.WriteString(NodeLocation, Entry.Location);
  Writer.WriteString(NodeAddress, Entry.Address);
  Writer.WriteBool(NodeOutbound, Entry.Outbound);
  WriteFlows(Writer, Entry.Flows);
  Writer.WriteUInt64(NodeRecvBytes, Entry.RecvBytes);
  Writer.WriteUInt64(NodeSendBytes, Entry.SendBytes);
}

} // namespace

std::vector<TProcessEntry> CopyProcessList(TProcessDictionary& Table, bool Online) {
  std::vector<TProcessEntry> entries;
  entries.reserve(static_cast<size_t>(Table.Count()));
  for (int32_t i = 0; i < Table.Count(); ++i) {
    const TProcessItem& process = Table.Item(i);
    if (Online && !process.Pinned() && process.Connections().Count() == 0) continue;
    entries.push_back(CopyProcess(Table.Keys()[static_cast<size_t>(i)], process));
  }
  return entries;
}

void WriteProcessList(TCommandWriter& Writer, const std::vector<TProcessEntry>& Entries) {
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeProcess);
  for (const TProcessEntry& entry : Entries)
    WriteProcess(Writer, entry);
}

std::vector<TConnectionEntry> CopyConnectionList(TProcessDictionary& Table, uint32_t ProcessId) {
  std::vector<TConnectionEntry> entries;
  const TProcessItem* process = Table.GetItem(ProcessId);
  if (process == nullptr || process->Skipped()) return entries;
  const TConnectionDictionary& connections = process->Connections();
  entries.reserve(static_cast<size_t>(connections.Count()));
  for (int32_t i = 0; i < connections.Count(); ++i)
    entries.push_back(CopyConnection(connections.Keys()[static_cast<size_t>(i)], connections.Item(i)));
  return entries;
}

void WriteConnectionList(TCommandWriter& Writer, const std::vector<TConnectionEntry>& Entries) {
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeConnection);
  for (const TConnectionEntry& entry : Entries)
    WriteConnection(Writer, entry);
}
