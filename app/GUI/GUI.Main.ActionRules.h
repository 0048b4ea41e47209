#pragma once

#include "Common.Shaping.h"
#include "GUI.TreeData.h"

#include <array>
#include <cstddef>
#include <vector>

// When each action of the main window can run, and which ones show a check mark: one
// pure function of what is selected, so the window applies it in one step and the rules
// are tested without a window.

// The actions whose state depends on the selection or on the services.
enum class TMainAction : uint8_t {
  // Always available.
  Connect,
  Preferences,
  ViewToolbar,
  ViewChart,
  ExitApp,
  ShowApp,
  ContactUs,
  WebSite,
  UserManual,
  Taskbar,
  About,
  ChartPolyline,
  ChartColumns,
  Logarithmic,
  // Available while the taskbar display exists.
  Transparent,
  Font,
  // Available while a service is ready.
  ViewAsName,
  ViewOnline,
  FloatingGraph,
  // Devices.
  DeviceRemove,
  DeviceSettings,
  DeviceBlocking,
  DeviceUsage,
  DeviceLimits,
  DeviceRename,
  DeviceReconnect,
  // Processes.
  ProcessLimits,
  ProcessPriorityHigh,
  ProcessPriorityNormal,
  ProcessPriorityLow,
  ProcessPinned,
  ProcessSkipped,
  ProcessEndProcess,
  ProcessProperties,
  ProcessUsage,
  OpenFileLocation,
  ProcessHandler, // the operator's external commands for processes
  // Connections.
  ConnectionProperties,
  ConnectionHandler,
  // The toolbar's entries that stand for a device, process or connection action.
  ObjectUsage,
  ObjectProperties,
  Count_
};
inline constexpr size_t MainActionCount = static_cast<size_t>(TMainAction::Count_);

enum class TSelectionKind : uint8_t { None, Devices, Processes, Connections };

// What the rules need of one selected node. A device fills State; a process fills
// the rest from itself and IsLocal from its device; a connection needs nothing.
struct TSelectedNodeFacts {
  TDeviceState State = dsNotConnected;
  bool IsLocal = false;
  TCtrlType CtrlType = ctRegular;
  TPriority Priority = prNormal;
  bool Pinned = false;
  bool Skipped = false;
};

// The selection (one level at a time), its nodes in tree order, top first.
struct TSelectionSummary {
  TSelectionKind Kind = TSelectionKind::None;
  std::vector<TSelectedNodeFacts> Nodes;
  bool AnyReadyDevice = false;
  bool TaskbarDisplay = false; // the taskbar display exists
};

struct TActionState {
  bool Enabled = false;
  bool Checked = false; // meaningful for the checkable actions only
  friend bool operator==(const TActionState&, const TActionState&) = default;
};

class TActionStates {
public:
  TActionState& operator[](TMainAction Action) { return FStates[static_cast<size_t>(Action)]; }
  const TActionState& operator[](TMainAction Action) const { return FStates[static_cast<size_t>(Action)]; }

private:
  std::array<TActionState, MainActionCount> FStates{};
};

// The actions whose Checked is set by the rules (the other checkable actions keep theirs).
bool RulesSetCheck(TMainAction Action);

TActionStates ComputeActionStates(const TSelectionSummary& Selection);
