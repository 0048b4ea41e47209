/*
 * Tests the base input dialog through a subclass whose check is set per test: OK runs the check
 * once and closes only if it throws nothing, while Cancel, Esc and the close button reject without
 * running it. Failed checks become error boxes recorded by TRecordedMessages, and RaiseValueNeeded
 * or FocusInputControl bring a control's tab page forward before focusing it. Further tests cover
 * OK as the default button, a fixed size kept under a widening translation, and the radio group's
 * index and enabled state.
 */
#include "GUI.Base.Input.Dialog.h"

#include "GUI.DataModule.h"
#include "GUI.Error.h"
#include "GUI.Frame.ModalCtl.Wide.h"
#include "GUI.RadioGroup.h"

#include "RecordedMessages.h"
#include "SelectedLanguage.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <functional>

namespace {

// An input dialog whose check is the test's: it counts its calls and runs Check.
class TStandIn final : public TfmBaseDialogInput {
public:
  // Runs inside Validate; the empty default lets OK pass.
  std::function<void()> Check = [] {};
  int Checks = 0;

  // Two tab pages (the first in front), each with an edit; a radio group under them.
  QTabWidget* Tabs = new QTabWidget(this);
  // Created without a parent; the layout in addPage gives them one.
  QLineEdit* FrontEdit = new QLineEdit;
  QLineEdit* BackEdit = new QLineEdit;
  TRadioGroup* Group = new TRadioGroup("Monitoring", {"Internet only", "Internet + LAN"}, this);

