#pragma once

#include "GUI.Base.Input.Dialog.h"

#include <QLineEdit>

#include <cstdint>

// The edit of one hotkey chord: a key press of the hotkey table becomes the value (a key
// alone or with only Shift gets Alt), Backspace clears it, other keys are ignored. Shows
// the chord as the desktop writes it, "None" for none.
class THotkeyEdit final : public QLineEdit {
  Q_OBJECT

public:
  explicit THotkeyEdit(QWidget* Parent = nullptr);

  uint16_t Hotkey() const { return FHotkey; }
  void SetHotkey(uint16_t Value);

protected:
  void keyPressEvent(QKeyEvent* Event) override;

private:
  uint16_t FHotkey = 0;
};

// The dialog that chooses the floating graph's system-wide hotkey.
class TfmGlobalHotkey final : public TfmBaseDialogInput {
public:
  explicit TfmGlobalHotkey(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmGlobalHotkey)

  THotkeyEdit* hkHotkey() const { return FHotkey; }

private:
  THotkeyEdit* FHotkey;
};
