#pragma once

#include "GUI.Component.Histogram.h"
#include "GUI.Component.StateSwitch.h"
#include "GUI.ConsoleSettings.h"
#include "GUI.DataModule.h"
#include "GUI.Main.ActionRules.h"
#include "GUI.Main.Displays.h"
#include "GUI.MainView.h"
#include "GUI.ProcessIcon.h"
#include "GUI.SettingsStore.h"
#include "GUI.TrayIcon.h"
#include "GUI.TreeModel.h"

#include <QAction>
#include <QActionGroup>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

// The console's main window: the tree of services ("devices"), their processes and the
// processes' connections, kept current by polling every ready service once a second and
// merging each reply into the tree by identity; the totals that the floating graph, the
// taskbar display and the bottom chart show; the window's settings; the icon in the
// notification area and closing to it (or minimising, where the desktop has none). Everything runs on the main thread:
// replies arrive as completions handed over by the devices' workers.

// What the window is given instead of making it itself. A null chart is the window's own
// rate histogram; other null parts are stand-ins that show nothing (the tests' recorders
// replace them).
struct TMainWindowParts {
  IBottomChart* BottomChart = nullptr;
  QWidget* BottomChartWidget = nullptr; // a given chart's widget, placed under the tree
  IFloatingGraph* FloatingGraph = nullptr;
  // Makes the window's own floating graph once its chart and icons exist (the program's
  // real one); the window then owns it. Empty: FloatingGraph above.
  TFloatingGraphFactory CreateFloatingGraph;
  TTaskbarDisplayFactory CreateTaskbarDisplay;
  ITrayBalloon* Balloon = nullptr; // null: the notification-area icon's own
  // Whether the desktop shows a notification area now (tests answer instead).
  std::function<bool()> TrayAvailable = &QSystemTrayIcon::isSystemTrayAvailable;
  QString SettingsPath = SettingsFilePath();
};

class TfmUsageReport;

// The platform's input box: the text entered (starting empty), or none when the operator
// cancelled. Tests install a handler that answers instead (an empty one restores the box).
using TInputQueryHandler = std::function<std::optional<QString>(const QString& Caption, const QString& Prompt)>;
std::optional<QString> RunInputQuery(QWidget* Owner, const QString& Caption, const QString& Prompt);
void SetInputQueryHandler(TInputQueryHandler Handler);

class TfmQuorvane final : public QMainWindow {
  Q_OBJECT

public:
  // Loads the settings (remembered services are added and their session setups sent),
  // applies them and starts the one-second timer. The window is made hidden.
  explicit TfmQuorvane(TdmMain& DataModule, TMainWindowParts Parts = {});
  ~TfmQuorvane() override;
  Q_DISABLE_COPY_MOVE(TfmQuorvane)

  TTreeModel& Model() { return *FModel; }
  TMainView& View() { return *FMainView; }
  // The window's own rate chart; null when it was given one.
  THistogram* BottomHistogram() const { return FHistogram; }
  QTimer& MainTimer() { return tmMain; }
  int32_t TimerCount() const { return FTimerCount; }

  // Queries.
  // The device nodes in State, in tree order.
  std::vector<TNodeId> GetDevicesByState(TDeviceState State) const;
  bool AnyReadyDevice() const;
  // Returns when the context's node still exists and has Kind; raises EAbort otherwise,
  // which ends a completion quietly (its node went while the command was under way).
  // The node is found by its id: a new node may take a deleted one's address.
  void ValidateContext(const TCommandContext& Context, TNodeKind Kind) const;

  // Requests.
  // A new device node at the end of the tree, not connected.
  TNodeId AddDevice(const QString& Host, const QString& Nick, const QString& Password);
  void Connect(TNodeId DeviceNode);
  // Connect for every device that is not connected, in tree order, unless its service
  // refused its password or asked it to wait longer.
  void ReconnectOffline();
  // Asks every ready device for its process table, unless its last poll is unanswered.
  void PollProcessTables();
  void RequestConnections(TNodeId ProcessNode);
  // The completion of the commands that change a control: polls at once.
  void RefreshAfterCommand(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);

