/*
 * Builds the device settings dialog on TfmBaseDialogInput's content layout: a remote-access box
 * with two masked password edits, a two-item monitoring radio group, and a day-of-month drop-down.
 * LoadSettings copies a TDeviceSettings into the controls and SaveSettings copies them back.
 * Validate raises when the two password edits differ.
 */
#include "GUI.DeviceSettings.h"

#include "Common.Lang.h"
#include "Common.UIFormat.h"
#include "GUI.RadioGroup.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

namespace {

constexpr auto SettingsCaption = u"%s Settings";
constexpr auto RemoteAccessText = "Remote access";
constexpr auto SetPasswordText = "Set password";
constexpr auto ConfirmPasswordText = "Confirm password";
constexpr auto PasswordsDifferMessage = u"Passwords do not match";
constexpr auto MonitoringText = "Monitoring";
constexpr auto InternetOnlyText = "Internet only";
constexpr auto InternetAndLANText = "Internet + LAN";
constexpr auto MiscText = "Miscellaneous";
constexpr auto MonthBeginsOnText = "Month begins on day";

// Items of "Monitoring".
constexpr int InternetOnlyItem = 0;
constexpr int InternetAndLANItem = 1;
// The drop-down lists every day from 1 to this number; item index i stands for day i + 1.
constexpr int DaysInLongestMonth = 31;
constexpr int DropDownLines = 20;

QLineEdit* AddPasswordRow(QFormLayout* Layout, const char* Label, const QString& Name) {
  // The layout's parent widget is the group box the layout was built on, so the edit and its label
  // are placed inside that box.
  auto* edit = new QLineEdit(Layout->parentWidget());
  edit->setObjectName(Name);
  edit->setEchoMode(QLineEdit::Password);
  auto* label = new QLabel(QString::fromUtf8(Label), Layout->parentWidget());
  label->setBuddy(edit);
  Layout->addRow(label, edit);
  return edit;
}

} // namespace

TfmDeviceSettings::TfmDeviceSettings(QWidget* Parent)
    : TfmBaseDialogInput(Parent), FRemoteAccess(new QGroupBox(QString::fromUtf8(RemoteAccessText), this)),
      FMonitoring(new TRadioGroup(QString::fromUtf8(MonitoringText),
                                  {QString::fromUtf8(InternetOnlyText), QString::fromUtf8(InternetAndLANText)}, this)),
      FMisc(new QGroupBox(QString::fromUtf8(MiscText), this)), FMonthBeginsOn(new QComboBox(FMisc)) {
  // Untranslated and still holding %s until SetDeviceNames fills it.
  setWindowTitle(QString::fromUtf16(SettingsCaption));
  FRemoteAccess->setObjectName(QStringLiteral("gbRemoteAccess"));
  FMonitoring->setObjectName(QStringLiteral("rgMonitoring"));
  FMisc->setObjectName(QStringLiteral("gbMisc"));
  FMonthBeginsOn->setObjectName(QStringLiteral("cmbMonthBeginsOn"));

  auto* remoteAccess = new QFormLayout(FRemoteAccess);
  FPassword1 = AddPasswordRow(remoteAccess, SetPasswordText, QStringLiteral("lePassword1"));
  FPassword2 = AddPasswordRow(remoteAccess, ConfirmPasswordText, QStringLiteral("lePassword2"));
  ContentLayout()->addWidget(FRemoteAccess);

  ContentLayout()->addWidget(FMonitoring);

  auto* monthBeginsOn = new QLabel(QString::fromUtf8(MonthBeginsOnText), FMisc);
  monthBeginsOn->setObjectName(QStringLiteral("lbWeekBeginsOn"));
  monthBeginsOn->setBuddy(FMonthBeginsOn);
  FMonthBeginsOn->setMaxVisibleItems(DropDownLines);
  FillDays(FMonthBeginsOn);
  auto* misc = new QHBoxLayout(FMisc);
  misc->addWidget(monthBeginsOn);
  misc->addWidget(FMonthBeginsOn);
  misc->addStretch();
  ContentLayout()->addWidget(FMisc);
}

void TfmDeviceSettings::FillDays(QComboBox* Items) {
  for (int day = 1; day <= DaysInLongestMonth; ++day)
    Items->addItem(QString::number(day));
}

void TfmDeviceSettings::SetDeviceNames(const QString& Names) {
  // The caption template is translated before Format fills in the names, so the translation must
  // keep its %s.
  setWindowTitle(Format(Translate(SettingsCaption), {Names}));
}

void TfmDeviceSettings::LoadSettings(const TDeviceSettings& Settings) {
  const QString password = QString::fromStdString(Settings.Password());
  FPassword1->setText(password);
  FPassword2->setText(password);
  // A used filter maps to "Internet only"; otherwise "Internet + LAN" is selected.
  FMonitoring->SetItemIndex(Settings.FilterUsed() ? InternetOnlyItem : InternetAndLANItem);
  const int day = Settings.MonthStarts();
  // A day outside 1..31 leaves the drop-down with no selection (index −1).
  FMonthBeginsOn->setCurrentIndex(day >= 1 && day <= DaysInLongestMonth ? day - 1 : -1);
}

void TfmDeviceSettings::SaveSettings(TDeviceSettings& Settings) const {
  // Only the first edit is stored; Validate is what requires the second to match it.
  Settings.SetPassword(FPassword1->text().toStdString());
  Settings.SetFilterUsed(FMonitoring->ItemIndex() == InternetOnlyItem);
  // Adding 1 turns the item index back into a day; with no selection this yields 0.
  Settings.SetMonthStarts(static_cast<TDayOfMonth>(FMonthBeginsOn->currentIndex() + 1));
}

void TfmDeviceSettings::Validate() {
  if (FPassword1->text() != FPassword2->text()) RaiseInputError(FPassword2, Translate(PasswordsDifferMessage));
}
