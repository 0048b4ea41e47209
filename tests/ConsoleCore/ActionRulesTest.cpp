// The enabling rules of the main window's actions, as one table of selections.
#include "GUI.Main.ActionRules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using A = TMainAction;
using K = TSelectionKind;

// Builds the facts of one selected device node with only its state set; every other field keeps
// the defaults of TSelectedNodeFacts.
TSelectedNodeFacts Device(TDeviceState State) {
  TSelectedNodeFacts facts;
  facts.State = State;
  return facts;
}

// Builds the facts of one selected process node; the defaults give a normal-priority, regular,
// unpinned, unskipped local process, so Process() alone is the plain case and each row changes
// only what it tests.
TSelectedNodeFacts Process(TPriority Priority = prNormal, TCtrlType CtrlType = ctRegular, bool Pinned = false,
                           bool Skipped = false, bool IsLocal = true) {
  TSelectedNodeFacts facts;
  facts.Priority = Priority;
  facts.CtrlType = CtrlType;
  facts.Pinned = Pinned;
  facts.Skipped = Skipped;
  facts.IsLocal = IsLocal;
  return facts;
}

// One row of the table: a label shown through SCOPED_TRACE, the selection handed to
// ComputeActionStates, and the sparse expectations.
struct TRuleCase {
  std::string Name;
  TSelectionSummary Selection;
  // The states that differ from "disabled, unchecked" among the actions of the selection.
  std::map<A, TActionState> Expected;
};

// A row made of whole parts: GCC 12 warns of a maybe-uninitialized vector in the cleanup
// of a row built in place.
TRuleCase Rule(std::string Name, TSelectionSummary Selection, std::map<A, TActionState> Expected) {
  return {std::move(Name), std::move(Selection), std::move(Expected)};
}

// The actions that depend on what is selected (the always-on ones are checked apart).
constexpr A SelectionActions[] = {
    A::DeviceRemove,       A::DeviceSettings,   A::DeviceBlocking, A::DeviceUsage,          A::DeviceLimits,
    A::DeviceRename,       A::DeviceReconnect,  A::ProcessLimits,  A::ProcessPriorityHigh,  A::ProcessPriorityNormal,
    A::ProcessPriorityLow, A::ProcessPinned,    A::ProcessSkipped, A::ProcessEndProcess,    A::ProcessProperties,
    A::ProcessUsage,       A::OpenFileLocation, A::ProcessHandler, A::ConnectionProperties, A::ConnectionHandler,
    A::ObjectUsage,        A::ObjectProperties};

// Shorthands for {Enabled, Checked} pairs; a default TActionState{} is disabled and unchecked, the
// state every action missing from a row's Expected must have.
constexpr TActionState On{true, false};
constexpr TActionState OnChecked{true, true};
constexpr TActionState OffChecked{false, true};

// The states for a selection of processes: thirteen process and object actions enabled and
// unchecked, with Overrides replacing single entries. For example, {{ProcessPriorityNormal,
// OnChecked}} leaves twelve at On and checks Normal, and an override of {} disables an action.
std::map<A, TActionState> ProcessActions(std::map<A, TActionState> Overrides = {}) {
  std::map<A, TActionState> states = {
      {A::ProcessLimits, On},      {A::ProcessPriorityHigh, On}, {A::ProcessPriorityNormal, On},
      {A::ProcessPriorityLow, On}, {A::ProcessPinned, On},       {A::ProcessSkipped, On},
      {A::ProcessEndProcess, On},  {A::ProcessProperties, On},   {A::ProcessUsage, On},
      {A::OpenFileLocation, On},   {A::ProcessHandler, On},      {A::ObjectUsage, On},
      {A::ObjectProperties, On}};
  // operator[] both replaces a listed action and inserts one the base list lacks.
  for (const auto& [action, state] : Overrides)
    states[action] = state;
  return states;
}

