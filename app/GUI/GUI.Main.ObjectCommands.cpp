// The main window's commands on the selected processes and connections: limits,
// priority, pinning, skipping, ending, properties, usage and the program's folder.
#include "GUI.Main.h"

#include "Common.Catalogue.h"
#include "Common.Exceptions.h"
#include "Common.Lang.h"
#include "GUI.Desktop.h"
#include "GUI.ObjectProperties.h"
#include "GUI.SetObjectLimit.h"
#include "GUI.VisibleText.h"

#include <QFileInfo>

#include <map>

namespace {

// Names this unit in every assertion raised here, with a number that tells the checks apart (2201
// to 2203 for the selections, 2210 for a node of the wrong kind, 2220 for a reply without its
// pending commands, 2230, 2240 and 2241 for an action with no choice).
constexpr std::string_view UnitName = "GUI.Main";

// Asked once for each critical process in the selection, before the general question; %s takes
// that process's text.
constexpr QStringView CriticalQuestion =
    u"%s is a system process. Ending this process may cause problems and is not recommended. Continue?";
// Asked once for the whole selection; %s takes the joined names of every selected process.
constexpr QStringView EndQuestion = u"End %s?";
// The text of the exception that stops acOpenFileLocationExecute; %s takes the visible form of the
// path.
constexpr QStringView FileMissing = u"The file \"%s\" does not exist";

// Turns the wire's node names, kept as C strings, into the QStrings that AddCommand takes, reading
// them as Latin-1.
QString Latin(const char* Name) { return QString::fromLatin1(Name); }

} // namespace

// A command for one process, kept while a dialog is open. The wire names a process by
// its pid alone, and a pid freed while the dialog was open may be taken by another
// program: the command goes out only when the service still lists the pid with the
// row and file the snapshot copied.
struct TfmQuorvane::TPendingCommand {
  // Weak, so that a device removed while the dialog was open is not kept alive;
  // QueueWhenStillRunning drops its commands.
  std::weak_ptr<TNodeDevice> Device;
  // Becomes the node context of RefreshAfterCommand, which polls the process tables again once the
  // command is answered.
  TNodeId DeviceNode = 0;
  // RowId, ProcessID and FileName together form the key that PendingCommandsReply looks up among
  // the running processes.
  uint64_t RowId = 0;
  uint32_t ProcessID = 0;
  QString FileName;
  // Stays invalid until the action fills in the command, its names and its values once the dialog
  // is accepted.
  TXMLCommand Command = XmlInvalidCommand;
  // Names and Values go by position: the value at index i belongs to the name at index i.
  QStringList Names;
  TVariantDynArray Values;
};

namespace {

// The commands waiting for one device's process table; the request's context owns them.
struct TPendingCommands final : TContextObject {
  // In selection order; PendingCommandsReply sends them to the device in this order, skipping
  // those whose process has ended.
  std::vector<TfmQuorvane::TPendingCommand> Commands;
};

} // namespace

// ---------------------------------------------------------------------------
// Selections

template <typename TFill> void TfmQuorvane::SelectInto(TNodeKind Kind, TFill Fill) const {
  // Walks the view's selected nodes, asserting that each is of Kind, so a selection never mixes
  // devices, processes and connections.
  for (const TNodeId node : FMainView->SelectedNodes()) {
    Assert(FModel->NodeKind(node) == Kind, UnitName, 2210);
    Fill(node);
  }
}

bool TfmQuorvane::SelectDevices(TObjectSelection<TDeviceSelected>& List) const {
  // The caller passes an empty list; the result is true only when at least one device was
  // selected.
  Assert(List.IsEmpty(), UnitName, 2201);
  SelectInto(nkDevice,
             [&](TNodeId Node) { List.Add(std::make_unique<TDeviceSelected>(FModel->DeviceOf(Node), Node)); });
  return !List.IsEmpty();
}

bool TfmQuorvane::SelectProcesses(TObjectSelection<TProcessSelected>& List) const {
  Assert(List.IsEmpty(), UnitName, 2202);
  SelectInto(nkProcess, [&](TNodeId Node) {
    const TNodeProcess& process = FModel->ProcessOf(Node);
    const TNodeId device = FModel->ParentOf(Node);
    // A process's device is its parent node; the entry holds that device and its node.
    TProcessSelected& entry = List.Add(std::make_unique<TProcessSelected>(FModel->DeviceOf(device), device));
    entry.RowId = process.RowId();
    entry.ProcessID = process.ProcessID();
    // A raw pointer into the model: it is good only while the node stands, which is why the
    // commands copy what they need before any dialog.
    entry.Process = &process;
  });
  return !List.IsEmpty();
}

