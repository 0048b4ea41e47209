#pragma once

#include "GUI.Base.Dialog.h"

#include <QString>

class QVBoxLayout;
class TfmModalCtlWide;

// The base of the dialogs that take input: OK first checks the input (Validate) and
// closes the dialog only when it is acceptable. A missing or wrong value is focused, a
// box names the problem and the dialog stays open. Cancel, Esc and the close button
// close it without any check.
class TfmBaseDialogInput : public TfmBaseDialog {
public:
  explicit TfmBaseDialogInput(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmBaseDialogInput)

  TfmModalCtlWide* fmModalCtlWide() const { return FModalCtlWide; }

  // OK: closes with the result OK when Validate returns. EValueNeeded shows "Please
  // specify %s", EInputError "Incorrect input: %s" (translated, the message in place of
  // %s); any other exception reaches the application's error box. After any of them
  // the dialog stays open.
  void accept() override;

protected:
  // Raises EValueNeeded or EInputError (through RaiseValueNeeded and RaiseInputError)
  // when the input is not acceptable.
  virtual void Validate() {}

  // The dialog's own controls, above the row of buttons.
  QVBoxLayout* ContentLayout() const { return FContentLayout; }

private:
  QVBoxLayout* FContentLayout;
  TfmModalCtlWide* FModalCtlWide;
};

// Gives Control the focus when it can take it (enabled, visible in its window, taking
// focus itself or through its focus proxy). Otherwise the nearest page of a tab widget
// among its parents is brought forward, and Control gets the focus if it now can.
void FocusInputControl(QWidget* Control);

// FocusInputControl(Control), then raise EInputError or EValueNeeded with Message.
[[noreturn]] void RaiseInputError(QWidget* Control, const QString& Message);
[[noreturn]] void RaiseValueNeeded(QWidget* Control, const QString& Message);
