/*
 * Copies the process table and one process's connections into plain entry vectors, then writes
 * those entries as XML items for command replies. Copying is kept apart from writing, so the
 * table's lock is held only while values are copied. Processes are visited in slices of at most
 * Slice items, with the lock released between slices. A walk begins again when the table's count
 * of closed seconds changes during it, so all entries come from within one second. After
 * MaxSlicedAttempts such walks, one walk holds the lock throughout; connections are copied under a
 * lock the caller already holds.
 */
#include "Core.LiveLists.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Common.Base64.h"
#include "Common.Catalogue.h"
#include "Core.ProcessTable.h"

namespace {

// Walks begun again because a second closed during them, before a walk holds the lock
// throughout.
constexpr int MaxSlicedAttempts = 3;

// The table's mutex is not fair: a packet thread that a release wakes would find the
// lock taken again by the next slice. The shortest sleep (some 50 microseconds, the
// timer slack) lets it in first.
void LetWaitersIn() { std::this_thread::sleep_for(std::chrono::microseconds(1)); }

// Idle items, with both flows empty, carry no histories: WriteFlows then writes no flow nodes, and
// ReplySizeOf adds no room for them.
std::optional<TSmallFlows> CopyActiveFlows(const TFlowableItem& Item) {
  if (Item.RecvFlow().IsEmpty() && Item.SendFlow().IsEmpty()) return std::nullopt;
  return TSmallFlows{Item.RecvFlow().SmallFlow(), Item.SendFlow().SmallFlow()};
}

// About the size of a reply listing Entries: each item's values and markup, and the
// Base64 text of its histories.
template <typename TEntry> size_t ReplySizeOf(const std::vector<TEntry>& Entries) {
  constexpr size_t ItemSize = 512;
  // Two histories, each SmallSize * 8 bytes as Base64, with two more characters per 76 and 32 for
  // their markup.
  constexpr size_t HistoriesSize = 2 * (Base64EncodedLength(TFlowInfo::SmallSize * 8) * 78 / 76 + 32);
  // This is a fixed 1024 bytes on top of the items; the result is only passed to Reserve.
  size_t size = 1024;
  for (const TEntry& entry : Entries)
    size += ItemSize + (entry.Flows ? HistoriesSize : 0);
  return size;
}

void WriteFlows(TCommandWriter& Writer, const std::optional<TSmallFlows>& Flows) {
  if (!Flows) return;
  Writer.WriteBase64(NodeRecvFlow, Flows->Recv.GetAsString());
  Writer.WriteBase64(NodeSendFlow, Flows->Send.GetAsString());
}

// Takes each value by copy while the lock is held, so the later writing needs no lock. Connected
// is true when the process has at least one connection.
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

// Connection is non-const because Remote() is called on it, and the endpoint is read through that
// reference.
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

// One walk of VisitProcessesInSlices: false when a second closed before it was through.
bool VisitInAlignedSlices(TProcessDictionary& Table, int32_t Slice,
                          const std::function<void(uint32_t ProcessId, const TProcessItem& Process)>& Visit) {
  // second holds the closed-seconds count seen by the first slice; any later slice that sees
  // another count ends the walk with false.
  TSecondCount second = 0;
  // The keys are sorted, which lower_bound relies on. Resuming at the first key not below next
  // skips processes already visited, even when items were added or removed between slices: with
  // next = 200 and keys 150, 210, 300, the walk resumes at 210.
  uint32_t next = 0; // the smallest identifier not visited yet
  for (bool first = true;; first = false) {
    {
      TLockGuard guard(Table);
      if (first)
        second = Table.SecondsClosed(guard);
      else if (Table.SecondsClosed(guard) != second)
        return false;
      const auto keys = Table.Keys().begin();
      const int32_t count = Table.Count();
      int32_t i = static_cast<int32_t>(std::lower_bound(keys, keys + count, next) - keys);
      // When at most Slice items remain, the slice takes all of them; otherwise it takes exactly
      // Slice. For example, count 25 and Slice 10 give slices of 10, 10 and 5.
      for (const int32_t end = count - i <= Slice ? count : i + Slice; i < end; ++i)
        Visit(keys[i], Table.Item(i));
      if (i == count) return true;
      // The key is kept, not the index, because indexes can shift once the lock is released.
      next = keys[i];
    }
    // Runs outside the guard's scope, so waiting packet threads get the lock between slices.
    LetWaitersIn();
  }
}

} // namespace

void VisitProcessesInSlices(TProcessDictionary& Table, int32_t Slice, const std::function<void()>& Begin,
                            const std::function<void(uint32_t ProcessId, const TProcessItem& Process)>& Visit) {
  // A Slice below 1 would make no progress, so it is raised to 1.
  Slice = std::max(Slice, 1);
  for (int attempt = 0; attempt < MaxSlicedAttempts; ++attempt) {
    // Begin runs before every walk, including the final locked one, so the caller can drop what an
    // abandoned walk gathered.
    Begin();
    if (VisitInAlignedSlices(Table, Slice, Visit)) return;
  }
  Begin();
  TLockGuard guard(Table);
  for (int32_t i = 0; i < Table.Count(); ++i)
    Visit(Table.Keys()[static_cast<size_t>(i)], Table.Item(i));
}

std::vector<TProcessEntry> CopyProcessList(TProcessDictionary& Table, bool Online, int32_t Slice) {
  std::vector<TProcessEntry> entries;
  VisitProcessesInSlices(
      Table, Slice, [&entries] { entries.clear(); },
      [&entries, &Table, Online](uint32_t ProcessId, const TProcessItem& Process) {
        // Reserves once, at the first visited process, with the table's count at that time. clear
        // keeps the capacity, so later attempts do not reserve again.
        if (entries.capacity() == 0) entries.reserve(static_cast<size_t>(Table.Count()));
        // With Online set, only pinned processes and processes with at least one connection are
        // kept.
        if (Online && !Process.Pinned() && Process.Connections().Count() == 0) return;
        entries.push_back(CopyProcess(ProcessId, Process));
      });
  return entries;
}

void WriteProcessList(TCommandWriter& Writer, const std::vector<TProcessEntry>& Entries) {
  Writer.Reserve(ReplySizeOf(Entries));
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeProcess);
  for (const TProcessEntry& entry : Entries)
    WriteProcess(Writer, entry);
}

std::vector<TConnectionEntry> CopyConnectionList(const TLockGuard<TProcessDictionary>& Held, TProcessDictionary& Table,
                                                 uint32_t ProcessId) {
  // The caller's guard must hold this very table; any other raises an assertion failure, because
  // the connections are read here without taking the lock.
  if (!Held.Holds(Table)) RaiseAssertionFailure("Core.LiveLists", __LINE__);
  std::vector<TConnectionEntry> entries;
  const TProcessItem* process = Table.GetItem(ProcessId);
  // An unknown or skipped process gives an empty list, not an error.
  if (process == nullptr || process->Skipped()) return entries;
  const TConnectionDictionary& connections = process->Connections();
  entries.reserve(static_cast<size_t>(connections.Count()));
  for (int32_t i = 0; i < connections.Count(); ++i)
    entries.push_back(CopyConnection(connections.Keys()[static_cast<size_t>(i)], connections.Item(i)));
  return entries;
}

void WriteConnectionList(TCommandWriter& Writer, const std::vector<TConnectionEntry>& Entries) {
  Writer.Reserve(ReplySizeOf(Entries));
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeConnection);
  for (const TConnectionEntry& entry : Entries)
    WriteConnection(Writer, entry);
}