bool TfmQuorvane::SelectConnections(TObjectSelection<TConnectionSelected>& List) const {
  Assert(List.IsEmpty(), UnitName, 2203);
  SelectInto(nkConnection, [&](TNodeId Node) {
    const TNodeConnection& connection = FModel->ConnectionOf(Node);
    // A connection hangs under its process, which hangs under its device: the device is the
    // grandparent.
    const TNodeId device = FModel->ParentOf(FModel->ParentOf(Node));
    TConnectionSelected& entry = List.Add(std::make_unique<TConnectionSelected>(FModel->DeviceOf(device), device));
    entry.Process = connection.NodeProcess();
    // A connection without a process gets pid 0.
    entry.ProcessID = connection.NodeProcess() ? connection.NodeProcess()->ProcessID() : 0;
    entry.Hash = connection.Hash();
    entry.Connection = &connection;
  });
  return !List.IsEmpty();
}

namespace {

template <typename TObject, typename TOf>
bool AllOfKind(const std::vector<TNodeId>& Nodes, const TTreeModel& Model, TNodeKind Kind, TOf Of,
               const std::function<bool(const TObject&)>& Test) {
  // An empty selection yields false; otherwise the loop stops at the first node of another kind or
  // the first that fails Test.
  if (Nodes.empty()) return false;
  for (const TNodeId node : Nodes)
    if (Model.NodeKind(node) != Kind || !Test(Of(node))) return false;
  return true;
}

} // namespace

bool TfmQuorvane::AllSelectedDevices(const std::function<bool(const TNodeDevice&)>& Test) const {
  return AllOfKind<TNodeDevice>(
      FMainView->SelectedNodes(), *FModel, nkDevice,
      [this](TNodeId Node) -> const TNodeDevice& { return FModel->DeviceOf(Node); }, Test);
}

bool TfmQuorvane::AllSelectedProcesses(const std::function<bool(const TNodeProcess&)>& Test) const {
  return AllOfKind<TNodeProcess>(
      FMainView->SelectedNodes(), *FModel, nkProcess,
      [this](TNodeId Node) -> const TNodeProcess& { return FModel->ProcessOf(Node); }, Test);
}

bool TfmQuorvane::AllSelectedConnections(const std::function<bool(const TNodeConnection&)>& Test) const {
  return AllOfKind<TNodeConnection>(
      FMainView->SelectedNodes(), *FModel, nkConnection,
      [this](TNodeId Node) -> const TNodeConnection& { return FModel->ConnectionOf(Node); }, Test);
}

// Fills the facts the actions are enabled by: the ready-device and taskbar flags always, and for a
// selection its kind plus one facts record per node.
TSelectionSummary TfmQuorvane::SummarizeSelection() const {
  TSelectionSummary summary;
  summary.AnyReadyDevice = AnyReadyDevice();
  summary.TaskbarDisplay = TaskbarDisplayShown();
  const std::vector<TNodeId> nodes = FMainView->SelectedNodes();
  if (nodes.empty()) return summary;
  // The kind comes from the first node alone; with three processes selected, Kind is Processes and
  // Nodes holds three records.
  switch (FModel->NodeKind(nodes.front())) {
  case nkDevice:
    summary.Kind = TSelectionKind::Devices;
    break;
  case nkProcess:
    summary.Kind = TSelectionKind::Processes;
    break;
  case nkConnection:
    summary.Kind = TSelectionKind::Connections;
    break;
  }
  for (const TNodeId node : nodes) {
    TSelectedNodeFacts facts;
    switch (FModel->NodeKind(node)) {
    case nkDevice:
      facts.State = FModel->DeviceOf(node).State();
      break;
    case nkProcess: {
      const TNodeProcess& process = FModel->ProcessOf(node);
      // IsLocal comes from the process's parent device; connection records keep their defaults.
      facts.IsLocal = FModel->DeviceOf(FModel->ParentOf(node)).IsLocal();
      facts.CtrlType = process.CtrlType;
      facts.Priority = process.Priority;
      facts.Pinned = process.Pinned;
      facts.Skipped = process.Skipped;
      break;
    }
    case nkConnection:
      break;
    }
    summary.Nodes.push_back(facts);
  }
  return summary;
}

