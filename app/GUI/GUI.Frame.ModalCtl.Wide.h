#pragma once

#include <QWidget>

class QDialogButtonBox;
class QPushButton;

// The row of OK and Cancel under a dialog's controls. The button box puts the two in the
// order the desktop expects; their texts are the console's own, translated as every
// caption is. The frame is as large as its buttons need.
class TfmModalCtlWide final : public QWidget {
public:
  explicit TfmModalCtlWide(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmModalCtlWide)

  // "OK": the default button, in the accept role.
  QPushButton* btnOK() const { return FOK; }
  // "Cancel": in the reject role.
  QPushButton* btnCancel() const { return FCancel; }
  // Emits accepted() for OK and rejected() for Cancel.
  QDialogButtonBox* ButtonBox() const { return FButtonBox; }

private:
  QDialogButtonBox* FButtonBox;
  QPushButton* FOK;
  QPushButton* FCancel;
};
