/*
 * Shows each selected service's automatic-block list as one group in a tree, and sends adds and
 * removes to the services. Replies come back through completions made by Completion, which hold
 * the window weakly. A get reply adds its device's group. Add and delete replies change a group
 * only through TAutoBlockLists, and ShowLists then rebuilds the model and reselects the entry that
 * was selected. A timer drops the groups of devices that went, and UpdateActions keeps the buttons
 * in step with the groups and the selection.
 */
#include "GUI.ApplicationBlocking.h"

#include "Common.Catalogue.h"
#include "Common.Lang.h"
#include "GUI.Desktop.h"
#include "GUI.FileDialog.h"
#include "GUI.VisibleText.h"

#include <QAction>
#include <QBoxLayout>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QTimer>
#include <QTreeView>

namespace {

// How often the window looks for devices that went (removed, reconnected, freed).
constexpr int GoneDeviceCheckMs = 500;

// Makes a push button that mirrors Action: its caption, its enabled state (followed through the
// changed signal), and its name with the first two letters replaced by "bt", so acRemove gives
// btRemove. A click triggers the action.
QPushButton* ButtonFor(QAction* Action, QWidget* Parent) {
  auto* button = new QPushButton(Action->text(), Parent);
  button->setObjectName(Action->objectName().replace(0, 2, QStringLiteral("bt")));
  QObject::connect(button, &QPushButton::clicked, Action, &QAction::trigger);
  QObject::connect(Action, &QAction::changed, button, [button, Action] { button->setEnabled(Action->isEnabled()); });
  button->setEnabled(Action->isEnabled());
  return button;
}

// A file's path with every link resolved: the service matches programs by the path of
// their image, which never names a link.
QString ResolvedPath(const QString& Path) {
  const QFileInfo info(Path);
  const QString canonical = info.canonicalFilePath();
  // canonicalFilePath is empty for a path that does not exist, so the absolute path is used then,
  // with its links unresolved.
  return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

} // namespace

TfmApplicationBlocking::TfmApplicationBlocking(QWidget* Owner) : QWidget(Owner, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("fmApplicationBlocking"));
  setWindowTitle(Translate(u"Application Blocking"));

  lbInfo =
      new QLabel(Translate(u"Quorvane will automatically block Internet access for these programs and paths:"), this);
  lbInfo->setObjectName(QStringLiteral("lbInfo"));
  lbInfo->setWordWrap(true);
  lbInfo->setTextFormat(Qt::PlainText);

  FModel = new QStandardItemModel(this);
  FModel->setHorizontalHeaderLabels({Translate(u"Name")});
  lvLocations = new QTreeView(this);
  lvLocations->setObjectName(QStringLiteral("lvLocations"));
  lvLocations->setModel(FModel);
  lvLocations->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvLocations->setSelectionMode(QAbstractItemView::SingleSelection);
  lvLocations->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvLocations->setItemsExpandable(false);
  lvLocations->setRootIsDecorated(false);
  lvLocations->header()->setStretchLastSection(true);
  const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
  lvLocations->setIconSize(QSize(iconSize, iconSize));

  acAddFileName = new QAction(Translate(u"Add File") + QStringLiteral("..."), this);
  acAddFileName->setObjectName(QStringLiteral("acAddFileName"));
  acAddFilePath = new QAction(Translate(u"Add Path") + QStringLiteral("..."), this);
  acAddFilePath->setObjectName(QStringLiteral("acAddFilePath"));
  acRemove = new QAction(Translate(u"Remove"), this);
  acRemove->setObjectName(QStringLiteral("acRemove"));
  connect(acAddFileName, &QAction::triggered, this, [this] { RunWithErrorBox([this] { acAddFileNameExecute(); }); });
  connect(acAddFilePath, &QAction::triggered, this, [this] { RunWithErrorBox([this] { acAddFilePathExecute(); }); });
  connect(acRemove, &QAction::triggered, this, [this] { RunWithErrorBox([this] { acRemoveExecute(); }); });
  connect(lvLocations->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActions(); });

  auto* buttons = new QHBoxLayout;
  for (QAction* action : {acAddFileName, acAddFilePath, acRemove})
    buttons->addWidget(ButtonFor(action, this));
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addWidget(lbInfo);
  layout->addWidget(lvLocations, 1);
  layout->addLayout(buttons);
  resize(462, 293); // the client area; the border lies inside it

  auto* goneCheck = new QTimer(this);
  connect(goneCheck, &QTimer::timeout, this, [this] { RefreshLists(); });
  // Every 500 ms RefreshLists drops the groups whose devices expired, and it rebuilds the view
  // only when one did.
  goneCheck->start(GoneDeviceCheckMs);
  // No list has arrived yet, so both add actions start disabled and stay so until a get reply adds
  // a live group.
  UpdateActions();
}

