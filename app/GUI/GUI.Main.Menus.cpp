// The main window's menus: the main menu, the chart's and the notification-area icon's
// pop-up menus, the view and chart switches, the preferences, About, the web links, the
// language menu and the operator's external commands.
#include "GUI.Main.h"

#include "Common.Exceptions.h"
#include "Common.Lang.h"
#include "GUI.About.LinkLabel.h"
#include "GUI.About.h"
#include "GUI.Desktop.h"
#include "GUI.ExternalCommand.h"
#include "GUI.FileDialog.h"
#include "GUI.Preferences.h"
#include "GUI.Taskbar.Font.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFontDialog>
#include <QGroupBox>
#include <QMenuBar>

#include <cmath>
#include <utility>

namespace {

// Names this unit in the assertion failures raised by the chart methods below.
constexpr std::string_view UnitName = "GUI.Main";
// The width of each view switch, in pixels at 96 dots per inch.
constexpr int ViewSwitchWidth = 120;

// The web addresses are build settings; an empty one hides its entry.
constexpr const char* ManualAddress = QV_MANUAL_URL;
constexpr const char* WebSiteAddress = QV_WEBSITE_URL;
constexpr const char* ContactAddress = QV_CONTACT_URL;

// Makes a checkable action whose parent is Owner, so Qt deletes it with its owner. Callers here
// pass an empty Name and give a name of their own to BindAction instead.
QAction* CheckableAction(QObject* Owner, const char* Name, QStringView Caption) {
  auto* action = new QAction(Caption.toString(), Owner);
  action->setObjectName(QLatin1StringView(Name));
  action->setCheckable(true);
  return action;
}

} // namespace

// The actions come first and the menus after, since the menus, the toolbar and the tray menu take
// these same action objects. Every menu calls UpdateActions in aboutToShow, so check marks and
// enabled states are current each time a menu opens.
void TfmQuorvane::BuildMenus() {
  using A = TMainAction;
  auto* preferences = NewAction(A::Preferences, "acPreferences", u"Preferences...", [this] { acPreferencesExecute(); });
  auto* about = NewAction(A::About, "acAbout", u"About", [this] { acAboutExecute(); });
  // Each link action captures its address pointer and opens it on trigger. An address whose first
  // character is the terminator hides the action, and acAboutExecute later copies that visibility
  // onto its labels.
  const auto link = [this](A Id, const char* Name, QStringView Caption, const char* Address) {
    QAction* action = NewAction(Id, Name, Caption, [Address] { ShellOpen(QString::fromUtf8(Address)); });
    action->setVisible(*Address != '\0');
    return action;
  };
  QAction* manual = link(A::UserManual, "acUserManual", u"Online Manual", ManualAddress);
  QAction* webSite = link(A::WebSite, "acWebSite", u"Web-site", WebSiteAddress);
  QAction* contact = link(A::ContactUs, "acContactUs", u"Contact us", ContactAddress);
  QAction* graph = NewAction(A::FloatingGraph, "acFloatingGraph", u"Graph", [this] { FFloatingGraph->ShowGraph(); });
  graph->setIcon(FDataModule.Image(QStringLiteral("Toolbar\\graph")));
  QAction* transparent = BindAction(A::Transparent, CheckableAction(this, "", u"Transparent"), "acTransparent");
  // Without a shown display the action's check mark still toggles, but nothing is applied.
  connect(transparent, &QAction::triggered, this, [this](bool Checked) {
    RunWithErrorBox([&] {
      if (TaskbarDisplayShown()) FTaskbarElement->SetTransparent(Checked);
    });
  });
  QAction* font = NewAction(A::Font, "acFont", u"Font...", [this] { acFontExecute(); });

  // The chart's type and scale.
  QAction* polyline = BindAction(A::ChartPolyline, CheckableAction(this, "", u"Line Graph"), "acChartPolyline");
  QAction* columns = BindAction(A::ChartColumns, CheckableAction(this, "", u"Median Columns"), "acChartColumns");
  // A QActionGroup is exclusive by default, so checking one chart type unchecks the other.
  // ChartTypeExecute relies on exactly one being checked.
  auto* chartGroup = new QActionGroup(this);
  chartGroup->addAction(polyline);
  chartGroup->addAction(columns);
  // Both types share one handler: it reads which action is checked now, not which one fired.
  for (QAction* type : {polyline, columns})
    connect(type, &QAction::triggered, this, [this] { RunWithErrorBox([this] { ChartTypeExecute(); }); });
  QAction* logarithmic = BindAction(A::Logarithmic, CheckableAction(this, "", u"Logarithmic Scale"), "acLogarithmic");
  connect(logarithmic, &QAction::triggered, this, [this] { RunWithErrorBox([this] { acLogarithmicExecute(); }); });
  FBottomChartMenu = new QMenu(this);
  FBottomChartMenu->setObjectName(QStringLiteral("pmBottomChart"));
  FBottomChartMenu->addAction(logarithmic);
  FBottomChartMenu->addSeparator();
  FBottomChartMenu->addAction(polyline);
  FBottomChartMenu->addAction(columns);
  connect(FBottomChartMenu, &QMenu::aboutToShow, this, [this] { RunWithErrorBox([this] { UpdateActions(); }); });
  // Without a histogram no pop-up is wired, and the chart methods below return at once.
  if (FHistogram) {
    FHistogram->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FHistogram, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& Position) { FBottomChartMenu->popup(FHistogram->mapToGlobal(Position)); });
  }

  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  file->setObjectName(QStringLiteral("miFile"));
  file->addAction(preferences);
  file->addAction(Action(A::Connect));
  file->addSeparator();
  file->addAction(FExitApp);
  QMenu* view = menuBar()->addMenu(QStringLiteral("View"));
  view->setObjectName(QStringLiteral("miView"));
  FColumnsMenu = view->addMenu(QStringLiteral("Columns"));
  FColumnsMenu->setObjectName(QStringLiteral("mmiColumns"));
  QMenu* display = view->addMenu(QStringLiteral("Display"));
  display->setObjectName(QStringLiteral("miDisplay"));
  display->addAction(FViewToolbar);
  display->addAction(FViewChart);
  view->addAction(FTaskbar);
  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  help->setObjectName(QStringLiteral("miHelp"));
  help->addAction(about);
  help->addAction(manual);
  help->addSeparator();
  help->addAction(webSite);
  help->addAction(contact);
  help->addSeparator();
  FLanguageMenu = help->addMenu(QStringLiteral("Language"));
  FLanguageMenu->setObjectName(QStringLiteral("mmiLanguage"));
  for (QMenu* menu : {file, view, help})
    connect(menu, &QMenu::aboutToShow, this, [this] { RunWithErrorBox([this] { UpdateActions(); }); });

  // The graph command goes to the toolbar after a separator; the same action also goes into the
  // tray menu.
  FToolbar->addSeparator();
  FToolbar->addAction(graph);

  TTrayActions trayActions;
  trayActions.FloatingGraph = graph;
  trayActions.ShowApp = FShowApp;
  // The taskbar's entries show only where a taskbar display can be made.
  if (FParts.CreateTaskbarDisplay) {
    trayActions.Taskbar = FTaskbar;
    trayActions.Transparent = transparent;
    trayActions.Font = font;
  }
  trayActions.ExitApp = FExitApp;
  BuildTrayMenu(FTrayIcon->Menu(), trayActions);
  connect(&FTrayIcon->Menu(), &QMenu::aboutToShow, this, [this] { RunWithErrorBox([this] { UpdateActions(); }); });
}

