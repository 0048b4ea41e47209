#pragma once

#include <QKeyCombination>
#include <QString>

#include <cstdint>

// The keys a system-wide hotkey can use, and its stored value: the key's virtual-key code
// in the low 13 bits, HotkeyShift, HotkeyCtrl and HotkeyAlt above it; 0 is no hotkey.
// One table names each key three ways: its virtual-key code, Qt's key and the X keysym
// that finds its keycode. Letters, digits, F1 to F24, the navigation keys, Space, Pause,
// Print, the keypad and the punctuation of the US layout.

inline constexpr uint16_t HotkeyKeyMask = 0x1FFF;
inline constexpr uint16_t HotkeyShift = 0x2000;
inline constexpr uint16_t HotkeyCtrl = 0x4000;
inline constexpr uint16_t HotkeyAlt = 0x8000;

struct THotkeyKey {
  uint16_t VirtualKey;
  int QtKey;
  bool Keypad; // Qt reports it with the keypad modifier
  uint32_t KeySym;
};

// The table's entry for a virtual-key code; null for a key not in the table.
const THotkeyKey* FindHotkeyKey(uint16_t VirtualKey);
// The entry for Qt's key, on the keypad or not; a shifted punctuation key ("!", "{", ...)
// names its unshifted key. Null for a key not in the table.
const THotkeyKey* FindHotkeyKey(int QtKey, bool Keypad);

// The hotkey value of a key press: 0 for a key not in the table (modifiers alone, too).
// A key alone or with only Shift gets Alt, so that a plain key never becomes a
// system-wide hotkey.
uint16_t HotkeyForKeyPress(QKeyCombination Press);

// The key combination of a hotkey value; an empty one for 0 or a key not in the table.
QKeyCombination HotkeyKeyCombination(uint16_t Hotkey);
// The hotkey as the desktop writes it ("Ctrl+Alt+K"); "None" (translated by the caller)
// is the caller's for 0. A key not in the table reads as its code ("Alt+#0x7FF").
QString HotkeyText(uint16_t Hotkey);
