/*
 * Builds the OK and Cancel row for dialogs. Both buttons go into a dialog button box with accept
 * and reject roles, and the box sits in a margin-free horizontal layout. The row's height is fixed
 * to what it needs.
 */
#include "GUI.Frame.ModalCtl.Wide.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QPushButton>

TfmModalCtlWide::TfmModalCtlWide(QWidget* Parent)
    : QWidget(Parent), FButtonBox(new QDialogButtonBox(this)), FOK(new QPushButton(QStringLiteral("OK"), this)),
      FCancel(new QPushButton(QStringLiteral("Cancel"), this)) {
  FOK->setObjectName(QStringLiteral("btnOK"));
  FCancel->setObjectName(QStringLiteral("btnCancel"));
  // Makes OK the dialog's default button, so Enter in the dialog accepts it.
  FOK->setDefault(true);
  FButtonBox->addButton(FOK, QDialogButtonBox::AcceptRole);
  FButtonBox->addButton(FCancel, QDialogButtonBox::RejectRole);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FButtonBox);
  // A fixed vertical policy keeps the row from growing when the dialog is made taller.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}
