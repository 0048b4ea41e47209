#include "GUI.Main.h"

#include "Common.Catalogue.h"
#include "Common.Exceptions.h"
#include "Common.Lang.h"
#include "Common.Types.h"
#include "Common.UIFormat.h"
#include "GUI.Desktop.h"
#include "GUI.VisibleText.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr std::string_view UnitName = "GUI.Main";
constexpr QStringView ApplicationTitle = u"Quorvane";
constexpr int TimerIntervalMs = 1000;
constexpr int ReconnectEveryTicks = 60;
constexpr int DesignWidth = 760;
constexpr int DesignHeight = 540;
constexpr int DesignBottomHeight = 130;
// More rows than the floating graph's window shows on any screen.
constexpr size_t FloatingGraphIconRows = 64;
// More rows than the floating graph's window could show on any screen at its smallest icons.
constexpr size_t FloatingGraphRows = 512;

constexpr QStringView MismatchLine1 = u"You are trying to connect to a different version of %s.";
constexpr QStringView MismatchLine2 = u"The service version on %s is %s while the management console version is %s.";
constexpr QStringView MismatchLine3 = u"Please update your installation to the newest version.";
constexpr QStringView KeyUnreadableText =
    u"The key that protects the remembered passwords could not be read (%s). The stored passwords are kept as they "
    u"are: give them again with Reconnect, or put the key file back and start the console again.";

QString ReadText(const TXMLReader& Reader, const char* Name) { return QString::fromStdString(Reader.ReadString(Name)); }

QAction* CheckAction(QObject* Owner, QStringView Text) {
  auto* action = new QAction(Text.toString(), Owner);
  action->setCheckable(true);
  action->setChecked(true);
  return action;
}

// The display settings between the stored record and the ones in force (the same names
// on both sides).
template <typename TFrom, typename TTo> void CopyDisplaySettings(const TFrom& From, TTo& To) {
  To.RecvColor = From.RecvColor;
  To.SendColor = From.SendColor;
  To.BackColor = From.BackColor;
  To.TextColor = From.TextColor;
  To.RateValue = From.RateValue;
  To.SizeFormat = From.SizeFormat;
  To.RateFormat = From.RateFormat;
  To.TickWidth = From.TickWidth;
}

} // namespace

TfmQuorvane::TfmQuorvane(TdmMain& DataModule, TMainWindowParts Parts)
    : FDataModule(DataModule), FParts(std::move(Parts)),
      FFloatingGraph(FParts.FloatingGraph ? FParts.FloatingGraph : &FNoFloatingGraph),
      FModel(std::make_unique<TTreeModel>()) {
  setWindowTitle(ApplicationTitle.toString());
  BuildWindow();
  if (FParts.CreateFloatingGraph) {
    FOwnedFloatingGraph = FParts.CreateFloatingGraph(*this);
    FFloatingGraph = FOwnedFloatingGraph.get();
  }
  LoadSettings();
  BuildLanguageMenu();
  BuildHandlerActions();
  ApplySettings();
  // Once the message loop runs: the texts in the chosen language, then the settings as
  // the window now holds them.
  QTimer::singleShot(0, this, [this] {
    TranslateAndApply();
    if (FFloatingGraph->AutoOpen()) FFloatingGraph->ShowGraph();
    // Started hidden ("-auto") where no notification area could bring it back: minimised.
    if (!isVisible() && !TrayAvailable()) showMinimized();
  });
  tmMain.setInterval(TimerIntervalMs);
  connect(&tmMain, &QTimer::timeout, this, [this] { RunWithErrorBox([this] { tmMainTimer(); }); });
  tmMain.start();
}

TfmQuorvane::~TfmQuorvane() {
  tmMain.stop();
  // The floating graph shows the view's icons and copies the chart's settings.
  FFloatingGraph = &FNoFloatingGraph;
  FOwnedFloatingGraph.reset();
  // The view goes before the model and icons it shows; then the devices (and their
  // workers) with the model.
  delete FMainView;
  FMainView = nullptr;
  FModel.reset();
  // The name switch is the window's; without it the program's lists show file names.
  ViewAsName = false;
}

