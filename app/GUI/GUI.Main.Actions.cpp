// The main window's actions: made once, bound to the toolbar and the pop-up menus of
// the tree, and kept enabled and checked by the rules of GUI.Main.ActionRules.
#include "GUI.Main.h"

#include "GUI.Desktop.h"

namespace {

QIcon ToolbarImage(const TdmMain& DataModule, const char* Name) {
  // Toolbar images are looked up under the "Toolbar\" prefix of the image names.
  return DataModule.Image(QStringLiteral("Toolbar\\") + QLatin1StringView(Name));
}

} // namespace

QAction* TfmQuorvane::BindAction(TMainAction Id, QAction* Action, const char* Name) {
  Action->setObjectName(QLatin1StringView(Name));
  // Records the action under its id so UpdateActions can reach it; an id never bound stays null
  // and is skipped there.
  FActions[static_cast<size_t>(Id)] = Action;
  return Action;
}

QAction* TfmQuorvane::NewAction(TMainAction Id, const char* Name, QStringView Caption,
                                const std::function<void()>& Execute) {
  auto* action = new QAction(Caption.toString(), this);
  // The action is parented to the window; the lambda holds its own copy of Execute, and a null
  // Execute leaves the action unconnected.
  if (Execute) connect(action, &QAction::triggered, this, [Execute] { RunWithErrorBox(Execute); });
  return BindAction(Id, action, Name);
}

