// The main window's commands on services ("devices"): connecting to a new one,
// reconnecting, removing and renaming, their settings and password, the computer-wide
// control, the automatic-block window and the usage windows.
//
// Every dialog here is modal and runs a message loop: devices may be removed meanwhile
// (the tray's Exit, a second window), so after a dialog only the snapshot's weak device
// handles and node ids are used, each checked again.
#include "GUI.Main.h"

#include "Common.Catalogue.h"
#include "Common.Exceptions.h"
#include "Common.Lang.h"
#include "GUI.ApplicationBlocking.h"
#include "GUI.Connect.h"
#include "GUI.Desktop.h"
#include "GUI.DeviceSettings.h"
#include "GUI.RadioGroup.h"
#include "GUI.SetObjectLimit.h"

#include <QInputDialog>

namespace {

constexpr std::string_view UnitName = "GUI.Main";

constexpr QStringView RemoveQuestion = u"This will remove the selected device from the list of connected devices. "
                                       u"You can re-add it again by clicking the '%s' button.";
// The item of the limits dialog's control list that blocks all traffic.
constexpr int BlockAccessItem = static_cast<int>(ctBlocked);

QString Latin(const char* Name) { return QString::fromLatin1(Name); }

TInputQueryHandler& InputQueryHandler() {
  static TInputQueryHandler handler;
  return handler;
}

} // namespace

std::optional<QString> RunInputQuery(QWidget* Owner, const QString& Caption, const QString& Prompt) {
  if (InputQueryHandler()) return InputQueryHandler()(Caption, Prompt);
  bool accepted = false;
  const QString text = QInputDialog::getText(Owner, Caption, Prompt, QLineEdit::Normal, QString(), &accepted);
  if (!accepted) return std::nullopt;
  return text;
}

void SetInputQueryHandler(TInputQueryHandler Handler) { InputQueryHandler() = std::move(Handler); }

void TfmQuorvane::acConnectExecute() {
  auto dialog = std::make_unique<TfmConnect>(this);
  if (dialog->exec() != QDialog::Accepted) return;
  const QString host = dialog->HostName();
  const QString password = dialog->Password();
  dialog.reset();
  // A service already listed (a password added after a refusal, say) is connected anew
  // rather than listed twice.
  if (const TNodeId listed = DeviceNodeForHost(host); listed != 0)
    ReplaceDevice(listed, host, password, FModel->DeviceOf(listed).Nick());
  else
    Connect(AddDevice(host, QString(), password));
}

TNodeId TfmQuorvane::DeviceNodeForHost(const QString& Host) const {
  const QString url = QString::fromStdString(ServiceAddress(Host.toStdString()).Url);
  for (const TNodeId node : FModel->Devices())
    if (QString::fromStdString(ServiceAddress(FModel->DeviceOf(node).Host().toStdString()).Url)
            .compare(url, Qt::CaseInsensitive) == 0)
      return node;
  return 0;
}

void TfmQuorvane::acDeviceReconnectExecute() {
  // Node ids first: a node is looked up again after each dialog, and one that went
  // meanwhile is passed over.
  TObjectSelection<TDeviceSelected> selection;
  if (!SelectDevices(selection)) return;
  std::vector<TNodeId> nodes;
  for (const auto& entry : selection)
    nodes.push_back(entry->DeviceNode());
  for (const TNodeId node : nodes) {
    if (!FModel->Contains(node)) continue;
    Assert(FModel->NodeKind(node) == nkDevice, UnitName, 3101);
    const TNodeDevice& old = FModel->DeviceOf(node);
    auto dialog = std::make_unique<TfmConnect>(this);
    dialog->SetCaption(Action(TMainAction::DeviceReconnect)->text());
    dialog->SetHostName(old.Host());
    dialog->SetHostNameEnabled(false);
    dialog->SetPassword(old.Password());
    if (dialog->exec() != QDialog::Accepted || !FModel->Contains(node)) continue;
    ReplaceDevice(node, dialog->HostName(), dialog->Password());
  }
}

void TfmQuorvane::ReplaceDevice(TNodeId Node, const QString& Host, const QString& Password, const QString& Nick) {
  // The rows under the node go first: a process row refers to its device by a plain
  // reference. The next poll of the new worker brings the current ones.
  FModel->RemoveAllChildren(Node);
  FPollsInFlight.erase(Node);
  // The model's handle is the only strong one: releasing it ends the old worker (an
  // exchange under way is cancelled). Snapshots and windows hold weak handles and see
  // it gone.
  std::shared_ptr<TNodeDevice> device = TNodeDevice::Create(Host, Password);
  device->SetNick(Nick);
  device->SetOnChange([this](TNodeDevice& Sender) { DeviceChanged(Sender); });
  FModel->ReplaceDevice(Node, std::move(device));
  Connect(Node);
}

void TfmQuorvane::acDeviceRemoveExecute() {
  TObjectSelection<TDeviceSelected> selection;
  if (!SelectDevices(selection)) return;
  if (!TDialogMessage::Confirm(Translate(RemoveQuestion), {Translate(u"Connect to")})) return;
  for (const auto& entry : selection) {
    const TNodeId node = entry->DeviceNode();
    if (!FModel->Contains(node)) continue;
    FPollsInFlight.erase(node);
    // The node's object goes with it, which ends the device's worker.
    FModel->RemoveNode(node);
  }
  UpdateActionsSoon();
}

