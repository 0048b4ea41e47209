/*
 * Turns a summary of the tree selection into the enabled and checked state of each main-window
 * action. ComputeActionStates starts with every action disabled and unchecked, then enables the
 * ones always available, those tied to the taskbar display or to a ready device, and those of the
 * selected level, where each selected node must pass the action's test. RulesSetCheck tells the
 * caller which check marks the result controls.
 */
#include "GUI.Main.ActionRules.h"

#include <algorithm>
#include <functional>

namespace {

using A = TMainAction;

// True when something is selected, all of Kind, and every node passes Test.
bool AllSelected(const TSelectionSummary& Selection, TSelectionKind Kind,
                 const std::function<bool(const TSelectedNodeFacts&)>& Test) {
  // An empty selection gives false even when the kind matches, whereas std::all_of alone would be
  // true on an empty range.
  return Selection.Kind == Kind && !Selection.Nodes.empty() &&
         std::all_of(Selection.Nodes.begin(), Selection.Nodes.end(), Test);
}

// The test for actions that need only the right kind and a non-empty selection.
bool Always(const TSelectedNodeFacts&) { return true; }

} // namespace

bool RulesSetCheck(TMainAction Action) {
  // These five marks are the ones ComputeActionStates sets; for every other action UpdateActions
  // leaves the check as it is.
  switch (Action) {
  case A::ProcessPriorityHigh:
  case A::ProcessPriorityNormal:
  case A::ProcessPriorityLow:
  case A::ProcessPinned:
  case A::ProcessSkipped:
    return true;
  default:
    return false;
  }
}

TActionStates ComputeActionStates(const TSelectionSummary& Selection) {
  // Every state starts disabled and unchecked, so an action not named below stays disabled.
  TActionStates states;
  for (const A action :
       {A::Connect, A::Preferences, A::ViewToolbar, A::ViewChart, A::ExitApp, A::ShowApp, A::ContactUs, A::WebSite,
        A::UserManual, A::Taskbar, A::About, A::ChartPolyline, A::ChartColumns, A::Logarithmic})
    states[action].Enabled = true;
  states[A::Transparent].Enabled = Selection.TaskbarDisplay;
  states[A::Font].Enabled = Selection.TaskbarDisplay;
  for (const A action : {A::ViewAsName, A::ViewOnline, A::FloatingGraph})
    states[action].Enabled = Selection.AnyReadyDevice;

  const bool devices = AllSelected(Selection, TSelectionKind::Devices, Always);
  const bool readyDevices = AllSelected(Selection, TSelectionKind::Devices,
                                        [](const TSelectedNodeFacts& Node) { return Node.State == dsReady; });
  // Example: a ready device and a not-connected one selected together enable DeviceRemove only,
  // since the settings group needs both to be ready and DeviceReconnect needs neither to be.
  states[A::DeviceRemove].Enabled = devices;
  for (const A action : {A::DeviceSettings, A::DeviceBlocking, A::DeviceUsage, A::DeviceLimits, A::DeviceRename})
    states[action].Enabled = readyDevices;
  states[A::DeviceReconnect].Enabled =
      AllSelected(Selection, TSelectionKind::Devices, [](const TSelectedNodeFacts& Node) {
        return Node.State == dsNotConnected || Node.State == dsVersionMismatch;
      });

  const bool processes = AllSelected(Selection, TSelectionKind::Processes, Always);
  for (const A action :
       {A::ProcessLimits, A::ProcessEndProcess, A::ProcessProperties, A::ProcessUsage, A::ProcessHandler})
    states[action].Enabled = processes;
  states[A::OpenFileLocation].Enabled =
      AllSelected(Selection, TSelectionKind::Processes, [](const TSelectedNodeFacts& Node) { return Node.IsLocal; });
  states[A::ProcessPinned].Enabled = processes;
  states[A::ProcessSkipped].Enabled = processes;
  // One blocked process disables all three priority actions, while the other process actions stay
  // available.
  const bool prioritised = AllSelected(Selection, TSelectionKind::Processes,
                                       [](const TSelectedNodeFacts& Node) { return Node.CtrlType != ctBlocked; });
  for (const A action : {A::ProcessPriorityHigh, A::ProcessPriorityNormal, A::ProcessPriorityLow})
    states[action].Enabled = prioritised;
  // Nodes cannot be empty here, since processes is true, so back() is valid; for any other
  // selection all five marks stay unchecked.
  if (processes) {
    // The marks show the last process in tree order.
    const TSelectedNodeFacts& last = Selection.Nodes.back();
    states[A::ProcessPinned].Checked = last.Pinned;
    states[A::ProcessSkipped].Checked = last.Skipped;
    states[A::ProcessPriorityHigh].Checked = last.Priority == prHigh;
    states[A::ProcessPriorityNormal].Checked = last.Priority == prNormal;
    states[A::ProcessPriorityLow].Checked = last.Priority == prLow;
  }

  const bool connections = AllSelected(Selection, TSelectionKind::Connections, Always);
  states[A::ConnectionProperties].Enabled = connections;
  states[A::ConnectionHandler].Enabled = connections;

  // Computed last from the states set above, so the shared toolbar entries follow whichever level
  // is selected.
  states[A::ObjectUsage].Enabled = states[A::DeviceUsage].Enabled || states[A::ProcessUsage].Enabled;
  states[A::ObjectProperties].Enabled = states[A::ProcessProperties].Enabled || states[A::ConnectionProperties].Enabled;
  return states;
}
