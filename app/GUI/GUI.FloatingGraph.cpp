/*
 * Builds the floating graph tool window and keeps its view, its settings file and its global
 * hotkey in step. The constructor builds the actions and controls, loads the settings, applies the
 * view and then installs the hotkey. Each menu action saves the settings before running its own
 * step. Moves and resizes restart a single-shot timer, and the place is saved once it has settled.
 * The owner feeds rates and lists through Step, Load and UpdateProcessView, and each call
 * refreshes the rate bar for the chosen view.
 */
#include "GUI.FloatingGraph.h"

#include "Common.Lang.h"
#include "GUI.DataModule.h"
#include "GUI.Desktop.h"
#include "GUI.FloatingGraph.Hotkey.h"
#include "GUI.FloatingGraph.SliderScale.h"
#include "GUI.Images.h"
#include "GUI.Main.h"
#include "GUI.Taskbar.X11.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

namespace {

constexpr auto UnitName = "GUI.FloatingGraph";
constexpr auto ProductName = "Quorvane";
constexpr auto GraphItem = u"Graph";
constexpr auto ApplicationsItem = u"Applications";
constexpr auto ViewHint = u"View";
constexpr auto TransparencyHint = u"Window transparency";
constexpr auto SettingsHint = u"Settings";
constexpr auto AutoOpenText = u"Open at Startup";
constexpr auto StayOnTopText = u"Always on Top";
constexpr auto GlobalHotkeyText = u"Global Hotkey";
constexpr auto SettingsImage = "Toolbar\\radio";

constexpr int BottomHeight = 30;
constexpr int ControlMargin = 3;
constexpr int SwitchWidth = 200;
constexpr int SliderWidth = 50;
constexpr int SettingsButtonWidth = 24;
constexpr int SettingsButtonHeight = 26;
constexpr int SettingsButtonMargin = 2;
constexpr int SettingsIconSize = 16;
constexpr int GraphItemIndex = 0;
constexpr int ApplicationsItemIndex = 1;
constexpr int AlphaMask = 0xFF;
constexpr double OpaqueAlpha = 255.0;
constexpr int PlaceSettleMilliseconds = 500;

// QRect::united with a null rectangle yields the other one, so the first screen's geometry starts
// the union.
QRect DesktopRect() {
  QRect desktop;
  for (const QScreen* screen : QGuiApplication::screens())
    desktop = desktop.united(screen->geometry());
  return desktop;
}

QRect WorkArea() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  // With no primary screen the work area is empty, and a fallback centre lands near the origin.
  return primary != nullptr ? primary->availableGeometry() : QRect();
}

QAction* CheckAction(QWidget* Owner, QStringView Text) {
  auto* action = new QAction(Translate(Text), Owner);
  action->setCheckable(true);
  return action;
}

} // namespace

TfmFloatingGraph::TfmFloatingGraph(TFloatingGraphParts Parts, QWidget* Parent)
    : QWidget(Parent, Qt::Tool), FSettingsPath(std::move(Parts.SettingsPath)),
      FGlobalHotkeyLayer(Parts.Hotkey ? std::move(Parts.Hotkey) : CreateGlobalHotkey()) {
  setWindowTitle(QString::fromUtf8(ProductName));
  setObjectName(QStringLiteral("fmFloatingGraph"));
  SetScalesItself(this);
  CreateActions();
  CreateControls();
  FPlaceTimer.setSingleShot(true);
  FPlaceTimer.setInterval(PlaceSettleMilliseconds);
  // Errors from a delayed save reach the error box here, since no caller is left to catch them.
  connect(&FPlaceTimer, &QTimer::timeout, this, [this] { RunWithErrorBox([this] { PlaceSettled(); }); });

  // Must come before ApplyView, which reads the checked states and the slider position that
  // LoadSettings sets.
  LoadSettings();
  // The view before the hotkey: a hotkey another program holds must not keep the stored
  // view, alpha and stacking from the window.
  ApplyView();
  FGlobalHotkeyLayer->SetOnPressed([this] { ToggleByHotkey(); });
  // Without a usable desktop hotkey service the menu item is disabled, and InstallHotkey does
  // nothing.
  FGlobalHotkey->setEnabled(FGlobalHotkeyLayer->IsAvailable());
  try {
    InstallHotkey();
  } catch (const Exception& Error) {
    ShowLater(QString::fromStdString(Error.Message()));
  }
}

