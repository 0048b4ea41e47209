/*
 * Supplies the hotkey edit and the dialog around it. The edit turns a key press into a 16-bit
 * chord through HotkeyForKeyPress and shows it with HotkeyText, or the translated "None" for 0.
 * The dialog places one edit in its content layout and focuses it.
 */
#include "GUI.FloatingGraph.Hotkey.h"

#include "Common.Lang.h"
#include "HotkeyKeys.h"

#include <QKeyEvent>
#include <QVBoxLayout>

namespace {
constexpr auto Caption = "Global Hotkey";
constexpr auto NoHotkeyText = u"None";
} // namespace

THotkeyEdit::THotkeyEdit(QWidget* Parent) : QLineEdit(Parent) {
  setReadOnly(true);
  setContextMenuPolicy(Qt::NoContextMenu);
  SetHotkey(0);
}

void THotkeyEdit::SetHotkey(uint16_t Value) {
  FHotkey = Value;
  // 0 is the only value shown as "None"; every other value goes through HotkeyText.
  setText(Value == 0 ? Translate(NoHotkeyText) : HotkeyText(Value));
}

void THotkeyEdit::keyPressEvent(QKeyEvent* Event) {
  // The keypad flag is dropped, so Backspace, Enter or Esc from the keypad compare equal to the
  // plain keys below.
  const Qt::KeyboardModifiers modifiers = Event->modifiers() & ~Qt::KeypadModifier;
  if (Event->key() == Qt::Key_Backspace && modifiers == Qt::NoModifier) {
    SetHotkey(0);
    return;
  }
  // Enter and Esc belong to the dialog.
  const bool dialogKey =
      (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter || Event->key() == Qt::Key_Escape) &&
      modifiers == Qt::NoModifier;
  if (dialogKey) {
    // Ignoring the event lets it reach the dialog, so the default button or reject still act.
    Event->ignore();
    return;
  }
  const uint16_t hotkey = HotkeyForKeyPress(Event->keyCombination());
  // A press the table does not map gives 0 and leaves the shown chord as it was.
  if (hotkey != 0) SetHotkey(hotkey);
}

TfmGlobalHotkey::TfmGlobalHotkey(QWidget* Parent) : TfmBaseDialogInput(Parent), FHotkey(new THotkeyEdit(this)) {
  setWindowTitle(QString::fromUtf8(Caption));
  FHotkey->setObjectName(QStringLiteral("hkHotkey"));
  ContentLayout()->addWidget(FHotkey);
  // Keys typed at once go to the chord, not to a button.
  FHotkey->setFocus();
}