  // The merges of a process-table reply (context: the device node) and of a connections
  // reply (context: the process node). A table reaches the tree in turns of the event
  // loop that each take a few milliseconds, so that the window keeps answering; the
  // device's totals and the floating graph follow once the whole table is in.
  void ProcessTableReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);
  void ConnectionsReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);

  // The device's last process-table poll is answered and its reply wholly merged (or
  // it was never polled).
  bool TableMerged(TNodeId Device) const { return !FPollsInFlight.contains(Device); }

  // The timer's tick: poll, totals, every 60th tick (the first included) reconnect.
  void tmMainTimer();

  // Selections. Each fills an empty list with one snapshot per selected node, in tree
  // order (top first), and gives true when it added one. The nodes must be of the kind.
  bool SelectDevices(TObjectSelection<TDeviceSelected>& List) const;
  bool SelectProcesses(TObjectSelection<TProcessSelected>& List) const;
  bool SelectConnections(TObjectSelection<TConnectionSelected>& List) const;
  // Something is selected, all of the kind, and every node passes Test.
  bool AllSelectedDevices(const std::function<bool(const TNodeDevice&)>& Test) const;
  bool AllSelectedProcesses(const std::function<bool(const TNodeProcess&)>& Test) const;
  bool AllSelectedConnections(const std::function<bool(const TNodeConnection&)>& Test) const;

  // Brings every action's enabled and checked state up to date with the selection and
  // the services, now; UpdateActionsSoon does it once the current event is handled
  // (several changes in one event cost one update).
  void UpdateActions();
  void UpdateActionsSoon();

  // The object commands of the tree's selection.
  void acProcessLimitsExecute();
  void SetPriorityExecute();
  void acProcessPinnedExecute(bool Pinned);
  void acProcessSkippedExecute(bool Skipped);
  void acProcessEndProcessExecute();
  void acProcessPropertiesExecute();
  void acConnectionPropertiesExecute();
  void acProcessUsageExecute();
  void acDeviceUsageExecute();
  void acOpenFileLocationExecute();
  void acObjectUsageExecute();
  // The commands on the selected devices (GUI.Main.DeviceCommands.cpp).
  void acConnectExecute();
  void acDeviceReconnectExecute();
  void acDeviceRemoveExecute();
  void acDeviceRenameExecute();
  void acDeviceSettingsExecute();
  void acDeviceLimitsExecute();
  void acDeviceBlockingExecute();
  void acObjectPropertiesExecute();
  // Opens a usage window for a device or a process, below and right of those open by
  // one caption each, with the layout the last one closed left.
  void OpenUsageReport(const TDeviceSelected& Selection);
  // A usage window closes: its layout is remembered and saved.
  void UsageFormClose(TfmUsageReport& Form);
  // The usage windows not yet closed.
  size_t UsageFormCount() const;

  // View options, the preferences, About, the language menu.
  void ChartTypeExecute();
  void acLogarithmicExecute();
  void acFontExecute();
  void acPreferencesExecute();
  void acAboutExecute();
  void LanguageItemClick(QAction& Item);
  void LoadLanguageFileClick();
  // The operator's external commands (the settings' ProcessHandlers and
  // ConnectionHandlers), Index in file order, run for each selected object in tree order.
  void ProcessHandlerExecute(int Index);
  void ConnectionHandlerExecute(int Index);

  // A command of an action that showed a dialog, sent only when its process is still
  // the one the snapshot named (see GUI.Main.ObjectCommands.cpp).
  struct TPendingCommand;

  // Settings.
  void LoadSettings();
  // Does nothing when the settings file could not be read at start: it keeps what it holds.
  void SaveSettings();
  void ApplySettings();

  // Shows, raises and activates the window.
  void ShowApp();
  // Saves the settings and ends the program.
  void ExitApp();

  QAction& acViewOnline() { return *FViewOnline; }
  QAction& acViewAsName() { return *FViewAsName; }
  QAction& acViewChart() { return *FViewChart; }
  QAction& acViewToolbar() { return *FViewToolbar; }
  QAction& acTaskbar() { return *FTaskbar; }
  QAction& acShowApp() { return *FShowApp; }
  QAction& acExitApp() { return *FExitApp; }
  // A bound action of the rules' table; null for one that does not exist yet.
  QAction* Action(TMainAction Id) const { return FActions[static_cast<size_t>(Id)]; }
  QMenu& pmProcess() { return *FProcessMenu; }
  QMenu& pmConnection() { return *FConnectionMenu; }
  QMenu& pmDevice() { return *FDeviceMenu; }
  QToolBar& tbMain() { return *FToolbar; }
  QToolButton& tbLimits() { return *FLimitsButton; }
  QMenu& mmiLanguage() { return *FLanguageMenu; }
  QMenu& pmBottomChart() { return *FBottomChartMenu; }
  QMenu& pmTrayMenu() { return FTrayIcon->Menu(); }
  const std::vector<QAction*>& ProcessHandlerActions() const { return FProcessHandlerActions; }
  const std::vector<QAction*>& ConnectionHandlerActions() const { return FConnectionHandlerActions; }
  bool TrayWarning() const { return FTrayWarning; }
  // The settings as last loaded, saved or remembered from a closed usage window.
  const TConsoleSettings& Settings() const { return FSettings; }
  // The latest summed two-hour histories, for a taskbar display made later.
  const TFlowInfo& SmallRecvFlow() const { return FSmallRecvFlow; }
  const TFlowInfo& SmallSendFlow() const { return FSmallSendFlow; }

