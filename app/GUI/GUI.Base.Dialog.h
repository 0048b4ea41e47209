#pragma once

#include <QDialog>

class QLabel;
class QSpacerItem;
class QVBoxLayout;

// The base of the console's dialogs: not resizable (its layout fixes its size to its
// contents, so translated texts get the room they need, the caption included), a
// 10-pixel border inside the frame, the application's font, centred on the window that
// owns it.
class TfmBaseDialog : public QDialog {
public:
  explicit TfmBaseDialog(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmBaseDialog)

protected:
  // The dialog's controls, top to bottom.
  QVBoxLayout* ClientLayout() const { return FClientLayout; }
  void changeEvent(QEvent* Event) override;

private:
  QVBoxLayout* FClientLayout;
  // As wide as the caption and the title bar's buttons.
  QSpacerItem* FCaptionRoom;
};

// A label named Name that shows Text (UTF-8) and gives its mnemonic's focus to Buddy.
QLabel* CreateBuddyLabel(const QString& Name, const char* Text, QWidget* Buddy, QWidget* Parent);