TfmFloatingGraph::~TfmFloatingGraph() {
  try {
    FGlobalHotkeyLayer->Remove();
  } catch (...) {
    // The desktop is going away with the window; nothing is left to tell.
  }
}

void TfmFloatingGraph::CreateActions() {
  FProcessMode = CheckAction(this, GraphItem);
  // Tab flips the view anywhere in this window, because the shortcut is set to window context.
  FProcessMode->setShortcut(QKeySequence(Qt::Key_Tab));
  FProcessMode->setShortcutContext(Qt::WindowShortcut);
  FAutoOpen = CheckAction(this, AutoOpenText);
  FStayOnTop = CheckAction(this, StayOnTopText);
  FGlobalHotkey = new QAction(Translate(GlobalHotkeyText), this);
  addActions({FProcessMode, FAutoOpen, FStayOnTop, FGlobalHotkey});

  // Runs after the check state has flipped, so the save records the new mode before the view
  // follows it.
  connect(FProcessMode, &QAction::triggered, this, [this] {
    ExecuteAction([this] {
      ApplyView();
      UpdateRateView();
    });
  });
  // Nothing to apply; AutoOpen is only read back through AutoOpen() by the owner.
  connect(FAutoOpen, &QAction::triggered, this, [this] { ExecuteAction({}); });
  connect(FStayOnTop, &QAction::triggered, this, [this] { ExecuteAction([this] { ApplyView(); }); });
  connect(FGlobalHotkey, &QAction::triggered, this, [this] { ExecuteAction([this] { GlobalHotkeyExecute(); }); });

  pmSettings = new QMenu(this);
  pmSettings->addActions({FAutoOpen, FStayOnTop, FGlobalHotkey});
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& Point) { pmSettings->popup(mapToGlobal(Point)); });
}

void TfmFloatingGraph::CreateControls() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  FHistogram = new THistogram(this);
  FHistogram->SetShowScrollTime(false);
  FHistogram->ShowTimeAxis = true;
  FProcessView = new TProcessView(this);
  FProcessView->hide();
  layout->addWidget(FHistogram, 1);
  layout->addWidget(FProcessView, 1);

  pnBottom = new QWidget(this);
  pnBottom->setFixedHeight(BottomHeight);
  auto* bar = new QHBoxLayout(pnBottom);
  bar->setSpacing(ControlMargin);
  layout->addWidget(pnBottom);

  FStateSwitch = new TStateSwitch(pnBottom);
  FStateSwitch->SetItems({Translate(GraphItem), Translate(ApplicationsItem)});
  FStateSwitch->SetAction(FProcessMode);
  // Only the switch width follows the language's window scale; the other sizes are fixed pixels.
  FStateSwitch->setFixedWidth(RoundHalfEven(SwitchWidth * Language().WindowScale()));
  FStateSwitch->setToolTip(Translate(ViewHint));
  bar->addWidget(FStateSwitch);

  FTransparency = new TSimpleSlider(pnBottom);
  FTransparency->setFixedWidth(SliderWidth);
  FTransparency->SetMin(GraphMinAlpha);
  FTransparency->SetMax(GraphMaxAlpha);
  FTransparency->SetPos(GraphMaxAlpha);
  FTransparency->setToolTip(Translate(TransparencyHint));
  // Gives live opacity while dragging, without saving. Example: 128 gives 128/255, about 0.50.
  FTransparency->OnChanging = [this](int Value) { setWindowOpacity((Value & AlphaMask) / OpaqueAlpha); };
  // The position is written only when the slider reports the change as done.
  FTransparency->OnChanged = [this] { RunWithErrorBox([this] { SaveSettings(); }); };
  bar->addWidget(FTransparency);

  FRateView = new TCurRateView(pnBottom);
  bar->addWidget(FRateView, 1);

  sbSettings = new QToolButton(pnBottom);
  sbSettings->setObjectName(QStringLiteral("sbSettings"));
  sbSettings->setAutoRaise(true);
  sbSettings->setFocusPolicy(Qt::NoFocus);
  sbSettings->setFixedSize(SettingsButtonWidth, SettingsButtonHeight);
  sbSettings->setIcon(QIcon(DrawImage(QString::fromUtf8(SettingsImage), SettingsIconSize)));
  sbSettings->setToolTip(Translate(SettingsHint));
  bar->addWidget(sbSettings);
  bar->setContentsMargins(ControlMargin, SettingsButtonMargin, SettingsButtonMargin, SettingsButtonMargin);
  connect(sbSettings, &QToolButton::clicked, this,
          [this] { pmSettings->popup(sbSettings->mapToGlobal(QPoint(0, sbSettings->height()))); });
}