  TStandIn() {
    auto addPage = [this](QLineEdit* Edit) {
      auto* page = new QWidget;
      (new QVBoxLayout(page))->addWidget(Edit);
      Tabs->addTab(page, "Page");
    };
    addPage(FrontEdit);
    addPage(BackEdit);
    ContentLayout()->addWidget(Tabs);
    ContentLayout()->addWidget(Group);
  }

protected:
  void Validate() override {
    ++Checks;
    Check();
  }
};

// Sends only the press, with no release; that alone must be enough for Esc and Return.
void PressKey(QWidget* Target, int Key) {
  QKeyEvent press(QEvent::KeyPress, Key, Qt::NoModifier);
  QCoreApplication::sendEvent(Target, &press);
}

TEST(InputDialogTest, CancelEscAndTheCloseButtonRejectWithoutChecking) {
  const std::pair<const char*, std::function<void(TStandIn&)>> ways[] = {
      {"Cancel", [](TStandIn& D) { D.fmModalCtlWide()->btnCancel()->click(); }},
      {"Esc", [](TStandIn& D) { PressKey(&D, Qt::Key_Escape); }},
      {"close button", [](TStandIn& D) { D.close(); }},
  };
  // A fresh dialog for each way, shown first so that closing it has a visible effect to check.
  for (const auto& [name, close] : ways) {
    TStandIn dialog;
    dialog.show();
    close(dialog);
    EXPECT_EQ(dialog.Checks, 0) << name;
    EXPECT_EQ(dialog.result(), QDialog::Rejected) << name;
    EXPECT_FALSE(dialog.isVisible()) << name;
  }
}

TEST(InputDialogTest, OKClosesOnlyWhenTheCheckPasses) {
  const TSelectedLanguage german("German");
  struct TCase {
    const char* Name;
    std::function<void()> Check;
    QStringList Boxes;
    bool Accepted;
  };
  const TCase cases[] = {
      {"passes", [] {}, {}, true},
      // The message is filled in one pass: a "%s" inside it stays as written.
      {"value needed", [] { throw EValueNeeded("a name like %s"); }, {"Bitte geben Sie a name like %s an"}, false},
      {"input error", [] { throw EInputError("100%"); }, {"Ungültige Eingabe: 100%"}, false},
      // A failure of the check itself is no OK.
      {"assertion", [] { RaiseAssertionFailure("GUI.Test", 7); }, {"Assertion failure (GUI.Test, line 7)"}, false},
      {"silent", [] { throw EAbort(); }, {}, false},
  };
  // The recorder is made before the dialog, so boxes raised by its check are caught; "assertion"
  // shows that a failure in the check is reported, not taken as OK, and "silent" keeps the dialog
  // open with no box.
  for (const TCase& test : cases) {
    const TRecordedMessages messages;
    TStandIn dialog;
    dialog.Check = test.Check;
    dialog.show();
    dialog.fmModalCtlWide()->btnOK()->click();
    EXPECT_EQ(dialog.Checks, 1) << test.Name;
    EXPECT_EQ(messages.Texts(), test.Boxes) << test.Name;
    // Every box, if any, is an error; the passing and silent cases record none.
    for (const auto& shown : messages.Shown())
      EXPECT_EQ(shown.Kind, TMessageKind::mkError) << test.Name;
    EXPECT_EQ(dialog.isVisible(), !test.Accepted) << test.Name;
    EXPECT_EQ(dialog.result(), test.Accepted ? QDialog::Accepted : QDialog::Rejected) << test.Name;
  }
}

TEST(InputDialogTest, OKIsTheDefaultButton) {
  TStandIn dialog;
  EXPECT_TRUE(dialog.fmModalCtlWide()->btnOK()->isDefault());
  EXPECT_EQ(dialog.fmModalCtlWide()->btnOK()->text(), "OK");
  EXPECT_EQ(dialog.fmModalCtlWide()->btnCancel()->text(), "Cancel");
  dialog.show();
  // Return in an edit reaches the default OK button, which runs the check and accepts.
  PressKey(dialog.FrontEdit, Qt::Key_Return);
  EXPECT_EQ(dialog.Checks, 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(InputDialogTest, ACheckFocusesTheControlOnAHiddenTabPage) {
  const TRecordedMessages messages;
  TStandIn dialog;
  // The check names BackEdit, on the page behind, so failing it must switch tabs.
  dialog.Check = [&] { RaiseValueNeeded(dialog.BackEdit, "the second text"); };
  dialog.show();
  ASSERT_EQ(dialog.Tabs->currentIndex(), 0);

  dialog.fmModalCtlWide()->btnOK()->click();

  EXPECT_EQ(dialog.Tabs->currentIndex(), 1);
  EXPECT_EQ(dialog.focusWidget(), dialog.BackEdit);
  EXPECT_EQ(messages.Texts(), QStringList{"Please specify the second text"});
  EXPECT_TRUE(dialog.isVisible());
}

TEST(InputDialogTest, FocusingARadioGroupFocusesItsChosenItem) {
  TStandIn dialog;
  dialog.show();
  // Index 1 then 0, with the focus moved away each time, so the focused item must follow the
  // choice rather than stay from the round before.
  for (int chosen : {1, 0}) {
    dialog.Group->SetItemIndex(chosen);
    FocusInputControl(dialog.FrontEdit);
    FocusInputControl(dialog.Group);
    EXPECT_EQ(dialog.focusWidget(), dialog.Group->Item(chosen)) << chosen;
  }
}

TEST(InputDialogTest, AControlThatCannotTakeTheFocusLeavesItWhereItIs) {
  TStandIn dialog;
  dialog.show();
  FocusInputControl(dialog.FrontEdit);
  dialog.BackEdit->setEnabled(false);

  FocusInputControl(dialog.BackEdit);

  // Its page comes forward all the same, so that the operator sees it.
  EXPECT_EQ(dialog.Tabs->currentIndex(), 1);
  EXPECT_NE(dialog.focusWidget(), dialog.BackEdit);
}

TEST(InputDialogTest, KeepsTheSizeItsTranslatedTextsNeed) {
  const TSelectedLanguage russian("Russian"); // widens windows laid out in pixels by 130 per cent
  TdmMain data;
  TStandIn dialog;
  dialog.show();
  const QRect shown = dialog.geometry();

  // Activation is sent by hand and events are processed so that the translation's widening has run
  // before the checks.
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(&dialog, &activate);
  QCoreApplication::processEvents();

  EXPECT_EQ(dialog.fmModalCtlWide()->btnCancel()->text(), "Отмена");
  // Not moved aside by a widening that its fixed size would undo.
  EXPECT_EQ(dialog.geometry().topLeft(), shown.topLeft());
  // Equal minimum and maximum keep the size fixed, and that size must be the hint.
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  EXPECT_EQ(dialog.size(), dialog.sizeHint());
}

TEST(RadioGroupTest, ItemsAreChosenAndEnabledByIndex) {
  TRadioGroup group("Control", {"No restrictions", "Limit speed", "Block access"});
  EXPECT_EQ(group.Count(), 3);
  EXPECT_EQ(group.ItemIndex(), -1);
  group.SetItemIndex(2);
  EXPECT_EQ(group.ItemIndex(), 2);
  group.Item(1)->click();
  EXPECT_EQ(group.ItemIndex(), 1);
  EXPECT_FALSE(group.Item(2)->isChecked());
  // -1 clears the choice; 3 is past the last of three items and must fail an assertion.
  group.SetItemIndex(-1);
  EXPECT_EQ(group.ItemIndex(), -1);
  group.SetItemEnabled(2, false);
  EXPECT_FALSE(group.Item(2)->isEnabled());
  EXPECT_TRUE(group.Item(1)->isEnabled());
  EXPECT_THROW(group.Item(3), EAssertionFailed);
}

} // namespace
