#pragma once

#include "Common.Shaping.h"
#include "GUI.Base.Input.Dialog.h"
#include "GUI.SetObjectLimit.Units.h"

#include <array>
#include <cstdint>

class QComboBox;
class QLabel;
class QSpinBox;
class QStackedWidget;
class TRadioGroup;

// The control of a program or of a whole computer: no restriction, a speed limit, a
// delay or blocking. Limits are shown in the unit of the console's rates (bytes or bits)
// and read back as the KiB/s the service takes.
class TfmSetObjectLimit final : public TfmBaseDialogInput {
public:
  explicit TfmSetObjectLimit(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmSetObjectLimit)

  // The caption becomes Name, and Name takes the place of "%s" in the notes.
  void SetObjectName(const QString& Name);

  TCtrlType GetCtrlType() const;
  // Chooses the control and shows its card.
  void SetCtrlType(TCtrlType Value);

  void SetRecvLimit(int64_t KiBps);
  void SetSendLimit(int64_t KiBps);
  // The limits in KiB/s, at most the wire's largest (larger entries are refused by OK
  // under "Limit speed"; under other controls limits do not act).
  int32_t GetRecvLimit() const;
  int32_t GetSendLimit() const;
  // The delays in milliseconds.
  void SetRecvDelay(int Milliseconds);
  void SetSendDelay(int Milliseconds);
  int GetRecvDelay() const;
  int GetSendDelay() const;

  TRadioGroup* rgCtrlType() const { return FCtrlType; }
  QStackedWidget* cpValues() const { return FValues; }
  QSpinBox* udRecvLimit() const { return FRecvLimit; }
  QSpinBox* udSendLimit() const { return FSendLimit; }
  QComboBox* cmbRecvUnit() const { return FRecvUnit; }
  QComboBox* cmbSendUnit() const { return FSendUnit; }
  QSpinBox* udRecvDelay() const { return FRecvDelay; }
  QSpinBox* udSendDelay() const { return FSendDelay; }
  QLabel* lbLimitInfo() const { return FInfo[0]; }
  QLabel* lbDelayInfo() const { return FInfo[1]; }
  QLabel* lbRegularInfo() const { return FInfo[2]; }
  QLabel* lbBlockedInfo() const { return FInfo[3]; }

protected:
  // "Limit speed" needs a limit that the service can apply in some direction, "Add
  // delay" a delay in some direction.
  void Validate() override;

private:
  struct TLimitPair {
    QComboBox* Unit;
    QSpinBox* Value;
  };
  QWidget* CreateRegularCard();
  QWidget* CreateLimitedCard();
  QWidget* CreateDelayedCard();
  QWidget* CreateBlockedCard();
  QLabel* CreateInfo(int Index, const char* Name, const char16_t* Text, QWidget* Card);
  void FillUnits(QComboBox* Units) const;
  static void WritePair(int64_t KiBps, TLimitPair Pair);
  static int64_t ReadPair(TLimitPair Pair);
  // A direction whose entry reads as no limit, or as more than the wire carries, though
  // a number was entered.
  static void CheckLimitEntry(TLimitPair Pair, const char* Label);

  TRadioGroup* FCtrlType;
  QStackedWidget* FValues;
  QSpinBox* FRecvLimit = nullptr;
  QSpinBox* FSendLimit = nullptr;
  QComboBox* FRecvUnit = nullptr;
  QComboBox* FSendUnit = nullptr;
  QSpinBox* FRecvDelay = nullptr;
  QSpinBox* FSendDelay = nullptr;
  // The notes holding "%s" (limit, delay, regular, blocked) and their English templates.
  std::array<QLabel*, 4> FInfo{};
  std::array<const char16_t*, 4> FInfoTemplates{};
};