void TfmFloatingGraph::LoadSettings() {
  TIniFile ini;
  try {
    // If this throws, ini stays default-constructed and empty, so every value below is a default.
    ini = TSettingsStore(FSettingsPath).Ini();
  } catch (const Exception& Error) {
    // An unreadable file: the defaults, and the error once the window is up.
    ShowLater(QString::fromStdString(Error.Message()));
  }
  const TGraphSettings settings = ReadGraphSettings(ini, WorkArea(), DesktopRect());
  FAutoOpen->setChecked(settings.AutoOpen);
  FStayOnTop->setChecked(settings.StayOnTop);
  FProcessMode->setChecked(settings.ProcessMode);
  FTransparency->SetPos(settings.Transparency);
  FHotkey = settings.Hotkey;
  move(settings.Left, settings.Top);
  resize(settings.Width, settings.Height);
  // Records the loaded place, so the timer started by move and resize above finds nothing new to
  // save.
  FSavedPlace = QRect(settings.Left, settings.Top, settings.Width, settings.Height);
}

TGraphSettings TfmFloatingGraph::CurrentSettings() const {
  TGraphSettings settings;
  settings.AutoOpen = FAutoOpen->isChecked();
  settings.StayOnTop = FStayOnTop->isChecked();
  settings.ProcessMode = FProcessMode->isChecked();
  settings.Transparency = FTransparency->Pos();
  settings.Hotkey = FHotkey;
  settings.Top = y();
  settings.Left = x();
  settings.Width = width();
  settings.Height = height();
  return settings;
}

void TfmFloatingGraph::SaveSettings() {
  const TGraphSettings settings = CurrentSettings();
  // Opens the store anew for each save, so the file's other sections are written back with it.
  TSettingsStore store(FSettingsPath);
  WriteGraphSettings(store.Ini(), settings);
  store.Save();
  // Updated only after Save returns; a failed save leaves the old place, and the next settle tries
  // again.
  FSavedPlace = QRect(settings.Left, settings.Top, settings.Width, settings.Height);
}

void TfmFloatingGraph::ApplyView() {
  const bool onTop = FStayOnTop->isChecked();
  // Only a change of stacking rebuilds the window; repeated calls just refresh the view and the
  // opacity.
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) != onTop) {
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    // The platform would make the native window anew for a new stacking as it maps it, after
    // the show event has kept it out of the task list: it is made anew here instead.
    if (QWindow* window = windowHandle()) window->destroy();
    // Changing a flag hides a shown window.
    if (shown) show();
  }
  const bool processMode = FProcessMode->isChecked();
  FHistogram->setVisible(!processMode);
  FProcessView->setVisible(processMode);
  // The same alpha-to-opacity mapping as the slider's OnChanging.
  setWindowOpacity((FTransparency->Pos() & AlphaMask) / OpaqueAlpha);
}

void TfmFloatingGraph::InstallHotkey() {
  // 0 means no hotkey, so nothing is installed.
  if (FHotkey == 0 || !FGlobalHotkeyLayer->IsAvailable()) return;
  // Takes the low 16 bits of the stored value.
  FGlobalHotkeyLayer->Install(uint16_t(FHotkey));
}

void TfmFloatingGraph::GlobalHotkeyExecute() {
  TfmGlobalHotkey dialog(this);
  // The dialog starts from the current chord; Cancel leaves both the hotkey and the file as they
  // were.
  dialog.hkHotkey()->SetHotkey(uint16_t(FHotkey));
  if (dialog.exec() != QDialog::Accepted) return;
  // The old chord is released before the new one is taken, which also allows choosing None.
  FGlobalHotkeyLayer->Remove();
  FHotkey = dialog.hkHotkey()->Hotkey();
  InstallHotkey();
  SaveSettings();
}

void TfmFloatingGraph::ExecuteAction(const std::function<void()>& Handler) {
  // A save that fails is told, and the action still does what the user asked for.
  RunWithErrorBox([this] { SaveSettings(); });
  // An empty Handler, as for Open at Startup, only saves.
  if (Handler) RunWithErrorBox(Handler);
}

