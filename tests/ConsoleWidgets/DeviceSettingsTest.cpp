/*
 * Tests the device settings dialog on its own. The OK check refuses differing password fields,
 * shows a German error and keeps the dialog open with focus on the second field. Values loaded
 * with LoadSettings come back unchanged through SaveSettings, and the user's edits replace them.
 * The tests also pin down the masked password fields, the fixed 31-day list for the month start,
 * the two monitoring choices and the caption built from the device names.
 */
#include "GUI.DeviceSettings.h"

#include "GUI.Frame.ModalCtl.Wide.h"
#include "GUI.RadioGroup.h"

#include "RecordedMessages.h"
#include "SelectedLanguage.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace {

TEST(DeviceSettingsTest, DifferentPasswordsKeepTheDialogOpen) {
  // Keeps German texts active for the whole test, so the error message is expected in German.
  const TSelectedLanguage german("German");
  struct TCase {
    QString Password1;
    QString Password2;
    bool Accepted;
  };
  // Both fields empty is accepted. "Secret" against "secret" is refused, so the comparison is
  // case-sensitive.
  const TCase cases[] = {
      {"new", "new", true}, {"", "", true}, {"new", "old", false}, {"Secret", "secret", false}, {"new", "", false},
  };
  for (const TCase& test : cases) {
    const TRecordedMessages messages;
    TfmDeviceSettings dialog;
    // The dialog is shown so that visibility and focus can be checked after OK.
    dialog.show();
    dialog.lePassword1()->setText(test.Password1);
    dialog.lePassword2()->setText(test.Password2);
    // Focus starts in the first field, so a refusal that moves it to the second field is visible.
    dialog.lePassword1()->setFocus();

    dialog.fmModalCtlWide()->btnOK()->click();

    const std::string name = (test.Password1 + " / " + test.Password2).toStdString();
    // A refused OK leaves the result Rejected while the dialog stays open.
    EXPECT_EQ(dialog.result(), test.Accepted ? QDialog::Accepted : QDialog::Rejected) << name;
    EXPECT_EQ(dialog.isVisible(), !test.Accepted) << name;
    if (test.Accepted) {
      EXPECT_TRUE(messages.Texts().isEmpty()) << name;
    } else {
      EXPECT_EQ(messages.Texts(), QStringList{"Ungültige Eingabe: Die Kennwörter stimmen nicht überein"}) << name;
      EXPECT_EQ(dialog.focusWidget(), dialog.lePassword2()) << name;
    }
  }
}

TEST(DeviceSettingsTest, SettingsGoThroughTheDialogUnchanged) {
  struct TCase {
    bool FilterUsed;
    TDayOfMonth MonthStarts;
    std::string Password;
    int MonitoringItem;
  };
  // Days 1 and 31 are the two ends of the day list. A used filter shows as monitoring item 0 and
  // an unused one as item 1.
  const TCase cases[] = {{true, 1, "pässword", 0}, {false, 31, "", 1}, {true, 15, "a b", 0}};
  for (const TCase& test : cases) {
    TDeviceSettings settings;
    settings.SetFilterUsed(test.FilterUsed);
    settings.SetMonthStarts(test.MonthStarts);
    settings.SetPassword(test.Password);
    TfmDeviceSettings dialog;

    dialog.LoadSettings(settings);
    EXPECT_EQ(dialog.rgMonitoring()->ItemIndex(), test.MonitoringItem);
    // Each item's text is its day number.
    EXPECT_EQ(dialog.cmbMonthBeginsOn()->currentText(), QString::number(test.MonthStarts));
    EXPECT_EQ(dialog.lePassword1()->text().toStdString(), test.Password);
    EXPECT_EQ(dialog.lePassword2()->text().toStdString(), test.Password);

    TDeviceSettings read;
    dialog.SaveSettings(read);
    EXPECT_EQ(read.FilterUsed(), test.FilterUsed);
    EXPECT_EQ(read.MonthStarts(), test.MonthStarts);
    EXPECT_EQ(read.Password(), test.Password);
  }
}

TEST(DeviceSettingsTest, TheNewPasswordIsTheFirstFieldsAndChoicesAreReadBack) {
  TDeviceSettings settings;
  settings.SetFilterUsed(true);
  settings.SetMonthStarts(1);
  settings.SetPassword("old");
  TfmDeviceSettings dialog;
  dialog.LoadSettings(settings);

  dialog.lePassword1()->setText("new");
  dialog.lePassword2()->setText("new");
  dialog.rgMonitoring()->Item(1)->click();
  // Index 30 is the last item, day 31.
  dialog.cmbMonthBeginsOn()->setCurrentIndex(30);
  dialog.SaveSettings(settings);

  EXPECT_EQ(settings.Password(), "new");
  EXPECT_FALSE(settings.FilterUsed());
  EXPECT_EQ(settings.MonthStarts(), 31);
}

TEST(DeviceSettingsTest, PasswordsAreMaskedAndTheDaysArePickedFromAList) {
  TfmDeviceSettings dialog;
  EXPECT_EQ(dialog.lePassword1()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.lePassword2()->echoMode(), QLineEdit::Password);
  QComboBox* days = dialog.cmbMonthBeginsOn();
  EXPECT_FALSE(days->isEditable());
  // Twenty items are visible at once, so the 31 days scroll.
  EXPECT_EQ(days->maxVisibleItems(), 20);
  ASSERT_EQ(days->count(), 31);
  for (int i = 0; i < days->count(); ++i)
    EXPECT_EQ(days->itemText(i), QString::number(i + 1));
  ASSERT_EQ(dialog.rgMonitoring()->Count(), 2);
  EXPECT_EQ(dialog.rgMonitoring()->Item(0)->text(), "Internet only");
  EXPECT_EQ(dialog.rgMonitoring()->Item(1)->text(), "Internet + LAN");
}

TEST(DeviceSettingsTest, TheCaptionNamesTheServices) {
  const TSelectedLanguage german("German");
  TfmDeviceSettings dialog;
  dialog.SetDeviceNames("pc-1, pc-2");
  EXPECT_EQ(dialog.windowTitle(), "Einstellungen von pc-1, pc-2");
}

} // namespace