void TfmQuorvane::acDeviceRenameExecute() {
  TObjectSelection<TDeviceSelected> selection;
  if (!SelectDevices(selection)) return;
  const std::optional<QString> nick =
      RunInputQuery(this, Translate(u"Rename") + QLatin1Char(' ') + selection.JoinedNames(), Translate(u"Rename to"));
  if (!nick) return;
  for (const auto& entry : selection) {
    const std::shared_ptr<TNodeDevice> device = entry->Device();
    if (!device) continue;
    // Empty clears it: the node shows the service's own name again.
    device->SetNick(*nick);
    DeviceChanged(*device);
  }
}

void TfmQuorvane::acDeviceSettingsExecute() {
  TObjectSelection<TDeviceSelected> selection;
  if (!SelectDevices(selection)) return;
  const std::shared_ptr<TNodeDevice> last = selection[selection.Count() - 1].Device();
  if (!last) return;
  auto dialog = std::make_unique<TfmDeviceSettings>(this);
  dialog->LoadSettings(last->Settings());
  dialog->SetDeviceNames(selection.JoinedNames());
  if (dialog->exec() != QDialog::Accepted) return;
  for (const auto& entry : selection) {
    const std::shared_ptr<TNodeDevice> device = entry->Device();
    if (!device) continue;
    TDeviceSettings& settings = device->Settings();
    dialog->SaveSettings(settings);
    // The request still logs in with the current password; the new one is taken over
    // once the service has stored it.
    entry->AddCommand(XmlSetSettings, {Latin(NodeFiltered), Latin(NodeMStarts), Latin(NodePassword)},
                      {settings.FilterUsed(), static_cast<uint8_t>(settings.MonthStarts()),
                       QString::fromStdString(settings.Password())},
                      Completion(&TfmQuorvane::SettingsApplied));
  }
}

void TfmQuorvane::SettingsApplied(TNodeDevice& Sender, TCommandReader&, const TCommandContext&) {
  Sender.AdoptPassword();
}

void TfmQuorvane::acDeviceLimitsExecute() {
  TObjectSelection<TDeviceSelected> selection;
  if (!SelectDevices(selection)) return;
  // Blocking a remote computer as a whole would also cut this console's link to it.
  size_t remote = 0;
  for (const auto& entry : selection) {
    const std::shared_ptr<TNodeDevice> device = entry->Device();
    if (!device || !device->IsLocal()) ++remote;
  }
  const std::shared_ptr<TNodeDevice> last = selection[selection.Count() - 1].Device();
  if (!last) return;
  auto dialog = std::make_unique<TfmSetObjectLimit>(this);
  dialog->SetObjectName(selection.JoinedNames());
  // A block the dialog may not offer is not its start value either: OK would send it.
  dialog->SetCtrlType(remote > 0 && last->CtrlType == ctBlocked ? ctRegular : last->CtrlType);
  dialog->SetRecvLimit(last->RecvLimit);
  dialog->SetSendLimit(last->SendLimit);
  dialog->SetRecvDelay(last->RecvDelay);
  dialog->SetSendDelay(last->SendDelay);
  dialog->rgCtrlType()->SetItemEnabled(BlockAccessItem, remote == 0);
  if (dialog->exec() != QDialog::Accepted) return;
  const TCtrlType ctrlType = dialog->GetCtrlType();
  const int32_t recvLimit = dialog->GetRecvLimit();
  const int32_t sendLimit = dialog->GetSendLimit();
  const auto recvDelay = static_cast<int32_t>(dialog->GetRecvDelay());
  const auto sendDelay = static_cast<int32_t>(dialog->GetSendDelay());
  dialog.reset();
  for (const auto& entry : selection) {
    const std::shared_ptr<TNodeDevice> device = entry->Device();
    if (!device) continue;
    device->CtrlType = ctrlType;
    device->RecvLimit = recvLimit;
    device->SendLimit = sendLimit;
    device->RecvDelay = recvDelay;
    device->SendDelay = sendDelay;
    DeviceChanged(*device);
    entry->AddCommand(
        XmlSetDeviceLimit,
        {Latin(NodeRecvLimit), Latin(NodeSendLimit), Latin(NodeRecvDelay), Latin(NodeSendDelay), Latin(NodeCtrlType)},
        {device->RecvLimit, device->SendLimit, device->RecvDelay, device->SendDelay,
         static_cast<uint8_t>(device->CtrlType)},
        Completion(&TfmQuorvane::RefreshAfterCommand));
  }
}

void TfmQuorvane::acDeviceBlockingExecute() {
  TObjectSelection<TDeviceSelected> selection;
  if (!SelectDevices(selection)) return;
  // A new window each time; it deletes itself when closed and fills itself as the
  // replies arrive.
  auto* window = new TfmApplicationBlocking(this);
  for (const auto& entry : selection)
    if (const std::shared_ptr<TNodeDevice> device = entry->Device())
      device->AddCommand(XmlGetAutoBlock, {}, {}, window->GetAutoBlockHandler(), NoContext());
  window->show();
}