protected:
  void closeEvent(QCloseEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;

private:
  using TCompletion = void (TfmQuorvane::*)(TNodeDevice&, TCommandReader&, const TCommandContext&);
  TCommandCompleteEvent Completion(TCompletion Handler);

  // Completions.
  void SessionSetupReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);
  void DeviceLargeFlowReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);
  void BottomChartLargeFlowReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);
  void DeviceChanged(TNodeDevice& Device);
  // A process table on its way into the tree (GUI.Main.Merge.cpp).
  struct TTableMerge;
  // One turn of a table's merge: updates, then the deletions, then additions, each for
  // a slice of time; the next turn is queued, or the merge ends.
  void MergeTableTurn(const std::shared_ptr<TTableMerge>& Merge);
  // A process table is in: the device's totals, the bottom chart, the expanded
  // processes' connections, then the floating graph.
  void ProcessTableMerged(TNodeId Device, const TProcessRows& Reply);
  // The service took the new settings: the device logs in with the new password.
  void SettingsApplied(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);
  // The device node whose host text leads to the same service address as Host, or 0.
  TNodeId DeviceNodeForHost(const QString& Host) const;
  // Gives a device node a new worker (Host, Password, Nick) in place of its old one and connects it.
  void ReplaceDevice(TNodeId Node, const QString& Host, const QString& Password, const QString& Nick = {});
  void ShowVersionMismatch(const QString& NodeName, const QString& Version);

  // Derived data.
  void StepTotals();
  // The device's totals: the sums of its whole last table.
  void SumDeviceFlows(TNodeId DeviceNode, const TProcessRows& Reply);
  void StepBottomChart(TNodeKind Kind, TNodeId MergedParent);
  void UpdateFloatingGraph();
  void UpdateLargeTotals();

  TNodeId DeviceNodeOf(const TNodeDevice& Device) const;
  void BuildWindow();
  void FillDefaults(TConsoleSettings& Settings) const;
  void ApplyLoadedSettings(const TConsoleSettings& Settings);
  void ApplyColumns(const std::vector<TColumnSettings>& Columns);
  void TranslateAndApply();
  void BuildObjectActions();
  QAction* BindAction(TMainAction Id, QAction* Action, const char* Name);
  QAction* NewAction(TMainAction Id, const char* Name, QStringView Caption, const std::function<void()>& Execute);
  TSelectionSummary SummarizeSelection() const;
  template <typename TFill> void SelectInto(TNodeKind Kind, TFill Fill) const;
  void QueueWhenStillRunning(std::vector<TPendingCommand> Commands);
  void PendingCommandsReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);
  void FocusKindChanged(std::optional<TNodeKind> Kind);
  void BuildMenus();
  // The "EXE" / "Name" and "All" / "Online" switches left of the find box.
  void BuildViewSwitches(QWidget& TopControls);
  void TranslateViewSwitches();
  void BuildLanguageMenu();
  void BuildHandlerActions();
  void UpdateChartActions();
  // The taskbar display is on and its window exists.
  bool TaskbarDisplayShown() const;
  // The desktop shows a notification area, where the console's icon is.
  bool TrayAvailable() const;
  // Command with the pid and one value, for every selected process; then a poll.
  void SendToSelectedProcesses(TXMLCommand Command, const char* Name, const TVariant& Value);

  TdmMain& FDataModule;
  TMainWindowParts FParts;
  // Stand-ins for the parts not given.
  TNoFloatingGraph FNoFloatingGraph;
  IBottomChart* FBottomChart = nullptr;
  THistogram* FHistogram = nullptr; // the window's own chart, owned by its panel; null when given one
  IFloatingGraph* FFloatingGraph;
  std::unique_ptr<IFloatingGraph> FOwnedFloatingGraph;
  std::unique_ptr<ITaskbarDisplay> FTaskbarElement;

  // The tree's data and the icons it shows outlive the view, which the destructor
  // deletes first.
  std::unique_ptr<TTreeModel> FModel;
  std::unique_ptr<TProcessIcon> FProcessIcons;
  TMainView* FMainView = nullptr;
  QSplitter* FSplitter = nullptr;
  QLineEdit* edFind = nullptr;
  QWidget* pnBottom = nullptr;
  QMenu* FColumnsMenu = nullptr;
  TStateSwitch* FNameSwitch = nullptr;
  TStateSwitch* FStateSwitch = nullptr;
  std::unique_ptr<TTrayIcon> FTrayIcon;

  QAction* FViewOnline = nullptr;
  QAction* FViewAsName = nullptr;
  QAction* FViewChart = nullptr;
  QAction* FViewToolbar = nullptr;
  QAction* FTaskbar = nullptr;
  QAction* FShowApp = nullptr;
  QAction* FExitApp = nullptr;
  std::array<QAction*, MainActionCount> FActions{};
  QActionGroup* FPriorityGroup = nullptr;
  QMenu* FProcessMenu = nullptr;
  QMenu* FConnectionMenu = nullptr;
  QMenu* FDeviceMenu = nullptr;
  QMenu* FPriorityMenu = nullptr;
  QToolBar* FToolbar = nullptr;
  QToolButton* FLimitsButton = nullptr;
  QTimer FUpdateActionsTimer;
  QMenu* FLanguageMenu = nullptr;
  QActionGroup* FLanguageGroup = nullptr;
  QMenu* FBottomChartMenu = nullptr;
  std::vector<QAction*> FProcessHandlerActions;
  std::vector<QAction*> FConnectionHandlerActions;
  std::vector<QPointer<TfmUsageReport>> FUsageForms;

  QTimer tmMain;
  int32_t FTimerCount = 0;
  // Devices whose process-table poll is unanswered: a slow service gets no second one.
  std::unordered_set<TNodeId> FPollsInFlight;
  TFlowInfo FSmallRecvFlow = TFlowInfo::CreateSmall();
  TFlowInfo FSmallSendFlow = TFlowInfo::CreateSmall();
  // The settings as last loaded or saved; those without a control here pass through.
  TConsoleSettings FSettings;
  bool FSettingsReadable = false;
  bool FExiting = false;
  bool FTrayWarning = true;
};