// ---------------------------------------------------------------------------
// Commands after a dialog

void TfmQuorvane::QueueWhenStillRunning(std::vector<TPendingCommand> Commands) {
  // One full process table per device ("online" false: the Online view hides live
  // processes without connections); its reply sends the device's commands.
  std::map<TNodeDevice*, std::unique_ptr<TPendingCommands>> byDevice;
  // Devices in the order their first command appears, held by shared_ptr so that none goes before
  // its request is queued; commands A and C for one device and B for another give two requests,
  // [A, C] and [B].
  std::vector<std::shared_ptr<TNodeDevice>> devices;
  for (TPendingCommand& command : Commands) {
    const std::shared_ptr<TNodeDevice> device = command.Device.lock();
    // A device gone since the snapshot takes its commands with it, without a message.
    if (!device) continue;
    // The first command for a device creates its slot; later ones join it.
    std::unique_ptr<TPendingCommands>& pending = byDevice[device.get()];
    if (!pending) {
      pending = std::make_unique<TPendingCommands>();
      devices.push_back(device);
    }
    pending->Commands.push_back(std::move(command));
  }
  // Each request's context takes ownership of its device's pending commands, and the prepared
  // reader reads the running processes on the worker.
  for (const std::shared_ptr<TNodeDevice>& device : devices)
    // The worker notes every process the reply lists, however long the table.
    device->AddCommand(XmlGetProcessTable, {Latin(NodeOnline)}, {false}, Completion(&TfmQuorvane::PendingCommandsReply),
                       TCommandContext::Object(std::move(byDevice[device.get()])), TCommandPriority::cpNormal,
                       [](TCommandReader& Reader) { return ReadRunningProcesses(Reader); });
}

void TfmQuorvane::PendingCommandsReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context) {
  // The reference dynamic_cast throws std::bad_cast when the context holds another kind of object.
  Assert(Context.Kind() == ckObject, UnitName, 2220);
  auto& pending = dynamic_cast<TPendingCommands&>(Context.Data());
  // The list the worker read comes through Prepared; without one the reply is read here, and read
  // owns it for this call.
  auto* running = dynamic_cast<TRunningProcesses*>(Context.Prepared());
  const std::unique_ptr<TRunningProcesses> read = running ? nullptr : ReadRunningProcesses(Reader);
  if (!running) running = read.get();
  for (TPendingCommand& command : pending.Commands) {
    // All three must match: a pid freed and taken by another program has another row id or file,
    // so its command is not sent.
    const bool stillRunning = running->Keys.contains({command.ProcessID, command.RowId, command.FileName});
    // A process that has ended is passed over silently, as the service would.
    if (!stillRunning) continue;
    // Names and Values are moved out, so each pending command goes out at most once.
    Sender.AddCommand(command.Command, std::move(command.Names), std::move(command.Values),
                      Completion(&TfmQuorvane::RefreshAfterCommand), TCommandContext::Node(command.DeviceNode));
  }
}

namespace {

// The pending command of one snapshot entry; the file name is read from the process,
// so this runs before the first dialog.
TfmQuorvane::TPendingCommand PendingFor(const TProcessSelected& Entry) {
  // Copies only the identity of the process; the caller fills in the command. A missing process
  // object leaves FileName empty.
  TfmQuorvane::TPendingCommand command;
  command.Device = Entry.Device();
  command.DeviceNode = Entry.DeviceNode();
  command.RowId = Entry.RowId;
  command.ProcessID = Entry.ProcessID;
  command.FileName = Entry.Process ? Entry.Process->FileName() : QString();
  return command;
}

} // namespace

// ---------------------------------------------------------------------------
// Process commands

