#pragma once

#include "GUI.Base.Input.Dialog.h"
#include "GUI.Types.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class TRadioGroup;

// The settings of one or more services: the remote password, whether the exempt
// address ranges are left out of monitoring, and the first day of the accounting month.
class TfmDeviceSettings final : public TfmBaseDialogInput {
public:
  explicit TfmDeviceSettings(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmDeviceSettings)

  // The caption "%s Settings", translated, with the services' names in place of %s.
  void SetDeviceNames(const QString& Names);

  // Fills the dialog: both password fields with the password, "Internet only" (item 0)
  // when the address filter is used, else "Internet + LAN", the month's first day.
  void LoadSettings(const TDeviceSettings& Settings);
  // Reads the dialog back: the password of "Set password", the filter, the first day
  // (0 when no day is chosen).
  void SaveSettings(TDeviceSettings& Settings) const;

  QLineEdit* lePassword1() const { return FPassword1; }
  QLineEdit* lePassword2() const { return FPassword2; }
  TRadioGroup* rgMonitoring() const { return FMonitoring; }
  QComboBox* cmbMonthBeginsOn() const { return FMonthBeginsOn; }

protected:
  // The two passwords must be equal (an empty or unchanged one is fine).
  void Validate() override;

private:
  // Appends "1" to "31".
  static void FillDays(QComboBox* Items);

  QGroupBox* FRemoteAccess;
  QLineEdit* FPassword1;
  QLineEdit* FPassword2;
  TRadioGroup* FMonitoring;
  QGroupBox* FMisc;
  QComboBox* FMonthBeginsOn;
};
