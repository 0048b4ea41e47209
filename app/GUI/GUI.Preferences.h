#pragma once

#include "Common.UITypes.h"
#include "GUI.Base.Input.Dialog.h"

class QComboBox;
class QRadioButton;
class QWidget;
class TColorBox;
class THistogram;

// The chart colours (one by one or as a scheme), the units of rates and sizes, and a
// sample chart that shows the choice at once.
class TfmPreferences final : public TfmBaseDialogInput {
public:
  explicit TfmPreferences(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmPreferences)

  // The chosen scheme, -1 when none is.
  int SchemeIndex() const;
  void SetSchemeIndex(int Index);
  TColor RecvColor() const;
  TColor SendColor() const;
  TColor BackColor() const;
  TColor TextColor() const;
  void SetColors(TColor Recv, TColor Send, TColor Back, TColor Text);
  TRateValue RateValue() const;
  void SetRateValue(TRateValue Value);
  TValueFormat RateFormat() const;
  void SetRateFormat(TValueFormat Value);
  TValueFormat SizeFormat() const;
  void SetSizeFormat(TValueFormat Value);

  QComboBox* cmbColorScheme() const { return FColorScheme; }
  TColorBox* cbRecvColor() const { return FRecvColor; }
  TColorBox* cbSendColor() const { return FSendColor; }
  TColorBox* cbBackColor() const { return FBackColor; }
  TColorBox* cbTextColor() const { return FTextColor; }
  QComboBox* cmbSizeFormat() const { return FSizeFormat; }
  QComboBox* cmbRateFormat() const { return FRateFormat; }
  QRadioButton* rbRateBytes() const { return FRateBytes; }
  QRadioButton* rbRateBits() const { return FRateBits; }
  THistogram* Sample() const { return FSample; }

  // The speed units in bytes or bits, as chosen; the selected unit stays.
  void UpdateRateUnits();
  // The sample chart takes the four chosen colours.
  void UpdateSample();

protected:
  void showEvent(QShowEvent* Event) override;

private:
  QWidget* CreateColors();
  QWidget* CreateFormats();
  QWidget* CreateSample();
  void SchemeChosen();

  QComboBox* FColorScheme = nullptr;
  TColorBox* FRecvColor = nullptr;
  TColorBox* FSendColor = nullptr;
  TColorBox* FBackColor = nullptr;
  TColorBox* FTextColor = nullptr;
  QComboBox* FSizeFormat = nullptr;
  QComboBox* FRateFormat = nullptr;
  QRadioButton* FRateBytes = nullptr;
  QRadioButton* FRateBits = nullptr;
  THistogram* FSample = nullptr;
};