void TfmQuorvane::BuildWindow() {
  FProcessIcons = std::make_unique<TProcessIcon>(TMainView::SmallIconSize(*this));
  FSplitter = new QSplitter(Qt::Vertical, this);
  FMainView = new TMainView(*FModel, *FProcessIcons, FSplitter);
  FMainView->setObjectName(QStringLiteral("stMainView"));
  pnBottom = new QWidget(FSplitter);
  pnBottom->setObjectName(QStringLiteral("pnBottom"));
  auto* bottomLayout = new QVBoxLayout(pnBottom);
  bottomLayout->setContentsMargins(0, 0, 0, 0);
  if (FParts.BottomChart) {
    FBottomChart = FParts.BottomChart;
    if (FParts.BottomChartWidget) bottomLayout->addWidget(FParts.BottomChartWidget);
  } else {
    FHistogram = new THistogram(pnBottom);
    FHistogram->setObjectName(QStringLiteral("FBottomChart"));
    FHistogram->SetShowScrollTime(false);
    FHistogram->ShowTimeAxis = true;
    FHistogram->SetLineType(1); // the main window shows lines or columns, never the bare chart
    bottomLayout->addWidget(FHistogram);
    FBottomChart = FHistogram;
  }
  FSplitter->setStretchFactor(0, 1);
  FSplitter->setStretchFactor(1, 0);
  FSplitter->setChildrenCollapsible(false);
  // The find box above the tree: processes whose name lacks its text are hidden.
  auto* pnTopControls = new QWidget(this);
  pnTopControls->setObjectName(QStringLiteral("pnTopControls"));
  auto* topLayout = new QHBoxLayout(pnTopControls);
  topLayout->setContentsMargins(4, 4, 4, 4);
  edFind = new QLineEdit(pnTopControls);
  edFind->setObjectName(QStringLiteral("edFind"));
  edFind->setPlaceholderText(QStringLiteral("Find..."));
  edFind->setClearButtonEnabled(true);
  topLayout->addStretch(1);
  topLayout->addWidget(edFind);
  connect(edFind, &QLineEdit::textChanged, this, [this](const QString& Text) { FMainView->ApplyFilter(Text); });
  auto* central = new QWidget(this);
  auto* centralLayout = new QVBoxLayout(central);
  centralLayout->setContentsMargins(0, 0, 0, 0);
  centralLayout->setSpacing(0);
  centralLayout->addWidget(pnTopControls);
  centralLayout->addWidget(FSplitter, 1);
  setCentralWidget(central);

  FMainView->SetBottomChart(FBottomChart);
  FMainView->SetLargeFlowCompletion(Completion(&TfmQuorvane::BottomChartLargeFlowReply));
  FMainView->SetOnExpandProcess([this](TNodeId Process) { RequestConnections(Process); });

  FViewOnline = CheckAction(this, u"Online");
  FViewAsName = CheckAction(this, u"Name");
  FViewChart = CheckAction(this, u"Chart");
  FViewToolbar = CheckAction(this, u"Toolbar");
  FTaskbar = CheckAction(this, u"Display Speed in Taskbar");
  FShowApp = new QAction(QStringLiteral("Show Quorvane"), this);
  FExitApp = new QAction(QStringLiteral("Exit"), this);
  connect(FShowApp, &QAction::triggered, this, [this] { ShowApp(); });
  connect(FExitApp, &QAction::triggered, this, [this] { ExitApp(); });
  connect(FViewOnline, &QAction::triggered, this, [this] { RunWithErrorBox([this] { PollProcessTables(); }); });
  for (QAction* option : {FViewAsName, FViewChart, FViewToolbar, FTaskbar})
    connect(option, &QAction::triggered, this, [this] {
      RunWithErrorBox([this] {
        SaveSettings();
        ApplySettings();
      });
    });
  // The tree shows the other names at once; the poll brings the online filter's view.
  connect(FViewAsName, &QAction::triggered, this, [this] { RunWithErrorBox([this] { PollProcessTables(); }); });
  BuildViewSwitches(*pnTopControls);

  BuildObjectActions();
  FTrayIcon = std::make_unique<TTrayIcon>(FDataModule.Image(QStringLiteral("Common\\logo")));
  connect(FTrayIcon.get(), &TTrayIcon::DoubleClicked, this, [this] { ShowApp(); });
  BuildMenus();
}