void TfmQuorvane::UpdateChartActions() {
  if (!FHistogram) return;
  // Line type 1 maps to the polyline action and 2 to the columns action. ChartTypeExecute writes
  // back the same numbers. Any other value raises before the logarithmic mark is set.
  switch (FHistogram->LineType()) {
  case 1:
    Action(TMainAction::ChartPolyline)->setChecked(true);
    break;
  case 2:
    Action(TMainAction::ChartColumns)->setChecked(true);
    break;
  default:
    RaiseAssertionFailure(UnitName, 1546);
  }
  Action(TMainAction::Logarithmic)->setChecked(FHistogram->Logarithmic());
}

void TfmQuorvane::ChartTypeExecute() {
  if (!FHistogram) return;
  // Runs after the group has moved the check mark. For example, choosing "Median Columns" leaves
  // columns checked, so SetLineType(2) is called and the floating graph then copies the settings.
  if (Action(TMainAction::ChartPolyline)->isChecked())
    FHistogram->SetLineType(1);
  else if (Action(TMainAction::ChartColumns)->isChecked())
    FHistogram->SetLineType(2);
  else
    RaiseAssertionFailure(UnitName, 1323);
  FFloatingGraph->GetGraphSettings();
}

// The action has already toggled its own check state when this runs, so that state is the new
// scale.
void TfmQuorvane::acLogarithmicExecute() {
  if (!FHistogram) return;
  FHistogram->SetLogarithmic(Action(TMainAction::Logarithmic)->isChecked());
  FFloatingGraph->GetGraphSettings();
}

