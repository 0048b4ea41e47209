// The command server's view of the live state: the session setup, the process table,
// the connections of a process, the two-hour histories and the icons of executables.
//
// The process-table lock is the one every packet takes, and consoles poll the table
// every second: the handlers copy what their reply needs under the lock and write the
// XML after it.
#include <string>
#include <vector>

#include "Common.Base64.h"
#include "Common.Catalogue.h"
#include "Common.Format.h"
#include "Common.Types.h"
#include "Core.ControlValues.h"
#include "Core.LiveLists.h"
#include "Core.Main.h"
#include "Core.ProcessIcon.h"
#include "Core.ProcessTable.h"
#include "Core.Settings.h"
#include "IPUtil.h"

namespace {

constexpr const char* UnknownHistoryText = "Unknown history type \"%s\" (\"%s\", \"%s\" or \"%s\" expected)";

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
  // Copied a slice of processes per hold of the lock: a packet never waits for the
  // whole list.
  const std::vector<TProcessEntry> entries = CopyProcessList(*GProcessTable, online);
  WriteProcessList(Writer, entries);
}

void THttpCommandServer::HandleGetConnections(TCommandReader& Reader, TCommandWriter& Writer) {
  const uint32_t processId = ReadPid(Reader);
  std::vector<TConnectionEntry> entries;
  {
    TProcessDictionary& table = *GProcessTable;
    TLockGuard guard(table);
    entries = CopyConnectionList(guard, table, processId);
  }
  WriteConnectionList(Writer, entries);
}

void THttpCommandServer::HandleGetLargeFlow(TCommandReader& Reader, TCommandWriter& Writer) {
  TFlowInfo recv = TFlowInfo::CreateLarge();
  TFlowInfo send = TFlowInfo::CreateLarge();
  // Checked as text: the refusal quotes it.
  const std::string type = Reader.ReadValidText(NodeType);
  if (type != LargeFlowHost && type != LargeFlowProcess && type != LargeFlowConnection)
    throw Exception(Format(UnknownHistoryText, type.c_str(), LargeFlowHost, LargeFlowProcess, LargeFlowConnection));
  // The request is read before the lock: a malformed number holds up no packet.
  const uint32_t processId = type == LargeFlowProcess ? ReadPid(Reader) : 0;
  const uint64_t flowKey = type == LargeFlowConnection ? Reader.ReadUInt64(NodeHash) : 0;
  TProcessDictionary& table = *GProcessTable;
  {
    TLockGuard guard(table);
    if (type == LargeFlowHost) {
      // The sums of every process's histories, which the table keeps as they change.
      recv = table.ComputerFlow(guard).Recv();
      send = table.ComputerFlow(guard).Send();
    } else if (type == LargeFlowProcess) {
      if (const TProcessItem* process = table.GetItem(processId)) CopyLargeFlows(*process, recv, send);
    } else {
      uint32_t owner = 0;
      if (table.FlowHash(guard).TryGetValue(flowKey, owner))
        if (const TProcessItem* process = table.GetItem(owner))
          if (const TConnectionItem* connection = process->Connections().GetItem(flowKey))
            CopyLargeFlows(*connection, recv, send);
    }
  }
  // 76800 characters each: made after the lock is released.
  Writer.WriteBase64(NodeRecvFlow, recv.GetAsString());
  Writer.WriteBase64(NodeSendFlow, send.GetAsString());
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
  Writer.WriteBase64(NodeIcon, EncodeBase64(icon));
}