void TfmQuorvane::acProcessLimitsExecute() {
  TObjectSelection<TProcessSelected> selection;
  if (!SelectProcesses(selection)) return;
  std::vector<TPendingCommand> commands;
  for (const auto& entry : selection)
    commands.push_back(PendingFor(*entry));
  // The dialog opens with the values of the last selected process; the index is valid because
  // SelectProcesses returned true.
  const TNodeProcess& last = *selection[selection.Count() - 1].Process;
  // Deleted with the window should the program end while it is open.
  auto dialog = std::make_unique<TfmSetObjectLimit>(this);
  dialog->SetObjectName(selection.JoinedNames());
  dialog->SetCtrlType(last.CtrlType);
  dialog->SetRecvLimit(last.RecvLimit);
  dialog->SetSendLimit(last.SendLimit);
  dialog->SetRecvDelay(last.RecvDelay);
  dialog->SetSendDelay(last.SendDelay);
  // From here on the process objects may be gone: only the copies are used.
  if (dialog->exec() != QDialog::Accepted) return;
  // Every value is read before the dialog is freed on the next lines.
  const int32_t recvLimit = dialog->GetRecvLimit();
  const int32_t sendLimit = dialog->GetSendLimit();
  const auto recvDelay = static_cast<int32_t>(dialog->GetRecvDelay());
  const auto sendDelay = static_cast<int32_t>(dialog->GetSendDelay());
  const auto ctrlType = static_cast<uint8_t>(dialog->GetCtrlType());
  dialog.reset();
  for (TPendingCommand& command : commands) {
    command.Command = XmlSetProcessLimit;
    command.Names = {Latin(NodePid),       Latin(NodeRecvLimit), Latin(NodeSendLimit),
                     Latin(NodeRecvDelay), Latin(NodeSendDelay), Latin(NodeCtrlType)};
    // Every command carries the same limits and its own pid, in the order of the names above.
    command.Values = {command.ProcessID, recvLimit, sendLimit, recvDelay, sendDelay, ctrlType};
  }
  QueueWhenStillRunning(std::move(commands));
}

void TfmQuorvane::SetPriorityExecute() {
  TPriority priority = prNormal;
  // The normal choice wins when several are checked; with none checked the assertion fails and
  // nothing is sent.
  if (Action(TMainAction::ProcessPriorityNormal)->isChecked())
    priority = prNormal;
  else if (Action(TMainAction::ProcessPriorityHigh)->isChecked())
    priority = prHigh;
  else if (Action(TMainAction::ProcessPriorityLow)->isChecked())
    priority = prLow;
  else
    RaiseAssertionFailure(UnitName, 2230);
  SendToSelectedProcesses(XmlSetProcessPriority, NodePriority, static_cast<int32_t>(priority));
}

void TfmQuorvane::acProcessPinnedExecute(bool Pinned) {
  SendToSelectedProcesses(XmlSetProcessPinned, NodePinned, Pinned);
}

void TfmQuorvane::acProcessSkippedExecute(bool Skipped) {
  SendToSelectedProcesses(XmlSetProcessSkipped, NodeSkipped, Skipped);
}

// Sends at once, with no still-running check, to each selected process; an empty selection sends
// nothing.
void TfmQuorvane::SendToSelectedProcesses(TXMLCommand Command, const char* Name, const TVariant& Value) {
  TObjectSelection<TProcessSelected> selection;
  SelectProcesses(selection);
  for (const auto& entry : selection)
    entry->AddCommand(Command, {Latin(NodePid), Latin(Name)}, {entry->ProcessID, Value},
                      Completion(&TfmQuorvane::RefreshAfterCommand));
}

void TfmQuorvane::acProcessEndProcessExecute() {
  TObjectSelection<TProcessSelected> selection;
  if (!SelectProcesses(selection)) return;
  // Everything the questions and commands need, copied before the first question: a
  // poll may delete the process nodes while one is open.
  struct TEnding {
    QString Text;
    bool IsCritical;
  };
  std::vector<TEnding> endings;
  std::vector<TPendingCommand> commands;
  for (const auto& entry : selection) {
    // Only the text and the critical flag are kept for the questions, read while the process
    // objects still stand.
    endings.push_back({entry->ToString(), entry->Process->IsCritical});
    TPendingCommand& command = commands.emplace_back(PendingFor(*entry));
    command.Command = XmlEndProcess;
    command.Names = {Latin(NodePid)};
    command.Values = {command.ProcessID};
  }
  // Taken before the first question, while the selection's process objects still stand.
  const QString joinedNames = selection.JoinedNames();
  // Declining any one critical process ends the action: no command is queued, also for the others.
  for (const TEnding& ending : endings)
    if (ending.IsCritical && !TDialogMessage::Confirm(Translate(CriticalQuestion), {ending.Text})) return;
  if (!TDialogMessage::Confirm(Translate(EndQuestion), {joinedNames})) return;
  QueueWhenStillRunning(std::move(commands));
}