void TfmFloatingGraph::ShowLater(const QString& Message) {
  // Zero delay runs once the event loop spins. With this as the context, the call is dropped if
  // the window goes first. Message is captured by value for that later call.
  QTimer::singleShot(0, this, [Message] { TDialogMessage::Error(Message); });
}

void TfmFloatingGraph::ToggleByHotkey() {
  // Only its own visibility counts: a window covered by others hides too.
  if (isVisible())
    hide();
  else
    ShowGraph();
}

void TfmFloatingGraph::ShowGraph() {
  show();
  raise();
  activateWindow();
}

void TfmFloatingGraph::UpdateRateView() {
  // Index 0 takes the histogram's flows and index 1 the process list's totals. Any other index is
  // an assertion failure.
  switch (FStateSwitch->ItemIndex()) {
  case GraphItemIndex:
    FRateView->SetRate(FHistogram->RecvFlow().GetRate(), FHistogram->SendFlow().GetRate());
    break;
  case ApplicationsItemIndex:
    FRateView->SetRate(ProcessViewList().GetRecvRate(), ProcessViewList().GetSendRate());
    break;
  default:
    RaiseAssertionFailure(UnitName, __LINE__);
  }
}

void TfmFloatingGraph::Step(uint64_t RecvRate, uint64_t SendRate) {
  FHistogram->Step(RecvRate, SendRate);
  UpdateRateView();
}

void TfmFloatingGraph::Load(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow) {
  FHistogram->Load(RecvFlow, SendFlow);
  UpdateRateView();
}

void TfmFloatingGraph::UpdateProcessView(const std::vector<TProcessViewItem>& Items) {
  // Replaces the whole list; the overload below refreshes the bar and repaints the view only if it
  // is visible.
  ProcessViewList().Items = Items;
  UpdateProcessView();
}

void TfmFloatingGraph::UpdateProcessView() {
  UpdateRateView();
  if (FProcessView->isVisible()) FProcessView->update();
}

void TfmFloatingGraph::GetGraphSettings() {
  // GetGraphSettings is only reached when the getter is set, and the owner's chart must exist by
  // then.
  Assert(bool(FGetBottomChart), UnitName, __LINE__);
  const THistogram* chart = FGetBottomChart();
  Assert(chart != nullptr, UnitName, __LINE__);
  FHistogram->SetLineType(chart->LineType());
  FHistogram->SetRecvColor(chart->RecvColor());
  FHistogram->SetSendColor(chart->SendColor());
  FHistogram->SetBackColor(chart->BackColor());
  FHistogram->SetTextColor(chart->TextColor());
  FHistogram->SetMultiplier(chart->Multiplier());
  FHistogram->SetLogarithmic(chart->Logarithmic());
}

void TfmFloatingGraph::moveEvent(QMoveEvent* Event) {
  QWidget::moveEvent(Event);
  // Every move restarts the 500 ms timer, so a drag saves once, after the last move.
  FPlaceTimer.start();
}

void TfmFloatingGraph::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  FPlaceTimer.start();
}

void TfmFloatingGraph::showEvent(QShowEvent* Event) {
  // Before every mapping of a native window: the console's button in the panel's task list is the main window's; the
  // graph adds none.
  SkipTaskList(*this);
  QWidget::showEvent(Event);
  // Without its owner's chart (a window made on its own) there is nothing to copy.
  if (FGetBottomChart) RunWithErrorBox([this] { GetGraphSettings(); });
}

void TfmFloatingGraph::PlaceSettled() {
  // Saves only when the position or size differs from the last place saved or loaded.
  if (QRect(pos(), size()) != FSavedPlace) SaveSettings();
}

TFloatingGraphFactory FloatingGraphFactory(QString SettingsPath) {
  // The returned graph keeps a reference to Owner in its chart getter, so the owner must outlive
  // it.
  return [SettingsPath = std::move(SettingsPath)](TfmQuorvane& Owner) -> std::unique_ptr<IFloatingGraph> {
    auto graph =
        std::make_unique<TfmFloatingGraph>(TFloatingGraphParts{.SettingsPath = SettingsPath, .Hotkey = nullptr});
    graph->SetOnGetBottomChart([&Owner] { return Owner.BottomHistogram(); });
    graph->SetImages(&Owner.View().Images());
    return graph;
  };
}