TCommandCompleteEvent TfmQuorvane::Completion(TCompletion Handler) {
  return [this, Handler](TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context) {
    (this->*Handler)(Sender, Reader, Context);
  };
}

// ---------------------------------------------------------------------------
// Queries

std::vector<TNodeId> TfmQuorvane::GetDevicesByState(TDeviceState State) const {
  std::vector<TNodeId> devices;
  for (const TNodeId device : FModel->Devices())
    if (FModel->DeviceOf(device).State() == State) devices.push_back(device);
  return devices;
}

bool TfmQuorvane::AnyReadyDevice() const { return !GetDevicesByState(dsReady).empty(); }

void TfmQuorvane::ValidateContext(const TCommandContext& Context, TNodeKind Kind) const {
  Assert(Context.Kind() == ckNode, UnitName, 1303);
  const TNodeId id = Context.NodeId();
  if (!FModel->Contains(id) || FModel->NodeKind(id) != Kind) throw EAbort("Operation aborted");
}

TNodeId TfmQuorvane::DeviceNodeOf(const TNodeDevice& Device) const {
  for (const TNodeId node : FModel->Devices())
    if (&FModel->DeviceOf(node) == &Device) return node;
  return 0;
}

// ---------------------------------------------------------------------------
// Requests

TNodeId TfmQuorvane::AddDevice(const QString& Host, const QString& Nick, const QString& Password) {
  std::shared_ptr<TNodeDevice> device = TNodeDevice::Create(Host, Password);
  device->SetNick(Nick);
  device->SetOnChange([this](TNodeDevice& Sender) { DeviceChanged(Sender); });
  return FModel->AddDevice(std::move(device));
}

void TfmQuorvane::Connect(TNodeId DeviceNode) {
  TNodeDevice& device = FModel->DeviceOf(DeviceNode);
  device.SetState(dsConnecting);
  device.AddCommand(XmlSessionSetup, {}, {}, Completion(&TfmQuorvane::SessionSetupReply),
                    TCommandContext::Node(DeviceNode));
  DeviceChanged(device);
}

void TfmQuorvane::ReconnectOffline() {
  // A service's refusal is respected: its wait, and a refused password is not sent again.
  for (const TNodeId device : GetDevicesByState(dsNotConnected))
    if (FModel->DeviceOf(device).MayRetryLogin()) Connect(device);
}

void TfmQuorvane::PollProcessTables() {
  // Marks of devices no longer in the tree go.
  std::erase_if(FPollsInFlight, [this](TNodeId Device) { return !FModel->Contains(Device); });
  for (const TNodeId device : GetDevicesByState(dsReady)) {
    if (!FPollsInFlight.insert(device).second) continue;
    TNodeDevice& sender = FModel->DeviceOf(device);
    // The rows are read on the worker: a large table costs the main thread only its merge.
    sender.AddCommand(XmlGetProcessTable, {QString::fromLatin1(NodeOnline)}, {FViewOnline->isChecked()},
                      Completion(&TfmQuorvane::ProcessTableReply), TCommandContext::Node(device),
                      TCommandPriority::cpNormal, [&sender](TCommandReader& Reader) {
                        size_t sent = 0;
                        std::vector<std::unique_ptr<TNodeProcess>> rows = ReadProcessRows(Reader, &sender, &sent);
                        return std::make_unique<TProcessRows>(std::move(rows), sent);
                      });
  }
}

