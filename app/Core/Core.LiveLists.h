#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common.Shaping.h"
#include "Common.Streaming.h"
#include "Core.ControlValues.h"

class TFlowableItem;
class TProcessDictionary;

// The lists of the live-state replies, in two steps: what a reply says is copied with
// the process table locked (the lock every packet needs), and written as XML after the
// lock is released.

// The small histories of a counter pair, copied when either has traffic: an idle
// process or connection costs the reply no history at all.
struct TSmallFlows {
  TFlowInfo Recv;
  TFlowInfo Send;
};

// What one item of the process list says.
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

// What one item of the connection list says.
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

// With Table locked: the processes in table order (ascending identifier); with Online
// only those that are pinned or have a connection.
std::vector<TProcessEntry> CopyProcessList(TProcessDictionary& Table, bool Online);
// The "process" list of the entries.
void WriteProcessList(TCommandWriter& Writer, const std::vector<TProcessEntry>& Entries);

// With Table locked: the connections of ProcessId by ascending unsigned flow key (the
// remote endpoints' texts are made here); none when the process is not in the table or
// its connections are skipped.
std::vector<TConnectionEntry> CopyConnectionList(TProcessDictionary& Table, uint32_t ProcessId);
// The "connection" list of the entries.
void WriteConnectionList(TCommandWriter& Writer, const std::vector<TConnectionEntry>& Entries);