void TfmQuorvane::acProcessPropertiesExecute() {
  TObjectSelection<TProcessSelected> selection;
  if (!SelectProcesses(selection)) return;
  auto* window = new TfmObjectProperties(this); // deletes itself when closed
  // The rows are added between BeginUpdate and EndUpdate; the window shows after the last group.
  window->BeginUpdate();
  for (const auto& entry : selection) {
    const TNodeProcess& process = *entry->Process;
    window->AddGroup(entry->ToString());
    window->AddProperty(Translate(u"Process ID"), QString::number(entry->ProcessID));
    window->AddProperty(Translate(u"Location"), VisibleText(process.FileName()));
    window->AddProperty(Translate(u"Downloaded"), UISettings.FormatSize(process.RecvBytes, 0));
    window->AddProperty(Translate(u"Uploaded"), UISettings.FormatSize(process.SendBytes, 0));
  }
  window->EndUpdate();
  window->show();
}

void TfmQuorvane::acConnectionPropertiesExecute() {
  TObjectSelection<TConnectionSelected> selection;
  if (!SelectConnections(selection)) return;
  auto* window = new TfmObjectProperties(this); // deletes itself when closed
  window->BeginUpdate();
  for (const auto& entry : selection) {
    const TNodeConnection& connection = *entry->Connection;
    window->AddGroup(connection.ToString());
    window->AddProperty(Translate(u"Remote Peer"), connection.ToString());
    window->AddProperty(Translate(u"Direction"), Translate(connection.Outbound ? u"Outbound" : u"Inbound"));
    if (connection.Location != QStringLiteral("XX"))
      window->AddProperty(Translate(u"Location"), VisibleText(connection.Location));
  }
  window->EndUpdate();
  window->show();
}

// One usage window for each selected process; an empty selection opens none.
void TfmQuorvane::acProcessUsageExecute() {
  TObjectSelection<TProcessSelected> selection;
  SelectProcesses(selection);
  for (const auto& entry : selection)
    OpenUsageReport(*entry);
}

void TfmQuorvane::acDeviceUsageExecute() {
  TObjectSelection<TDeviceSelected> selection;
  SelectDevices(selection);
  for (const auto& entry : selection)
    OpenUsageReport(*entry);
}

void TfmQuorvane::acOpenFileLocationExecute() {
  TObjectSelection<TProcessSelected> selection;
  SelectProcesses(selection);
  // Every path is read before the first is opened, so no process object is read after
  // OpenFileLocation has run.
  QStringList paths;
  for (const auto& entry : selection)
    paths.append(entry->Process->FileName());
  // The first failure ends the action: the error box shows it, the rest are skipped.
  for (const QString& path : paths) {
    // Only a whole path names a file; a relative one would be looked up from here.
    if (path.isEmpty() || !QFileInfo(path).isAbsolute())
      throw Exception(Format(FileMissing.toString(), {VisibleText(path)}).toStdString());
    OpenFileLocation(path);
  }
}

void TfmQuorvane::acObjectUsageExecute() {
  // Chooses by which action is enabled: device usage first, then process usage; with neither the
  // assertion fails.
  if (Action(TMainAction::DeviceUsage)->isEnabled())
    acDeviceUsageExecute();
  else if (Action(TMainAction::ProcessUsage)->isEnabled())
    acProcessUsageExecute();
  else
    RaiseAssertionFailure(UnitName, 2240);
}

void TfmQuorvane::acObjectPropertiesExecute() {
  // Process properties come before connection properties; with neither action enabled the
  // assertion fails.
  if (Action(TMainAction::ProcessProperties)->isEnabled())
    acProcessPropertiesExecute();
  else if (Action(TMainAction::ConnectionProperties)->isEnabled())
    acConnectionPropertiesExecute();
  else
    RaiseAssertionFailure(UnitName, 2241);
}