void TfmQuorvane::RequestConnections(TNodeId ProcessNode) {
  const TNodeProcess& process = FModel->ProcessOf(ProcessNode);
  process.AddCommand(XmlGetConnections, {QString::fromLatin1(NodePid)}, {process.ProcessID()},
                     Completion(&TfmQuorvane::ConnectionsReply), TCommandContext::Node(ProcessNode));
}

void TfmQuorvane::RefreshAfterCommand(TNodeDevice&, TCommandReader&, const TCommandContext&) { PollProcessTables(); }

void TfmQuorvane::tmMainTimer() {
  PollProcessTables();
  StepTotals();
  if (FTimerCount % ReconnectEveryTicks == 0) ReconnectOffline();
  ++FTimerCount;
}

// ---------------------------------------------------------------------------
// Completions

void TfmQuorvane::DeviceChanged(TNodeDevice& Device) {
  const TNodeId node = DeviceNodeOf(Device);
  if (node == 0) return;
  // A device that is no longer ready gets polled afresh once it is ready again.
  if (Device.State() != dsReady) FPollsInFlight.erase(node);
  FModel->NodeChanged(node);
  // The chart's title is the focused node's name, which a device's state changes.
  FMainView->RetitleBottomChart();
  UpdateActionsSoon();
}

void TfmQuorvane::SessionSetupReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context) {
  ValidateContext(Context, nkDevice);
  const QString version = ReadText(Reader, NodeVersion);
  const QString nodeName = ReadText(Reader, NodeNodename);
  if (version != QString::fromStdString(GetVersionString())) {
    Sender.SetState(dsVersionMismatch);
    Sender.Disconnect();
    ShowVersionMismatch(nodeName, version);
    return;
  }
  Sender.SetNodeName(nodeName);
  Sender.SetState(dsReady);
  {
    const TXMLBaseIO::TPushedNode settings(Reader);
    Reader.SelectNode(NodeSettings);
    Sender.Settings().SetPassword(Sender.Password().toStdString());
    Sender.Settings().SetFilterUsed(Reader.ReadBool(NodeFiltered));
    Sender.Settings().SetMonthStarts(static_cast<TDayOfMonth>(Reader.ReadInteger(NodeMStarts)));
  }
  {
    const TXMLBaseIO::TPushedNode limits(Reader);
    Reader.SelectNode(NodeLimits);
    Sender.RecvLimit = Reader.ReadInteger(NodeRecvLimit);
    Sender.SendLimit = Reader.ReadInteger(NodeSendLimit);
    Sender.RecvDelay = Reader.ReadInteger(NodeRecvDelay);
    Sender.SendDelay = Reader.ReadInteger(NodeSendDelay);
    Sender.CtrlType = static_cast<TCtrlType>(static_cast<uint8_t>(Reader.ReadInteger(NodeCtrlType)));
  }
  PollProcessTables();
  Sender.AddCommand(XmlGetLargeFlow, {QString::fromLatin1(NodeType)}, {QString::fromLatin1(LargeFlowHost)},
                    Completion(&TfmQuorvane::DeviceLargeFlowReply), NoContext());
  // The focused node's history could not be asked for while its service was not ready.
  const TNodeId focused = FMainView->FocusedNode();
  if (focused != 0 && FModel->Contains(focused) && &FModel->OwningDeviceOf(focused) == &Sender)
    FMainView->ReloadBottomChart();
}

void TfmQuorvane::ShowVersionMismatch(const QString& NodeName, const QString& Version) {
  // Filled in one pass: a computer name holding "%s" or "%1" stays as it is; the box
  // shows plain text, so a name holding markup shows as typed.
  const QString separator = QStringLiteral("\r\n\r\n");
  const QString text =
      Translate(MismatchLine1) + separator + Translate(MismatchLine2) + separator + Translate(MismatchLine3);
  TDialogMessage::Warning(text, {ApplicationTitle.toString(), VisibleText(NodeName), VisibleText(Version),
                                 QString::fromStdString(GetVersionString())});
}