void TfmApplicationBlocking::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Centres only on the first show and only when there is an owner, so a later show keeps the
  // place the user left the window at.
  if (FCentred || parentWidget() == nullptr) return;
  FCentred = true;
  QRect frame = frameGeometry();
  frame.moveCenter(parentWidget()->window()->frameGeometry().center());
  move(frame.topLeft());
}

TCommandCompleteEvent TfmApplicationBlocking::GetAutoBlockHandler() {
  return Completion(&TfmApplicationBlocking::GetAutoBlockComplete);
}

TCommandCompleteEvent TfmApplicationBlocking::Completion(TCompletion Method) {
  // Replies outlive the window: the devices belong to the main window.
  return [window = QPointer<TfmApplicationBlocking>(this), Method](TNodeDevice& Sender, TCommandReader& Reader,
                                                                   const TCommandContext& Context) {
    // The pointer is null once the window is destroyed, and the reply is then dropped; otherwise
    // the member is called on the window with the reply's arguments.
    if (window) (window.data()->*Method)(Sender, Reader, Context);
  };
}

void TfmApplicationBlocking::GetAutoBlockComplete(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext&) {
  // Read before the lists change, because ShowLists clears the model and with it the selection.
  const TSelectedEntry selected = SelectedEntry();
  // Groups of devices that went since the last timer tick are dropped here too, so the rebuild
  // shows none of them.
  FLists.DropGoneDevices();
  FLists.AddGroup(Sender.shared_from_this(), ReadAutoBlockEntries(Reader));
  ShowLists(selected);
}

void TfmApplicationBlocking::AddAutoBlockComplete(TNodeDevice& Sender, TCommandReader&,
                                                  const TCommandContext& Context) {
  const TSelectedEntry selected = SelectedEntry();
  // Context.Text() is the name the request was sent with; the view is rebuilt only when the group
  // actually gained it.
  if (FLists.AddConfirmed(Sender, Context.Text())) ShowLists(selected);
}

void TfmApplicationBlocking::DelAutoBlockComplete(TNodeDevice& Sender, TCommandReader&,
                                                  const TCommandContext& Context) {
  const TSelectedEntry selected = SelectedEntry();
  if (FLists.DelConfirmed(Sender, Context.Text())) ShowLists(selected);
}

void TfmApplicationBlocking::RequestAddAutoBlock(const QString& Name) {
  // Only live devices whose group lacks Name are asked. Nothing changes here; the entry appears
  // when each device's reply confirms it.
  for (const auto& device : FLists.DevicesWithout(Name))
    device->AddCommand(XmlAddAutoBlock, {QString::fromLatin1(NodeFilename)}, {Name},
                       Completion(&TfmApplicationBlocking::AddAutoBlockComplete), TCommandContext::String(Name));
}

void TfmApplicationBlocking::RequestDelAutoBlock(const QString& Name) {
  // Every live device that lists Name is asked to delete it, not only the device of the group the
  // selection is in.
  for (const auto& device : FLists.DevicesWith(Name))
    device->AddCommand(XmlDelAutoBlock, {QString::fromLatin1(NodeFilename)}, {Name},
                       Completion(&TfmApplicationBlocking::DelAutoBlockComplete), TCommandContext::String(Name));
}

