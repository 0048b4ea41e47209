/*
 * A non-modal tool window that lists name and value rows, optionally under bold group headers, and
 * copies the selected rows to the clipboard as tab-separated text. The caller fills it through
 * AddGroup and AddProperty, and can wrap the filling in BeginUpdate and EndUpdate to suspend
 * repaints. The Copy action is attached to the tree, so it shows in the tree's context menu and
 * answers the copy shortcut. It is enabled only while a row is selected, and CopyExecute walks the
 * whole tree to gather the selected rows in list order.
 */
#include "GUI.ObjectProperties.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>

namespace {

enum TColumn { clName = 0, clValue = 1 };
constexpr int InitialWidth = 420;
constexpr int InitialHeight = 360;

} // namespace

// Each row becomes name, tab, value, CR, LF. For example, {("Port","80")} gives "Port\t80\r\n",
// and an empty list gives an empty string.
QString PropertiesAsText(const TPropertyRows& Rows) {
  QString text;
  for (const auto& [name, value] : Rows)
    text += name + u'\t' + value + QStringLiteral("\r\n");
  return text;
}

TfmObjectProperties::TfmObjectProperties(QWidget* Parent)
    : TfmBaseDialog(Parent), FProperties(new QTreeWidget(this)), FCopy(new QAction(QStringLiteral("Copy"), this)) {
  setWindowTitle(QStringLiteral("Properties"));
  setWindowFlag(Qt::Tool);
  // Closing the window frees it, so a caller must not use its pointer after the window closes.
  setAttribute(Qt::WA_DeleteOnClose);
  // Unlike the other dialogs, this window can be resized.
  layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
  setSizeGripEnabled(true);
  resize(InitialWidth, InitialHeight);

  FProperties->setObjectName(QStringLiteral("lvProperties"));
  FProperties->setColumnCount(2);
  FProperties->setHeaderHidden(true);
  FProperties->setRootIsDecorated(false);
  FProperties->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FProperties->setSelectionBehavior(QAbstractItemView::SelectRows);
  FProperties->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Both columns are sized to their contents, and the last column is not stretched to fill the
  // width.
  FProperties->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  FProperties->header()->setStretchLastSection(false);
  // The right-click menu lists the actions added to the tree, which here is only Copy.
  FProperties->setContextMenuPolicy(Qt::ActionsContextMenu);
  ClientLayout()->addWidget(FProperties);

  FCopy->setObjectName(QStringLiteral("acCopy"));
  FCopy->setShortcut(QKeySequence::Copy);
  FCopy->setShortcutContext(Qt::WindowShortcut);
  FProperties->addAction(FCopy);
  connect(FCopy, &QAction::triggered, this, &TfmObjectProperties::CopyExecute);
  connect(FProperties, &QTreeWidget::itemSelectionChanged, this, &TfmObjectProperties::CopyUpdate);
  // This sets the starting state, so Copy begins disabled because nothing is selected yet.
  CopyUpdate();
}

void TfmObjectProperties::BeginUpdate() { FProperties->setUpdatesEnabled(false); }
void TfmObjectProperties::EndUpdate() { FProperties->setUpdatesEnabled(true); }

void TfmObjectProperties::AddGroup(const QString& Header) {
  // The header is a top-level item, and later AddProperty calls nest under it until the next
  // AddGroup.
  FGroup = new QTreeWidgetItem(FProperties, {Header});
  QFont bold = FGroup->font(clName);
  bold.setBold(true);
  FGroup->setFont(clName, bold);
  // With only ItemIsEnabled, a header can't be selected, so CopyExecute never copies a header
  // line.
  FGroup->setFlags(Qt::ItemIsEnabled);
  FGroup->setFirstColumnSpanned(true);
  FGroup->setExpanded(true);
}

void TfmObjectProperties::AddProperty(const QString& Name, const QString& Value) {
  // A row with an empty value is dropped rather than shown blank.
  if (Value.isEmpty()) return;
  if (FGroup != nullptr) {
    new QTreeWidgetItem(FGroup, {Name, Value});
  } else {
    // Rows added before any AddGroup call go at the top level.
    new QTreeWidgetItem(FProperties, {Name, Value});
  }
}

void TfmObjectProperties::CopyExecute() {
  TPropertyRows rows;
  // In list order, whatever order the rows were selected in.
  const std::function<void(QTreeWidgetItem*)> collect = [&](QTreeWidgetItem* Item) {
    // Each item is visited before its children, so a group's selected rows keep the order they
    // have in the list.
    if (Item->isSelected()) rows.append({Item->text(clName), Item->text(clValue)});
    for (int i = 0; i < Item->childCount(); ++i)
      collect(Item->child(i));
  };
  for (int i = 0; i < FProperties->topLevelItemCount(); ++i)
    collect(FProperties->topLevelItem(i));
  // When nothing is selected, the clipboard is left untouched.
  if (rows.isEmpty()) return;
  QGuiApplication::clipboard()->setText(PropertiesAsText(rows));
}

void TfmObjectProperties::CopyUpdate() { FCopy->setEnabled(!FProperties->selectedItems().isEmpty()); }