void TfmQuorvane::DeviceLargeFlowReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context) {
  Assert(Context.Kind() == ckNone, UnitName, 2101);
  Sender.RecvLargeFlow().SetAsString(Reader.ReadString(NodeRecvFlow));
  Sender.SendLargeFlow().SetAsString(Reader.ReadString(NodeSendFlow));
  UpdateLargeTotals();
}

void TfmQuorvane::BottomChartLargeFlowReply(TNodeDevice&, TCommandReader& Reader, const TCommandContext&) {
  TFlowInfo recv = TFlowInfo::CreateLarge();
  TFlowInfo send = TFlowInfo::CreateLarge();
  recv.SetAsString(Reader.ReadString(NodeRecvFlow));
  send.SetAsString(Reader.ReadString(NodeSendFlow));
  FBottomChart->Load(recv, send);
}

// ---------------------------------------------------------------------------
// Derived data

void TfmQuorvane::StepTotals() {
  TFlowInfo recv = TFlowInfo::CreateSmall();
  TFlowInfo send = TFlowInfo::CreateSmall();
  for (const TNodeId node : GetDevicesByState(dsReady)) {
    TNodeDevice& device = FModel->DeviceOf(node);
    recv.SumUp(device.RecvFlow());
    send.SumUp(device.SendFlow());
    // Each service's two-hour history moves on with the graph's, so that the sum loaded
    // when another service connects is of now, not of when this one connected.
    device.RecvLargeFlow().MoveThenSet(device.RecvFlow().GetItem(0));
    device.SendLargeFlow().MoveThenSet(device.SendFlow().GetItem(0));
  }
  FFloatingGraph->Step(recv.GetItem(0), send.GetItem(0));
  if (FTaskbarElement) FTaskbarElement->Step(recv.GetItem(0), send.GetItem(0));
}

void TfmQuorvane::StepBottomChart(TNodeKind Kind, TNodeId MergedParent) {
  // Only the merge that carries the focused node steps the chart: with several devices
  // every other merge of the same kind would push a sample of its own.
  const TNodeId focused = FMainView->FocusedNode();
  if (focused == 0 || !FModel->Contains(focused) || FModel->NodeKind(focused) != Kind) return;
  const TNodeId owner = Kind == nkDevice ? focused : FModel->ParentOf(focused);
  if (owner != MergedParent) return;
  switch (Kind) {
  case nkDevice: {
    TNodeDevice& device = FModel->DeviceOf(focused);
    FBottomChart->Step(device.RecvFlow().GetItem(0), device.SendFlow().GetItem(0));
    break;
  }
  case nkProcess: {
    const TNodeProcess& process = FModel->ProcessOf(focused);
    FBottomChart->Step(process.RecvFlow.GetItem(0), process.SendFlow.GetItem(0));
    break;
  }
  case nkConnection: {
    const TNodeConnection& connection = FModel->ConnectionOf(focused);
    FBottomChart->Step(connection.RecvFlow.GetItem(0), connection.SendFlow.GetItem(0));
    break;
  }
  }
}