std::vector<TRuleCase> Cases() {
  // One ready device enables six device actions plus ObjectUsage; DeviceReconnect is absent, so it
  // must come out disabled.
  const std::map<A, TActionState> readyDevice = {
      {A::DeviceRemove, On}, {A::DeviceSettings, On}, {A::DeviceBlocking, On}, {A::DeviceUsage, On},
      {A::DeviceLimits, On}, {A::DeviceRename, On},   {A::ObjectUsage, On}};
  // The rows show that the checked priority is the one of the last node in tree order (High, Low,
  // Normal checks Normal), and that Pinned and Skipped are checked only when the last node has
  // them. A blocked process disables the three priorities while High stays checked.
  return {
      Rule("nothing selected", {K::None, {}, true}, {}),
      Rule("one ready device", {K::Devices, {Device(dsReady)}, true}, readyDevice),
      Rule("a ready and a connecting device", {K::Devices, {Device(dsReady), Device(dsConnecting)}, true},
           {{A::DeviceRemove, On}}),
      Rule("devices not connected or of another version",
           {K::Devices, {Device(dsNotConnected), Device(dsVersionMismatch)}, false},
           {{A::DeviceRemove, On}, {A::DeviceReconnect, On}}),
      Rule("High, Low, Normal in tree order checks Normal",
           {K::Processes, {Process(prHigh), Process(prLow), Process(prNormal)}, true},
           ProcessActions({{A::ProcessPriorityNormal, OnChecked}})),
      Rule("Low last checks Low", {K::Processes, {Process(prNormal), Process(prLow)}, true},
           ProcessActions({{A::ProcessPriorityLow, OnChecked}})),
      Rule("one blocked process disables the three priorities",
           {K::Processes, {Process(prHigh), Process(prHigh, ctBlocked)}, true},
           ProcessActions(
               {{A::ProcessPriorityHigh, OffChecked}, {A::ProcessPriorityNormal, {}}, {A::ProcessPriorityLow, {}}})),
      Rule("pinned first: unchecked", {K::Processes, {Process(prNormal, ctRegular, true), Process()}, true},
           ProcessActions({{A::ProcessPriorityNormal, OnChecked}})),
      Rule("pinned second: checked", {K::Processes, {Process(), Process(prNormal, ctRegular, true)}, true},
           ProcessActions({{A::ProcessPriorityNormal, OnChecked}, {A::ProcessPinned, OnChecked}})),
      Rule("skipped last: checked", {K::Processes, {Process(prNormal, ctLimited, false, true)}, true},
           ProcessActions({{A::ProcessPriorityNormal, OnChecked}, {A::ProcessSkipped, OnChecked}})),
      Rule("a process of a remote or not ready service: no Open File Location",
           {K::Processes, {Process(), Process(prNormal, ctRegular, false, false, false)}, true},
           ProcessActions({{A::ProcessPriorityNormal, OnChecked}, {A::OpenFileLocation, {}}})),
      Rule("connections", {K::Connections, {{}, {}}, true},
           {{A::ConnectionProperties, On}, {A::ConnectionHandler, On}, {A::ObjectProperties, On}}),
  };
}

} // namespace

// Every selection-dependent action is compared for each row, so an action enabled by mistake fails
// as surely as one left off.
TEST(ActionRulesTest, SelectionsEnableAndCheckTheirActions) {
  for (const TRuleCase& rule : Cases()) {
    SCOPED_TRACE(rule.Name);
    const TActionStates states = ComputeActionStates(rule.Selection);
    for (const A action : SelectionActions) {
      const auto expected = rule.Expected.find(action);
      // An action the row does not list is expected disabled and unchecked.
      const TActionState want = expected == rule.Expected.end() ? TActionState{} : expected->second;
      EXPECT_EQ(states[action].Enabled, want.Enabled) << "action " << int(action);
      // Checked is compared only for actions whose check mark the rules set; for the others it is
      // not asserted.
      if (RulesSetCheck(action)) {
        EXPECT_EQ(states[action].Checked, want.Checked) << "action " << int(action);
      }
    }
  }
}

TEST(ActionRulesTest, ViewSwitchesAndGraphNeedAReadyServiceAndTheTaskbarEntriesItsDisplay) {
  for (const bool ready : {false, true}) {
    // Runs once with the service not ready and once ready, and passes the fourth flag as the
    // opposite of readiness, so the two groups below must always differ.
    const TActionStates states = ComputeActionStates({K::None, {}, ready, !ready});
    for (const A action : {A::ViewAsName, A::ViewOnline, A::FloatingGraph})
      EXPECT_EQ(states[action].Enabled, ready);
    for (const A action : {A::Transparent, A::Font})
      EXPECT_EQ(states[action].Enabled, !ready);
    // These stay enabled in both passes, whatever the flags.
    for (const A action :
         {A::Connect, A::Preferences, A::ViewToolbar, A::ViewChart, A::ExitApp, A::ShowApp, A::ContactUs, A::WebSite,
          A::UserManual, A::Taskbar, A::About, A::ChartPolyline, A::ChartColumns, A::Logarithmic})
      EXPECT_TRUE(states[action].Enabled);
  }
}
