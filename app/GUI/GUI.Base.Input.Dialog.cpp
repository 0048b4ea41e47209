/*
 * Gives input dialogs a content area above the button frame, and checks the input before the
 * dialog closes as accepted. RaiseInputError and RaiseValueNeeded focus a control, switching to
 * its tab page if needed, and then throw. accept catches those exceptions while Validate runs and
 * shows their messages.
 */
#include "GUI.Base.Input.Dialog.h"

#include "Common.Lang.h"
#include "GUI.Desktop.h"
#include "GUI.Error.h"
#include "GUI.Frame.ModalCtl.Wide.h"

#include <QDialogButtonBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

constexpr auto ValueNeededMessage = u"Please specify %s";
constexpr auto InputErrorMessage = u"Incorrect input: %s";

void ShowInputProblem(QStringView Template, const std::string& Message) {
  TDialogMessage::Error(Translate(Template), {QString::fromStdString(Message)});
}

// The widget that takes the focus for Control: its last focus proxy.
QWidget* FocusTaker(QWidget* Control) {
  QWidget* taker = Control;
  while (taker->focusProxy() != nullptr)
    taker = taker->focusProxy();
  return taker;
}

bool CanTakeFocus(QWidget* Control) {
  QWidget* taker = FocusTaker(Control);
  // Visibility is checked against the window, not the screen, so this also works before the dialog
  // is shown; both the control and its focus taker must pass.
  return Control->isEnabled() && taker->isEnabled() && taker->focusPolicy() != Qt::NoFocus &&
         Control->isVisibleTo(Control->window()) && taker->isVisibleTo(taker->window());
}

// The tab widget that shows Page as one of its pages, or nullptr.
QTabWidget* TabWidgetOfPage(QWidget* Page) {
  auto* stack = qobject_cast<QStackedWidget*>(Page->parentWidget());
  if (stack == nullptr) return nullptr;
  auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
  // A tab widget keeps its pages in an internal stacked widget, so the page's grandparent is the
  // tab widget; indexOf confirms that the page is one of its tabs.
  return tabs != nullptr && tabs->indexOf(Page) >= 0 ? tabs : nullptr;
}

} // namespace

TfmBaseDialogInput::TfmBaseDialogInput(QWidget* Parent)
    : TfmBaseDialog(Parent), FContentLayout(new QVBoxLayout), FModalCtlWide(new TfmModalCtlWide(this)) {
  FModalCtlWide->setObjectName(QStringLiteral("fmModalCtlWide"));
  FContentLayout->setContentsMargins(0, 0, 0, 0);
  ClientLayout()->addLayout(FContentLayout);
  ClientLayout()->addWidget(FModalCtlWide);
  connect(FModalCtlWide->ButtonBox(), &QDialogButtonBox::accepted, this, &TfmBaseDialogInput::accept);
  connect(FModalCtlWide->ButtonBox(), &QDialogButtonBox::rejected, this, &TfmBaseDialogInput::reject);
}

void TfmBaseDialogInput::accept() {
  bool acceptable = false;
  RunWithErrorBox([&] {
    try {
      Validate();
      acceptable = true;
    } catch (const EValueNeeded& E) {
      ShowInputProblem(ValueNeededMessage, E.Message());
    } catch (const EInputError& E) {
      ShowInputProblem(InputErrorMessage, E.Message());
    }
  });
  // The result is set only now, so that no failure of the check reads as OK.
  if (acceptable) TfmBaseDialog::accept();
}

void FocusInputControl(QWidget* Control) {
  if (!CanTakeFocus(Control)) {
    // Only the nearest tab page above the control is made current; a tab widget nested further out
    // keeps its current page.
    for (QWidget* parent = Control->parentWidget(); parent != nullptr; parent = parent->parentWidget()) {
      if (QTabWidget* tabs = TabWidgetOfPage(parent)) {
        tabs->setCurrentWidget(parent);
        break;
      }
    }
    // If the control still cannot take focus, the function returns without focusing anything.
    if (!CanTakeFocus(Control)) return;
  }
  Control->setFocus(Qt::OtherFocusReason);
}

void RaiseInputError(QWidget* Control, const QString& Message) {
  // The control is focused before the throw, so it already has the focus when accept shows the
  // message.
  FocusInputControl(Control);
  throw EInputError(Message.toStdString());
}

void RaiseValueNeeded(QWidget* Control, const QString& Message) {
  FocusInputControl(Control);
  throw EValueNeeded(Message.toStdString());
}