void TfmQuorvane::UpdateFloatingGraph() {
  struct TRanked {
    const TNodeProcess* Process;
    TNodeId Device;
    uint64_t Rate;
  };
  std::vector<TRanked> processes;
  for (const TNodeId device : GetDevicesByState(dsReady))
    for (const auto& [node, process] : FModel->ProcessesOf(device))
      processes.push_back({process, device, process->RecvFlow.GetRate() + process->SendFlow.GetRate()});
  // The graph draws the busiest rows its window holds and sums every row's rates. Idle
  // processes beyond the rows any window shows add nothing to either: on a computer with
  // many thousands of them they are left out rather than named and sorted.
  const auto busy =
      std::partition(processes.begin(), processes.end(), [](const TRanked& Ranked) { return Ranked.Rate > 0; });
  const size_t kept = std::max<size_t>(size_t(busy - processes.begin()), std::min(processes.size(), FloatingGraphRows));
  processes.resize(kept);
  std::sort(processes.begin(), processes.end(),
            [](const TRanked& Left, const TRanked& Right) { return Left.Rate > Right.Rate; });
  std::vector<TProcessViewItem> items;
  items.reserve(processes.size());
  for (const TRanked& ranked : processes) {
    // Icons only for the rows the graph can show: asking for every program's would queue
    // a request per program.
    const TImageRef image = items.size() < FloatingGraphIconRows
                                ? FModel->ProcessImageIndex(*ranked.Process, ranked.Device)
                                : TImageRef{ilTreeView, tiConsole};
    items.push_back(
        {ranked.Process->ToString(), image, ranked.Process->SendFlow.GetRate(), ranked.Process->RecvFlow.GetRate()});
  }
  FFloatingGraph->UpdateProcessView(items);
}

void TfmQuorvane::UpdateLargeTotals() {
  TFlowInfo recv = TFlowInfo::CreateLarge();
  TFlowInfo send = TFlowInfo::CreateLarge();
  for (const TNodeId node : GetDevicesByState(dsReady)) {
    TNodeDevice& device = FModel->DeviceOf(node);
    recv.SumUp(device.RecvLargeFlow());
    send.SumUp(device.SendLargeFlow());
  }
  FFloatingGraph->Load(recv, send);
  FSmallRecvFlow.SetData(recv.GetData());
  FSmallSendFlow.SetData(send.GetData());
  if (FTaskbarElement) FTaskbarElement->Load(FSmallRecvFlow, FSmallSendFlow);
}

// ---------------------------------------------------------------------------
// Settings

void TfmQuorvane::FillDefaults(TConsoleSettings& Settings) const {
  const double scale = Language().WindowScale();
  Settings.Lang = Language().Language();
  Settings.Width = static_cast<int32_t>(std::lround(DesignWidth * scale));
  Settings.Height = static_cast<int32_t>(std::lround(DesignHeight * scale));
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, Settings.Width, Settings.Height);
  Settings.Left = available.width() / 2 - Settings.Width / 2;
  Settings.Top = available.height() / 2 - Settings.Height / 2;
  Settings.BottomHeight = DesignBottomHeight;
  const QHeaderView& header = *FMainView->header();
  Settings.Columns.resize(TreeColumnCount);
  for (int column = 0; column < TreeColumnCount; ++column)
    Settings.Columns[size_t(column)] = {true, FMainView->DefaultColumnWidth(column), header.visualIndex(column)};
}

void TfmQuorvane::LoadSettings() {
  TConsoleSettings settings;
  FillDefaults(settings);
  try {
    LoadConsoleSettingsFile(settings, FParts.SettingsPath);
    FSettingsReadable = true;
  } catch (const std::exception& Error) {
    // The window still opens, with the defaults; the operator learns why, and the file
    // is left as it is rather than overwritten with the defaults.
    TDialogMessage::Error(QString::fromUtf8(Error.what()));
  }
  ApplyLoadedSettings(settings);
  FSettings = std::move(settings);
  for (const TRememberedDevice& remembered : FSettings.Devices) {
    const TNodeId node = AddDevice(remembered.Host, remembered.Nick, remembered.Password);
    if (!remembered.PasswordUnreadable()) {
      Connect(node);
      continue;
    }
    // An empty password in place of the stored one would be refused, and count as a
    // failed login: the device waits for the operator's.
    FModel->DeviceOf(node).SetPasswordUnreadable(remembered.StoredPassword);
    DeviceChanged(FModel->DeviceOf(node));
  }
  if (!FSettings.KeyProblem.isEmpty())
    // Once the window is up: the stored passwords are kept, and the operator asked for them.
    QTimer::singleShot(0, this, [this] {
      RunWithErrorBox([this] { TDialogMessage::Warning(Translate(KeyUnreadableText), {FSettings.KeyProblem}); });
    });
}