void TfmQuorvane::acFontExecute() {
  if (!TaskbarDisplayShown()) return;
  // Starts from the display's current font. The non-native dialog is required here, because only
  // Qt's own dialog has child check boxes that findChildren can reach.
  QFontDialog dialog(TaskbarFontToQFont(FTaskbarElement->GetFont()), this);
  dialog.setOption(QFontDialog::DontUseNativeDialog);
  // The display offers name, style and size only: no underline, no strike-out (the
  // dialog's effects box holds just those two).
  for (QCheckBox* effect : dialog.findChildren<QCheckBox*>()) {
    effect->setChecked(false);
    effect->hide();
    if (auto* box = qobject_cast<QGroupBox*>(effect->parentWidget())) box->hide();
  }
  // exec runs a nested message loop, so the tray menu can act while the dialog is open.
  const bool chosen = dialog.exec() == QDialog::Accepted;
  // The tray menu may have switched the display off while the dialog was open.
  if (!chosen || !TaskbarDisplayShown()) return;
  // The flags are cleared on the result as well, so the converted font never carries them,
  // whatever the dialog returns.
  QFont font = dialog.selectedFont();
  font.setUnderline(false);
  font.setStrikeOut(false);
  FTaskbarElement->SetFont(QFontToTaskbarFont(font));
}

// True only when a display element exists and its window exists. Every taskbar call in this file
// checks it first.
bool TfmQuorvane::TaskbarDisplayShown() const { return FTaskbarElement && FTaskbarElement->DisplayExists(); }

void TfmQuorvane::acPreferencesExecute() {
  TfmPreferences dialog(this);
  // The dialog starts from the scheme index in FSettings and from the colors and formats in
  // UISettings.
  dialog.SetSchemeIndex(FSettings.ColorScheme);
  dialog.SetColors(UISettings.RecvColor, UISettings.SendColor, UISettings.BackColor, UISettings.TextColor);
  dialog.SetRateValue(UISettings.RateValue);
  dialog.SetRateFormat(UISettings.RateFormat);
  dialog.SetSizeFormat(UISettings.SizeFormat);
  // Only an accepted dialog copies its values back, field by field, into the same two settings
  // objects.
  if (dialog.exec() == QDialog::Accepted) {
    FSettings.ColorScheme = dialog.SchemeIndex();
    UISettings.RecvColor = dialog.RecvColor();
    UISettings.SendColor = dialog.SendColor();
    UISettings.BackColor = dialog.BackColor();
    UISettings.TextColor = dialog.TextColor();
    UISettings.RateValue = dialog.RateValue();
    UISettings.RateFormat = dialog.RateFormat();
    UISettings.SizeFormat = dialog.SizeFormat();
  }
  // Also after Cancel: the settings are written and applied as they stand.
  SaveSettings();
  ApplySettings();
}

void TfmQuorvane::acAboutExecute() {
  TfmAbout dialog(this);
  dialog.lbWebSite()->BindAction(Action(TMainAction::WebSite));
  dialog.lbContact()->BindAction(Action(TMainAction::ContactUs));
  // A link without an address is not shown.
  dialog.lbWebSite()->setVisible(Action(TMainAction::WebSite)->isVisible());
  dialog.lbContact()->setVisible(Action(TMainAction::ContactUs)->isVisible());
  dialog.exec();
}

// ---------------------------------------------------------------------------
// View switches

void TfmQuorvane::BuildViewSwitches(QWidget& TopControls) {
  // Left of the find box, as high as the box, at least as wide as the design at this
  // resolution and wider where the items' texts need it (the switch's own size).
  const int width = static_cast<int>(std::lround(ViewSwitchWidth * logicalDpiX() / 96.0));
  // The reference cast throws std::bad_cast if TopControls' layout is not a box layout.
  auto& layout = dynamic_cast<QBoxLayout&>(*TopControls.layout());
  int position = 0;
  // Positions 0 and 1 put the name switch first and the state switch second, both ahead of the
  // widgets already in the layout.
  for (auto [view, name] : {std::pair{&FNameSwitch, "FNameSwitch"}, std::pair{&FStateSwitch, "FStateSwitch"}}) {
    *view = new TStateSwitch(&TopControls);
    (*view)->setObjectName(QLatin1StringView(name));
    (*view)->setMinimumWidth(width);
    (*view)->setFixedHeight(edFind->sizeHint().height());
    layout.insertWidget(position++, *view);
  }
  // The items first: the actions select one of them.
  TranslateViewSwitches();
  FNameSwitch->SetAction(FViewAsName);
  FStateSwitch->SetAction(FViewOnline);
}