void TfmApplicationBlocking::acAddFileNameExecute() {
  const std::optional<QString> file = RunFileDialog({.Mode = TFileDialogMode::fdOpenFile,
                                                     .Owner = this,
                                                     .NameFilters = {Translate(u"EXE") + QStringLiteral(" (*)")},
                                                     .ExecutablesOnly = true});
  // A cancelled dialog gives no value and nothing is sent; the chosen file is sent with its links
  // resolved.
  if (file) RequestAddAutoBlock(ResolvedPath(*file));
}

void TfmApplicationBlocking::acAddFilePathExecute() {
  const std::optional<QString> folder = RunFileDialog(
      {.Mode = TFileDialogMode::fdPickFolder, .Owner = this, .NameFilters = {}, .ExecutablesOnly = false});
  if (folder) RequestAddAutoBlock(FolderEntry(ResolvedPath(*folder)));
}

void TfmApplicationBlocking::acRemoveExecute() {
  const TSelectedEntry selected = SelectedEntry();
  // The stored entry text is sent, so characters that VisibleText spells out are sent as the
  // service keeps them.
  if (!selected.Text.isEmpty()) RequestDelAutoBlock(selected.Text);
}

void TfmApplicationBlocking::RefreshLists() {
  const TSelectedEntry selected = SelectedEntry();
  if (FLists.DropGoneDevices()) ShowLists(selected);
}

void TfmApplicationBlocking::ShowLists(const TSelectedEntry& Selected) {
  // Rebuilt whole (the lists are short); the selected entry stays selected.
  QPixmap blank(lvLocations->iconSize());
  blank.fill(Qt::transparent);
  const QIcon noPicture(blank);
  const QColor grey = palette().color(QPalette::Disabled, QPalette::Text);
  FModel->removeRows(0, FModel->rowCount());
  const auto selectedDevice = Selected.Device.lock();
  QModelIndex reselect;
  for (const TAutoBlockGroup& group : FLists.Groups()) {
    auto* header = new QStandardItem(group.Header);
    // Headers are enabled but not selectable, so any selected row is an entry under a group.
    header->setFlags(Qt::ItemIsEnabled);
    for (const TAutoBlockEntry& entry : group.Entries) {
      // A name shows what could disguise it; the entry itself is what Remove sends.
      auto* item = new QStandardItem(noPicture, VisibleText(entry.FileName));
      item->setData(entry.FileName, EntryRole);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      // ExistsRole is set only when the service reported a status. A new entry's empty optional
      // leaves it unset and makes the comparison below false, so it keeps the normal colour.
      if (entry.Exists) item->setData(*entry.Exists, ExistsRole);
      if (entry.Exists == false) item->setForeground(grey);
      header->appendRow(item);
    }
    FModel->appendRow(header);
    // An entry is selected again only in the group of the same live device and with the same
    // stored text; if two rows have equal text, the last one wins.
    if (selectedDevice && group.Device.lock() == selectedDevice)
      for (int i = 0; i < header->rowCount(); ++i)
        if (header->child(i)->data(EntryRole).toString() == Selected.Text) reselect = header->child(i)->index();
  }
  lvLocations->expandAll();
  if (reselect.isValid()) lvLocations->setCurrentIndex(reselect);
  UpdateActions();
}

void TfmApplicationBlocking::UpdateActions() {
  const bool haveGroups = FLists.HasLiveGroups();
  acAddFileName->setEnabled(haveGroups);
  acAddFilePath->setEnabled(haveGroups);
  acRemove->setEnabled(!SelectedEntry().Text.isEmpty());
}

TfmApplicationBlocking::TSelectedEntry TfmApplicationBlocking::SelectedEntry() const {
  // The model's groups are the lists' groups, row for row, but while the model is rebuilt.
  const QModelIndexList rows = lvLocations->selectionModel()->selectedRows();
  if (rows.isEmpty() || !rows.first().parent().isValid()) return {};
  const auto group = static_cast<size_t>(rows.first().parent().row());
  // The model may still hold more groups than FLists while it is being cleared, so the row index
  // is bounds-checked.
  if (group >= FLists.Groups().size()) return {};
  return {FLists.Groups()[group].Device, rows.first().data(EntryRole).toString()};
}