void TfmQuorvane::ApplyLoadedSettings(const TConsoleSettings& Settings) {
  if (Settings.Lang != Language().Language()) {
    try {
      Language().SetLanguage(Settings.Lang);
    } catch (const std::exception&) {
      // The language table lacks it: the default language stays.
    }
  }
  setGeometry(Settings.Left, Settings.Top, Settings.Width, Settings.Height);
  // A window minimised at exit opens normal.
  if (Settings.State == WindowStateMaximized) setWindowState(Qt::WindowMaximized);
  FSplitter->setSizes({std::max(1, Settings.Height - Settings.BottomHeight), Settings.BottomHeight});
  ApplyColumns(Settings.Columns);
  FColumnsMenu->clear();
  FMainView->BuildColumnsMenu(*FColumnsMenu);
  FViewChart->setChecked(Settings.ViewChart);
  FViewAsName->setChecked(Settings.ViewAsName);
  FViewOnline->setChecked(Settings.ViewOnline);
  FViewToolbar->setChecked(Settings.ViewToolbar);
  FTaskbar->setChecked(Settings.Taskbar);
  CopyDisplaySettings(Settings, UISettings);
  if (FHistogram) {
    FHistogram->SetLineType(static_cast<uint8_t>(Settings.LineType));
    FHistogram->SetLogarithmic(Settings.Logarithmic);
  }
  FTrayWarning = Settings.TrayWarning;
}

void TfmQuorvane::ApplyColumns(const std::vector<TColumnSettings>& Columns) {
  QHeaderView& header = *FMainView->header();
  const int count = std::min<int>(TreeColumnCount, static_cast<int>(Columns.size()));
  for (int column = 0; column < count; ++column) {
    header.resizeSection(column, Columns[size_t(column)].Width);
    FMainView->setColumnHidden(column, !Columns[size_t(column)].Visible);
  }
  // Positions from the left: each column moves to its place once those before it stand.
  for (int position = 0; position < count; ++position)
    for (int column = 0; column < count; ++column)
      if (Columns[size_t(column)].Position == position) header.moveSection(header.visualIndex(column), position);
}

void TfmQuorvane::SaveSettings() {
  if (!FSettingsReadable) return;
  TConsoleSettings settings = FSettings;
  settings.State = isMaximized() ? WindowStateMaximized : isMinimized() ? WindowStateMinimized : WindowStateNormal;
  if (settings.State == WindowStateNormal) {
    const QRect bounds = geometry();
    settings.Left = bounds.left();
    settings.Top = bounds.top();
    settings.Width = bounds.width();
    settings.Height = bounds.height();
  }
  if (pnBottom->isVisible()) settings.BottomHeight = pnBottom->height();
  const QHeaderView& header = *FMainView->header();
  settings.Columns.resize(TreeColumnCount);
  for (int column = 0; column < TreeColumnCount; ++column)
    settings.Columns[size_t(column)] = {!FMainView->isColumnHidden(column), header.sectionSize(column),
                                        header.visualIndex(column)};
  settings.ViewChart = FViewChart->isChecked();
  settings.ViewAsName = FViewAsName->isChecked();
  settings.ViewOnline = FViewOnline->isChecked();
  settings.ViewToolbar = FViewToolbar->isChecked();
  CopyDisplaySettings(UISettings, settings);
  if (FHistogram) {
    settings.LineType = FHistogram->LineType();
    settings.Logarithmic = FHistogram->Logarithmic();
  }
  settings.TrayWarning = FTrayWarning;
  settings.Taskbar = FTaskbar->isChecked();
  settings.Devices.clear();
  for (const TNodeId node : FModel->Devices()) {
    const TNodeDevice& device = FModel->DeviceOf(node);
    settings.Devices.push_back({device.Host(), device.Nick(), device.Password(), device.StoredPassword()});
  }
  settings.Lang = Language().Language();
  settings.LanguageExternal = Language().External();
  SaveConsoleSettingsFile(settings, FParts.SettingsPath);
  FSettings = std::move(settings);
}