void TfmQuorvane::BuildObjectActions() {
  using A = TMainAction;
  // These actions already exist and are only named and recorded here, so they must be created
  // before this runs.
  BindAction(A::ViewOnline, FViewOnline, "acViewOnline");
  BindAction(A::ViewAsName, FViewAsName, "acViewAsName");
  BindAction(A::ViewChart, FViewChart, "acViewChart");
  BindAction(A::ViewToolbar, FViewToolbar, "acViewToolbar");
  BindAction(A::Taskbar, FTaskbar, "acTaskbar");
  BindAction(A::ShowApp, FShowApp, "acShowApp");
  BindAction(A::ExitApp, FExitApp, "acExitApp");

  QAction* limits = NewAction(A::ProcessLimits, "acProcessLimits", u"Limits", [this] { acProcessLimitsExecute(); });
  limits->setIcon(ToolbarImage(FDataModule, "speed"));
  FPriorityGroup = new QActionGroup(this);
  // Exclusive, so checking one priority unchecks the other two.
  FPriorityGroup->setExclusive(true);
  const std::pair<A, const char*> priorities[] = {{A::ProcessPriorityHigh, "acProcessSetPriorityHigh"},
                                                  {A::ProcessPriorityNormal, "acProcessSetPriorityNormal"},
                                                  {A::ProcessPriorityLow, "acProcessSetPriorityLow"}};
  const QStringView priorityCaptions[] = {u"High", u"Normal", u"Low"};
  for (size_t i = 0; i < std::size(priorities); ++i) {
    QAction* priority =
        NewAction(priorities[i].first, priorities[i].second, priorityCaptions[i], [this] { SetPriorityExecute(); });
    priority->setCheckable(true);
    FPriorityGroup->addAction(priority);
  }
  // Qt sets the new mark before it reports the trigger: Checked is the value to send.
  for (const auto& [id, name, execute] :
       {std::tuple{A::ProcessPinned, "acProcessPinned", &TfmQuorvane::acProcessPinnedExecute},
        std::tuple{A::ProcessSkipped, "acProcessSkipped", &TfmQuorvane::acProcessSkippedExecute}}) {
    auto* action = new QAction(id == A::ProcessPinned ? QStringLiteral("Pinned") : QStringLiteral("Skipped"), this);
    action->setCheckable(true);
    connect(action, &QAction::triggered, this,
            [this, execute](bool Checked) { RunWithErrorBox([&] { (this->*execute)(Checked); }); });
    BindAction(id, action, name);
  }
  QAction* endProcess =
      NewAction(A::ProcessEndProcess, "acProcessEndProcess", u"End Process", [this] { acProcessEndProcessExecute(); });
  endProcess->setIcon(ToolbarImage(FDataModule, "cross"));
  NewAction(A::ProcessProperties, "acProcessProperties", u"Properties", [this] { acProcessPropertiesExecute(); });
  NewAction(A::ProcessUsage, "acProcessUsage", u"Usage", [this] { acProcessUsageExecute(); });
  NewAction(A::OpenFileLocation, "acOpenFileLocation", u"Open File Location", [this] { acOpenFileLocationExecute(); });
  NewAction(A::ConnectionProperties, "acConnectionProperties", u"Properties",
            [this] { acConnectionPropertiesExecute(); });
  NewAction(A::DeviceUsage, "acDeviceUsage", u"Usage", [this] { acDeviceUsageExecute(); });
  NewAction(A::ObjectUsage, "acObjectUsage", u"Usage", [this] {
    acObjectUsageExecute();
  })->setIcon(ToolbarImage(FDataModule, "sum"));
  NewAction(A::ObjectProperties, "acObjectProperties", u"Properties", [this] {
    acObjectPropertiesExecute();
  })->setIcon(ToolbarImage(FDataModule, "info"));
  QAction* connectTo = NewAction(A::Connect, "acConnect", u"Connect to...", [this] { acConnectExecute(); });
  connectTo->setIcon(ToolbarImage(FDataModule, "ball"));
  connectTo->setToolTip(QStringLiteral("Connect to a remote computer"));
  // The toolbar shows the caption whole, in every language (a button's text drops "..." by default).
  const auto keepButtonCaption = [connectTo] {
    // Compares first, because setIconText raises changed again and would otherwise call this
    // without end.
    if (connectTo->iconText() != connectTo->text()) connectTo->setIconText(connectTo->text());
  };
  keepButtonCaption();
  connect(connectTo, &QAction::changed, connectTo, keepButtonCaption);
  NewAction(A::DeviceReconnect, "acDeviceReconnect", u"Reconnect", [this] { acDeviceReconnectExecute(); });
  NewAction(A::DeviceRemove, "acDeviceRemove", u"Remove", [this] { acDeviceRemoveExecute(); });
  NewAction(A::DeviceRename, "acDeviceRename", u"Rename...", [this] { acDeviceRenameExecute(); });
  NewAction(A::DeviceSettings, "acDeviceSettings", u"Settings...", [this] {
    acDeviceSettingsExecute();
  })->setIcon(ToolbarImage(FDataModule, "radio"));
  // Reuses the process limits image, so the limits button looks the same for devices and
  // processes.
  NewAction(A::DeviceLimits, "acDeviceLimits", u"Limits", [this] { acDeviceLimitsExecute(); })->setIcon(limits->icon());
  NewAction(A::DeviceBlocking, "acDeviceBlocking", u"Blocking...", [this] {
    acDeviceBlockingExecute();
  })->setIcon(ToolbarImage(FDataModule, "block"));

  // Builds one of two priority menus over the same three actions, one for the process pop-up and
  // one for the limits button; each refreshes the states before it opens.
  auto priorityMenu = [this](QWidget* Parent) {
    auto* menu = new QMenu(QStringLiteral("Priority"), Parent);
    for (const A id : {A::ProcessPriorityHigh, A::ProcessPriorityNormal, A::ProcessPriorityLow})
      menu->addAction(Action(id));
    connect(menu, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
    return menu;
  };
  FProcessMenu = new QMenu(this);
  FProcessMenu->setObjectName(QStringLiteral("pmProcess"));
  FProcessMenu->addAction(limits);
  FPriorityMenu = priorityMenu(FProcessMenu);
  FPriorityMenu->setObjectName(QStringLiteral("miPriority"));
  FProcessMenu->addMenu(FPriorityMenu);
  FProcessMenu->addSeparator();
  for (const A id : {A::ProcessUsage, A::ProcessProperties, A::ProcessPinned, A::ProcessSkipped})
    FProcessMenu->addAction(Action(id));
  FProcessMenu->addSeparator();
  FProcessMenu->addAction(endProcess);
  FProcessMenu->addAction(Action(A::OpenFileLocation));
  FConnectionMenu = new QMenu(this);
  FConnectionMenu->setObjectName(QStringLiteral("pmConnection"));
  FConnectionMenu->addAction(Action(A::ConnectionProperties));
  FDeviceMenu = new QMenu(this);
  FDeviceMenu->setObjectName(QStringLiteral("pmDevice"));
  for (const A id : {A::DeviceUsage, A::DeviceLimits, A::DeviceBlocking, A::DeviceSettings})
    FDeviceMenu->addAction(Action(id));
  FDeviceMenu->addSeparator();
  for (const A id : {A::DeviceReconnect, A::DeviceRename, A::DeviceRemove})
    FDeviceMenu->addAction(Action(id));
  for (QMenu* menu : {FDeviceMenu, FProcessMenu, FConnectionMenu})
    connect(menu, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
  FMainView->SetPopupMenus(FDeviceMenu, FProcessMenu, FConnectionMenu);

  FToolbar = addToolBar(QStringLiteral("Toolbar"));
  FToolbar->setObjectName(QStringLiteral("tbMain"));
  FToolbar->setMovable(false);
  FToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  FToolbar->addAction(connectTo);
  FLimitsButton = new QToolButton(FToolbar);
  FLimitsButton->setObjectName(QStringLiteral("tbLimits"));
  FLimitsButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  // The button's main part runs its default action, and its arrow opens the priority menu.
  FLimitsButton->setPopupMode(QToolButton::MenuButtonPopup);
  FLimitsButton->setMenu(priorityMenu(FLimitsButton));
  FLimitsButton->setDefaultAction(limits);
  FToolbar->addWidget(FLimitsButton);
  FToolbar->addAction(Action(A::ObjectProperties));
  FToolbar->addAction(Action(A::ObjectUsage));
  FToolbar->addAction(Action(A::DeviceBlocking));
  FToolbar->addAction(Action(A::DeviceSettings));

  FMainView->SetOnFocusKind([this](std::optional<TNodeKind> Kind) { FocusKindChanged(Kind); });
  FMainView->SetOnDoubleClick([this](TNodeKind Kind) {
    // A double-click on a connection does nothing; on a device or process the states are refreshed
    // first so the enabled test is current, then Settings or Limits runs.
    if (Kind == nkConnection) return;
    UpdateActions();
    QAction* action = Action(Kind == nkDevice ? A::DeviceSettings : A::ProcessLimits);
    if (action->isEnabled()) action->trigger();
  });
  // A selection change only starts the timer, so several changes in one pass of the event loop
  // cost one update.
  connect(FMainView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActionsSoon(); });
  FUpdateActionsTimer.setSingleShot(true);
  // With interval 0 the update runs once control goes back to the event loop.
  FUpdateActionsTimer.setInterval(0);
  connect(&FUpdateActionsTimer, &QTimer::timeout, this, [this] { RunWithErrorBox([this] { UpdateActions(); }); });
}

void TfmQuorvane::FocusKindChanged(std::optional<TNodeKind> Kind) {
  // With no focused kind the button keeps its current action.
  if (!Kind) return;
  // A button with a default action takes the action's text, image and state.
  FLimitsButton->setDefaultAction(Action(*Kind == nkDevice ? TMainAction::DeviceLimits : TMainAction::ProcessLimits));
}

void TfmQuorvane::UpdateActionsSoon() {
  // A running timer already has the update pending, and restarting it would only push it back.
  if (!FUpdateActionsTimer.isActive()) FUpdateActionsTimer.start();
}

void TfmQuorvane::UpdateActions() {
  // This update covers any pending deferred one, so the timer is stopped.
  FUpdateActionsTimer.stop();
  const TActionStates states = ComputeActionStates(SummarizeSelection());
  for (size_t i = 0; i < MainActionCount; ++i) {
    QAction* action = FActions[i];
    // An id with no bound action is skipped.
    if (!action) continue;
    const auto id = static_cast<TMainAction>(i);
    action->setEnabled(states[id].Enabled);
    // Only the marks the rules own are written; the other checkable actions keep their own.
    if (RulesSetCheck(id)) action->setChecked(states[id].Checked);
  }
  // The external command actions are kept outside FActions; every one of them follows the
  // ProcessHandler or ConnectionHandler state.
  for (QAction* handler : FProcessHandlerActions)
    handler->setEnabled(states[TMainAction::ProcessHandler].Enabled);
  for (QAction* handler : FConnectionHandlerActions)
    handler->setEnabled(states[TMainAction::ConnectionHandler].Enabled);
  // Transparent has no rule for its mark, so it is read from the taskbar element, and only while
  // the display is shown.
  if (TaskbarDisplayShown()) Action(TMainAction::Transparent)->setChecked(FTaskbarElement->GetTransparent());
  UpdateChartActions();
}
