#pragma once

#include "GUI.Base.Dialog.h"

#include <QList>
#include <QPair>
#include <QString>

class QAction;
class QTreeWidget;
class QTreeWidgetItem;

// Name and value rows.
using TPropertyRows = QList<QPair<QString, QString>>;

// The clipboard's text of rows: "name<TAB>value<CR><LF>" each, in the order given.
QString PropertiesAsText(const TPropertyRows& Rows);

// A grouped list of name and value rows that can be copied. It is shown without being
// modal (several can be open) and frees itself when closed.
class TfmObjectProperties final : public TfmBaseDialog {
public:
  explicit TfmObjectProperties(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmObjectProperties)

  // Suspend and resume drawing while the caller fills the list.
  void BeginUpdate();
  void EndUpdate();
  // Later rows go into a new group with this header.
  void AddGroup(const QString& Header);
  // Adds a row to the current group; a row with an empty value is not shown.
  void AddProperty(const QString& Name, const QString& Value);

  QTreeWidget* lvProperties() const { return FProperties; }
  QAction* acCopy() const { return FCopy; }

private:
  void CopyExecute();
  void CopyUpdate();

  QTreeWidget* FProperties;
  QAction* FCopy;
  QTreeWidgetItem* FGroup = nullptr;
};