void TfmQuorvane::ApplySettings() {
  ViewAsName = FViewAsName->isChecked();
  pnBottom->setVisible(FViewChart->isChecked());
  FToolbar->setVisible(FViewToolbar->isChecked());
  if (FHistogram) {
    FHistogram->SetRecvColor(UISettings.RecvColor);
    FHistogram->SetSendColor(UISettings.SendColor);
    FHistogram->SetBackColor(UISettings.BackColor);
    FHistogram->SetTextColor(UISettings.TextColor);
    switch (UISettings.RateValue) {
    case rvBytes:
      FHistogram->SetMultiplier(1024);
      break;
    case rvBits:
      FHistogram->SetMultiplier(1000);
      break;
    default:
      RaiseAssertionFailure("GUI.Main", 1255);
    }
    FFloatingGraph->GetGraphSettings();
  }
  if (FTaskbar->isChecked() && !FTaskbarElement && FParts.CreateTaskbarDisplay) {
    FTaskbarElement = FParts.CreateTaskbarDisplay();
    if (FTaskbarElement) {
      // A right click on the display offers the notification-area menu.
      FTaskbarElement->SetPopupMenu(&FTrayIcon->Menu());
      FTaskbarElement->Load(FSmallRecvFlow, FSmallSendFlow);
    }
  } else if (!FTaskbar->isChecked()) {
    FTaskbarElement.reset();
  }
  if (FTaskbarElement) {
    if (FTaskbarElement->DisplayExists())
      Action(TMainAction::Transparent)->setChecked(FTaskbarElement->GetTransparent());
    FTaskbarElement->Update();
  }
  FMainView->FitValueColumnsToUnits();
  FMainView->viewport()->update();
}

void TfmQuorvane::TranslateAndApply() {
  RunWithErrorBox([this] {
    FDataModule.TranslateComponentTree(this);
    TranslateViewSwitches();
    SaveSettings();
    ApplySettings();
  });
}

// ---------------------------------------------------------------------------
// Showing, closing, exiting

void TfmQuorvane::ShowApp() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void TfmQuorvane::ExitApp() {
  FExiting = true;
  close();
}

void TfmQuorvane::closeEvent(QCloseEvent* Event) {
  RunWithErrorBox([this] { SaveSettings(); });
  if (FExiting) {
    Event->accept();
    QApplication::quit();
    return;
  }
  // Closing only hides: the icon, the timer and the workers run on. Without a
  // notification area a hidden window could not be brought back: it is minimised, also
  // when the user closes it while minimised (from the task list). A minimised window that
  // the application itself closes as it quits (a close that is not spontaneous), or that
  // the end of the desktop session closes, hides as before, so that the quit can go
  // through.
  Event->ignore();
  if (TrayAvailable() || qApp->isSavingSession() || (isMinimized() && !Event->spontaneous()))
    hide();
  else
    showMinimized();
}

bool TfmQuorvane::TrayAvailable() const { return FParts.TrayAvailable && FParts.TrayAvailable(); }

void TfmQuorvane::hideEvent(QHideEvent* Event) {
  QMainWindow::hideEvent(Event);
  // Minimising hides the window spontaneously; only closing to the icon warns, and only
  // where there is an icon.
  if (Event->spontaneous() || !TrayAvailable()) return;
  ShowTrayWarning(FTrayWarning, FExiting, FParts.Balloon ? *FParts.Balloon : *FTrayIcon);
}
