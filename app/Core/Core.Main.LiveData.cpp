// The command server's view of the live state: the session setup, the process table,
// the connections of a process, the two-hour histories and the icons of executables.
//
// The process-table lock is the one every packet takes, and consoles poll the table
// every second: the handlers copy what their reply needs under the lock and write the
// XML after it.
#include <optional>
#include <string>
#include <vector>

#include "Common.Base64.h"
#include "Common.Catalogue.h"
#include "Common.Types.h"
#include "Core.ControlValues.h"
#include "Core.Main.h"
#include "Core.ProcessIcon.h"
#include "Core.ProcessTable.h"
#include "Core.Settings.h"
#include "IPUtil.h"

namespace {

constexpr const char* UnitName = "Core.Main";
// The consistency check that a large-flow request names a known kind of history.
constexpr int LargeFlowTypeAssertionLine = 1147;

// The small histories of a counter pair, copied when either has traffic: an idle
// process or connection costs the reply no history at all.
struct TSmallFlows {
  TFlowInfo Recv;
  TFlowInfo Send;
};

std::optional<TSmallFlows> CopyActiveFlows(const TFlowableItem& Item) {
  if (Item.RecvFlow().IsEmpty() && Item.SendFlow().IsEmpty()) return std::nullopt;
  return TSmallFlows{Item.RecvFlow().SmallFlow(), Item.SendFlow().SmallFlow()};
}

void WriteFlows(TCommandWriter& Writer, const std::optional<TSmallFlows>& Flows) {
  if (!Flows) return;
  Writer.WriteString(NodeRecvFlow, Flows->Recv.GetAsString());
  Writer.WriteString(NodeSendFlow, Flows->Send.GetAsString());
}

// ctrl-type, then limits and delays; a process's priority goes between the first two.
void WriteCtrlType(TCommandWriter& Writer, const TControlValues& Control) {
  Writer.WriteInteger(NodeCtrlType, Control.CtrlType);
}
void WriteLimitsAndDelays(TCommandWriter& Writer, const TControlValues& Control) {
  Writer.WriteInteger(NodeRecvLimit, Control.RecvLimit);
  Writer.WriteInteger(NodeSendLimit, Control.SendLimit);
  Writer.WriteInteger(NodeRecvDelay, Control.RecvDelay);
  Writer.WriteInteger(NodeSendDelay, Control.SendDelay);
}

// What one item of the process list says, copied under the table lock.
struct TProcessEntry {
  uint32_t ProcessId = 0;
  uint64_t RowId = 0;
  std::string FileName;
  std::string Description;
  bool IsService = false;
  bool IsCritical = false;
  bool Connected = false;
  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
  std::optional<TSmallFlows> Flows;
  TControlValues Control;
  TPriority Priority = prNormal;
  bool Pinned = false;
  bool Skipped = false;
};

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

// What one item of the connection list says, worked out under the table lock (the
// endpoint texts are made there).
struct TConnectionEntry {
  uint64_t FlowKey = 0;
  std::string Remote;
  std::string Location;
  std::string Address;
  bool Outbound = false;
  std::optional<TSmallFlows> Flows;
  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
};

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

// Copies the two-hour histories of Item into Recv and Send.
void CopyLargeFlows(const TFlowableItem& Item, TFlowInfo& Recv, TFlowInfo& Send) {
  Recv = Item.RecvFlow().LargeFlow();
  Send = Item.SendFlow().LargeFlow();
}

} // namespace

void THttpCommandServer::HandleSessionSetup(TCommandReader&, TCommandWriter& Writer) {
  Writer.WriteString(NodeVersion, GetVersionString());
  Writer.WriteString(NodeNodename, GetNodeName());
  {
    TSettings& settings = *GSettings;
    TLockGuard guard(settings);
    TXMLBaseIO::TPushedNode container(Writer);
    Writer.OpenNode(NodeSettings);
    Writer.WriteBool(NodeFiltered, settings.FilterUsed());
    Writer.WriteInteger(NodeMStarts, settings.MonthStarts());
  }
  TControlValues control;
  {
    TProcessDictionary& table = *GProcessTable;
    TLockGuard guard(table);
    control = TControlValues::Of(table.ShapingParams());
  }
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeLimits);
  WriteCtrlType(Writer, control);
  WriteLimitsAndDelays(Writer, control);
}

