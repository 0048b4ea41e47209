// The command server's changes to the controls of a process or of the whole computer,
// and the ending of a process.
#include <functional>

#include "Common.Catalogue.h"
#include "Common.Format.h"
#include "Core.ControlValues.h"
#include "Core.Main.h"
#include "Core.ProcessEnd.h"
#include "Core.ProcessTable.h"

namespace {

constexpr const char* NotRunningText = "Process %u is not running";

// What a process's PROCESS row keeps of it, to be put back when the row cannot be
// written.
struct TStoredControls {
  TControlValues Control;
  TPriority Priority = prNormal;
  bool Pinned = false;
  bool Skipped = false;

  static TStoredControls Of(const TProcessItem& Process) {
    return {TControlValues::Of(Process.ShapingParams()), Process.Priority(), Process.Pinned(), Process.Skipped()};
  }
  void ApplyTo(TProcessItem& Process) const {
    Control.ApplyTo(Process.ShapingParams());
    Process.SetPriority(Priority);
    Process.SetPinned(Pinned);
    Process.SetSkipped(Skipped);
  }
};

} // namespace

void THttpCommandServer::ChangeProcess(uint32_t ProcessId, const std::function<void(TProcessItem& Process)>& Change) {
  TProcessDictionary& table = *GProcessTable;
  TLockGuard guard(table);
  TProcessItem* process = table.GetItem(ProcessId);
  if (process == nullptr) return; // gone already: nothing to change
  const TStoredControls previous = TStoredControls::Of(*process);
  Change(*process);
  // A process without a row (its executable unknown) keeps the change in memory,
  // where the shaping and the sniff decision read it.
  if (process->RowId() == 0) return;
  try {
    process->UpdateProcessParams();
  } catch (...) {
    // In force only what is stored: the failure the reply reports leaves nothing changed.
    previous.ApplyTo(*process);
    throw;
  }
  ReloadSiblings(guard, *process);
}

// Every request value is read before anything changes, so that a malformed one
// leaves the process as it was.

void THttpCommandServer::HandleSetProcessLimit(TCommandReader& Reader, TCommandWriter&) {
  const uint32_t processId = ReadPid(Reader);
  const TControlValues control = ReadControlValues(Reader);
  bool found = false;
  ChangeProcess(processId, [&](TProcessItem& Process) {
    found = true;
    control.ApplyTo(Process.ShapingParams());
  });
  // A limit asked for a process that is not there would otherwise be acknowledged
  // without being in force anywhere.
  if (!found) throw Exception(Format(NotRunningText, processId));
}

void THttpCommandServer::HandleSetProcessPriority(TCommandReader& Reader, TCommandWriter&) {
  const uint32_t processId = ReadPid(Reader);
  const TPriority priority = ReadCheckedPriority(Reader);
  ChangeProcess(processId, [&](TProcessItem& Process) { Process.SetPriority(priority); });
}

void THttpCommandServer::HandleSetProcessPinned(TCommandReader& Reader, TCommandWriter&) {
  const uint32_t processId = ReadPid(Reader);
  const bool pinned = Reader.ReadBool(NodePinned);
  ChangeProcess(processId, [&](TProcessItem& Process) { Process.SetPinned(pinned); });
}

void THttpCommandServer::HandleSetProcessSkipped(TCommandReader& Reader, TCommandWriter&) {
  const uint32_t processId = ReadPid(Reader);
  const bool skipped = Reader.ReadBool(NodeSkipped);
  ChangeProcess(processId, [&](TProcessItem& Process) { Process.SetSkipped(skipped); });
}

void THttpCommandServer::HandleSetDeviceLimit(TCommandReader& Reader, TCommandWriter&) {
  const TControlValues control = ReadControlValues(Reader);
  TProcessDictionary& table = *GProcessTable;
  TLockGuard guard(table);
  const TControlValues previous = TControlValues::Of(table.ShapingParams());
  control.ApplyTo(table.ShapingParams());
  try {
    table.UpdateShapingParams();
  } catch (...) {
    previous.ApplyTo(table.ShapingParams());
    throw;
  }
}

void THttpCommandServer::HandleEndProcess(TCommandReader& Reader, TCommandWriter&) {
  const uint32_t processId = ReadPid(Reader);
  TProcessDictionary& table = *GProcessTable;
  TLockGuard guard(table);
  const TProcessItem* process = table.GetItem(processId);
  // Every refusal and failure is silent; the process leaves the table at the next scan.
  if (process != nullptr && !IsProtectedProcess(processId, *process)) KillProcess(processId, *process);
}