// Also called again when the language changes. The item order (EXE then Name, All then Online) is
// the order the bound actions select from.
void TfmQuorvane::TranslateViewSwitches() {
  FNameSwitch->SetItems({Translate(u"EXE"), Translate(u"Name")});
  FStateSwitch->SetItems({Translate(u"All"), Translate(u"Online")});
}

// ---------------------------------------------------------------------------
// Languages

void TfmQuorvane::BuildLanguageMenu() {
  // Rebuilding is possible: clear deletes the items the menu made with addAction, and a new group
  // collects the new items.
  FLanguageMenu->clear();
  FLanguageGroup = new QActionGroup(this);
  for (const QString& name : Language().GetLanguages()) {
    QAction* item = FLanguageMenu->addAction(name);
    item->setCheckable(true);
    // The section name travels as data: a caption may be translated or get an accelerator.
    item->setData(name);
    // Marks the item whose name matches the language in use.
    item->setChecked(name == Language().Language());
    FLanguageGroup->addAction(item);
    // The item pointer stays valid as long as the menu holds the item.
    connect(item, &QAction::triggered, this, [this, item] { RunWithErrorBox([&] { LanguageItemClick(*item); }); });
  }
  FLanguageMenu->addSeparator();
  QAction* load = FLanguageMenu->addAction(QStringLiteral("Load From File"));
  load->setObjectName(QStringLiteral("miLoadLanguageFile"));
  connect(load, &QAction::triggered, this, [this] { RunWithErrorBox([this] { LoadLanguageFileClick(); }); });
}

void TfmQuorvane::LanguageItemClick(QAction& Item) {
  // After a language file was loaded, the built-in languages are loaded back before the chosen
  // section is set.
  if (Language().External()) Language().LoadBuiltIn();
  Language().SetLanguage(Item.data().toString());
  TranslateAndApply();
}

void TfmQuorvane::LoadLanguageFileClick() {
  TFileDialogRequest request;
  request.Owner = this;
  request.NameFilters = {QStringLiteral("*.ini")};
  // An empty optional means the dialog was cancelled, and nothing changes.
  const std::optional<QString> path = RunFileDialog(request);
  if (!path) return;
  // A rejected file raises before anything changes.
  Language().LoadFromFile(*path);
  // The file's language is none of the built-in items.
  if (QAction* checked = FLanguageGroup->checkedAction()) checked->setChecked(false);
  TranslateAndApply();
}

// ---------------------------------------------------------------------------
// External commands

void TfmQuorvane::BuildHandlerActions() {
  // Each handler entry becomes an action that stores its list index. At trigger time the index is
  // passed to the Execute member, which looks the entry up again with at(); that throws
  // std::out_of_range rather than reading past the end if the list has shrunk. The same action is
  // added to the menu and to the vector.
  const auto build = [this](const QList<TIniEntry>& Handlers, QMenu& Menu, std::vector<QAction*>& Actions,
                            void (TfmQuorvane::*Execute)(int)) {
    for (int index = 0; index < Handlers.size(); ++index) {
      auto* action = new QAction(Handlers[index].Name, this);
      action->setData(index);
      connect(action, &QAction::triggered, this,
              [this, Execute, index] { RunWithErrorBox([&] { (this->*Execute)(index); }); });
      Menu.addAction(action);
      Actions.push_back(action);
    }
  };
  build(FSettings.ProcessHandlers, *FProcessMenu, FProcessHandlerActions, &TfmQuorvane::ProcessHandlerExecute);
  build(FSettings.ConnectionHandlers, *FConnectionMenu, FConnectionHandlerActions,
        &TfmQuorvane::ConnectionHandlerExecute);
  // Sets the enabled state of the new actions from the current selection.
  UpdateActions();
}

// The command template is copied from the settings before the selection is taken. Each selected
// process fills the template through ResolveExternalCommand. An empty selection runs nothing.
void TfmQuorvane::ProcessHandlerExecute(int Index) {
  const QString commandTemplate = FSettings.ProcessHandlers.at(Index).Value;
  TObjectSelection<TProcessSelected> selection;
  SelectProcesses(selection);
  // Each runs before the next is read; the first failure shows and ends the rest.
  for (const auto& entry : selection)
    RunExternalCommand(ResolveExternalCommand(commandTemplate, *entry->Process), ShellOpen);
}

// The same as for processes, with each selected connection filling the template one at a time, in
// selection order.
void TfmQuorvane::ConnectionHandlerExecute(int Index) {
  const QString commandTemplate = FSettings.ConnectionHandlers.at(Index).Value;
  TObjectSelection<TConnectionSelected> selection;
  SelectConnections(selection);
  for (const auto& entry : selection)
    RunExternalCommand(ResolveExternalCommand(commandTemplate, *entry->Connection), ShellOpen);
}