void THttpCommandServer::HandleGetProcessTable(TCommandReader& Reader, TCommandWriter& Writer) {
  const bool online = Reader.ReadBool(NodeOnline);
  std::vector<TProcessEntry> entries;
  {
    TProcessDictionary& table = *GProcessTable;
    TLockGuard guard(table);
    entries.reserve(static_cast<size_t>(table.Count()));
    for (int32_t i = 0; i < table.Count(); ++i) {
      const TProcessItem& process = table.Item(i);
      if (online && !process.Pinned() && process.Connections().Count() == 0) continue;
      entries.push_back(CopyProcess(table.Keys()[static_cast<size_t>(i)], process));
    }
  }
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeProcess);
  for (const TProcessEntry& entry : entries)
    WriteProcess(Writer, entry);
}

void THttpCommandServer::HandleGetConnections(TCommandReader& Reader, TCommandWriter& Writer) {
  const uint32_t processId = ReadPid(Reader);
  std::vector<TConnectionEntry> entries;
  {
    TProcessDictionary& table = *GProcessTable;
    TLockGuard guard(table);
    const TProcessItem* process = table.GetItem(processId);
    if (process != nullptr && !process->Skipped()) {
      const TConnectionDictionary& connections = process->Connections();
      entries.reserve(static_cast<size_t>(connections.Count()));
      for (int32_t i = 0; i < connections.Count(); ++i)
        entries.push_back(CopyConnection(connections.Keys()[static_cast<size_t>(i)], connections.Item(i)));
    }
  }
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeConnection);
  for (const TConnectionEntry& entry : entries)
    WriteConnection(Writer, entry);
}

void THttpCommandServer::HandleGetLargeFlow(TCommandReader& Reader, TCommandWriter& Writer) {
  TFlowInfo recv = TFlowInfo::CreateLarge();
  TFlowInfo send = TFlowInfo::CreateLarge();
  const std::string type = Reader.ReadString(NodeType);
  // The request is read before the lock: a malformed number holds up no packet.
  const uint32_t processId = type == LargeFlowProcess ? ReadPid(Reader) : 0;
  const uint64_t flowKey = type == LargeFlowConnection ? Reader.ReadUInt64(NodeHash) : 0;
  {
    TProcessDictionary& table = *GProcessTable;
    TLockGuard guard(table);
    if (type == LargeFlowHost) {
      for (int32_t i = 0; i < table.Count(); ++i) {
        recv.SumUp(table.Item(i).RecvFlow().LargeFlow());
        send.SumUp(table.Item(i).SendFlow().LargeFlow());
      }
    } else if (type == LargeFlowProcess) {
      if (const TProcessItem* process = table.GetItem(processId)) CopyLargeFlows(*process, recv, send);
    } else if (type == LargeFlowConnection) {
      uint32_t owner = 0;
      if (table.FlowHash().TryGetValue(flowKey, owner))
        if (const TProcessItem* process = table.GetItem(owner))
          if (const TConnectionItem* connection = process->Connections().GetItem(flowKey))
            CopyLargeFlows(*connection, recv, send);
    } else {
      RaiseAssertionFailure(UnitName, LargeFlowTypeAssertionLine);
    }
  }
  // 76800 characters each: made after the lock is released.
  Writer.WriteString(NodeRecvFlow, recv.GetAsString());
  Writer.WriteString(NodeSendFlow, send.GetAsString());
}

void THttpCommandServer::HandleGetProcessIcon(TCommandReader& Reader, TCommandWriter& Writer) {
  const std::string fileName = Reader.ReadString(NodeFilename);
  const int32_t iconSize = Reader.ReadInteger(NodeIconSize);
  std::vector<uint8_t> icon;
  {
    TProcessIcon& cache = *GProcessIcon;
    TLockGuard guard(cache);
    icon = cache.GetIconData(fileName, iconSize);
  }
  Writer.WriteString(NodeIcon, EncodeBase64(icon));
}
