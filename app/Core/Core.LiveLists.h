#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common.Shaping.h"
#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.ControlValues.h"

class TFlowableItem;
class TProcessDictionary;
class TProcessItem;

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

// Visits every process of Table in ascending identifier order, Slice processes per hold
// of the table lock (taken here), so that a packet waits for one slice, not for the
// whole walk. Each process is seen whole; a process added or removed between two slices
// shows as it would to a walk a moment later. Begin is called before the walk. A second
// that closes between two slices would leave their histories a second apart: the walk
// then calls Begin again and starts over, and after a few such restarts holds the lock
// for the whole walk.
void VisitProcessesInSlices(TProcessDictionary& Table, int32_t Slice, const std::function<void()>& Begin,
                            const std::function<void(uint32_t ProcessId, const TProcessItem& Process)>& Visit);

// Processes copied for the process list per hold of the table lock (half a microsecond
// each, more when the machine is busy).
inline constexpr int32_t ListedProcessesPerSlice = 128;

// Takes the table lock, Slice processes at a time: the processes in table order
// (ascending identifier); with Online only those that are pinned or have a connection.
std::vector<TProcessEntry> CopyProcessList(TProcessDictionary& Table, bool Online,
                                           int32_t Slice = ListedProcessesPerSlice);
// The "process" list of the entries.
void WriteProcessList(TCommandWriter& Writer, const std::vector<TProcessEntry>& Entries);

// With Table locked (Held its guard): the connections of ProcessId by ascending unsigned
// flow key (the remote endpoints' texts are made here); none when the process is not in
// the table or its connections are skipped.
std::vector<TConnectionEntry> CopyConnectionList(const TLockGuard<TProcessDictionary>& Held, TProcessDictionary& Table,
                                                 uint32_t ProcessId);
// The "connection" list of the entries.
void WriteConnectionList(TCommandWriter& Writer, const std::vector<TConnectionEntry>& Entries);
