/*
 * Builds one key table at compile time that matches hotkey values, Qt key presses and X keysyms to
 * one another, and converts between a hotkey value and Qt's key combination and text. A key press
 * becomes a value by looking its Qt key up in the table; a value goes back to a combination or to
 * text by looking up its low 13 bits as a virtual-key code. Both lookups scan the same table, so a
 * key missing from it has no hotkey value, no combination and only a numeric text.
 */
#include "HotkeyKeys.h"

#include <QKeySequence>

#include <array>

namespace {

constexpr uint16_t VkA = 0x41;
constexpr uint16_t Vk0 = 0x30;
constexpr uint16_t VkF1 = 0x70;
constexpr uint16_t VkNumpad0 = 0x60;
constexpr uint32_t KeySymA = 0x61; // lower case: the keysym an unshifted key sends
constexpr uint32_t KeySymF1 = 0xFFBE;
constexpr uint32_t KeySymKeypad0 = 0xFFB0;
constexpr int Letters = 26;
constexpr int Digits = 10;
constexpr int FunctionKeys = 24;

// The keys whose codes do not run in a row with their neighbours'.
constexpr THotkeyKey SingleKeys[] = {
    {0x20, Qt::Key_Space, false, 0x0020},      {0x13, Qt::Key_Pause, false, 0xFF13},
    {0x2C, Qt::Key_Print, false, 0xFF61},      {0x21, Qt::Key_PageUp, false, 0xFF55},
    {0x22, Qt::Key_PageDown, false, 0xFF56},   {0x23, Qt::Key_End, false, 0xFF57},
    {0x24, Qt::Key_Home, false, 0xFF50},       {0x25, Qt::Key_Left, false, 0xFF51},
    {0x26, Qt::Key_Up, false, 0xFF52},         {0x27, Qt::Key_Right, false, 0xFF53},
    {0x28, Qt::Key_Down, false, 0xFF54},       {0x2D, Qt::Key_Insert, false, 0xFF63},
    {0x2E, Qt::Key_Delete, false, 0xFFFF},     {0x6A, Qt::Key_Asterisk, true, 0xFFAA},
    {0x6B, Qt::Key_Plus, true, 0xFFAB},        {0x6D, Qt::Key_Minus, true, 0xFFAD},
    {0x6E, Qt::Key_Period, true, 0xFFAE},      {0x6F, Qt::Key_Slash, true, 0xFFAF},
    {0xBA, Qt::Key_Semicolon, false, 0x003B},  {0xBB, Qt::Key_Equal, false, 0x003D},
    {0xBC, Qt::Key_Comma, false, 0x002C},      {0xBD, Qt::Key_Minus, false, 0x002D},
    {0xBE, Qt::Key_Period, false, 0x002E},     {0xBF, Qt::Key_Slash, false, 0x002F},
    {0xC0, Qt::Key_QuoteLeft, false, 0x0060},  {0xDB, Qt::Key_BracketLeft, false, 0x005B},
    {0xDC, Qt::Key_Backslash, false, 0x005C},  {0xDD, Qt::Key_BracketRight, false, 0x005D},
    {0xDE, Qt::Key_Apostrophe, false, 0x0027},
};

// What Qt reports for the US layout's keys pressed with Shift, and the key beneath.
struct TShiftedKey {
  int Shifted;
  int Base;
};
// Used only off the keypad, so the keypad's "*" and "+" keep their own entries instead of becoming
// 8 and "=". A press that Qt reports as Key_Exclam with Shift finds the entry for Key_1, so
// Shift+1 is stored as virtual key 0x31 with HotkeyShift.
constexpr TShiftedKey ShiftedKeys[] = {
    {Qt::Key_Exclam, Qt::Key_1},
    {Qt::Key_At, Qt::Key_2},
    {Qt::Key_NumberSign, Qt::Key_3},
    {Qt::Key_Dollar, Qt::Key_4},
    {Qt::Key_Percent, Qt::Key_5},
    {Qt::Key_AsciiCircum, Qt::Key_6},
    {Qt::Key_Ampersand, Qt::Key_7},
    {Qt::Key_Asterisk, Qt::Key_8},
    {Qt::Key_ParenLeft, Qt::Key_9},
    {Qt::Key_ParenRight, Qt::Key_0},
    {Qt::Key_Colon, Qt::Key_Semicolon},
    {Qt::Key_Plus, Qt::Key_Equal},
    {Qt::Key_Less, Qt::Key_Comma},
    {Qt::Key_Underscore, Qt::Key_Minus},
    {Qt::Key_Greater, Qt::Key_Period},
    {Qt::Key_Question, Qt::Key_Slash},
    {Qt::Key_AsciiTilde, Qt::Key_QuoteLeft},
    {Qt::Key_BraceLeft, Qt::Key_BracketLeft},
    {Qt::Key_Bar, Qt::Key_Backslash},
    {Qt::Key_BraceRight, Qt::Key_BracketRight},
    {Qt::Key_QuoteDbl, Qt::Key_Apostrophe},
};

// Must equal the rows MakeTable writes, with digits counted twice (the main row and the keypad):
// 26 + 10 + 24 + 10 + 29 single keys = 99.
constexpr size_t TableSize = Letters + Digits + FunctionKeys + Digits + std::size(SingleKeys);

// Each run advances the code, the Qt key and the keysym together. For example, i = 10 among the
// letters gives virtual key 0x4B, Qt::Key_K and keysym 0x6B.
constexpr std::array<THotkeyKey, TableSize> MakeTable() {
  std::array<THotkeyKey, TableSize> table{};
  size_t next = 0;
  for (int i = 0; i < Letters; ++i)
    table[next++] = {uint16_t(VkA + i), Qt::Key_A + i, false, KeySymA + uint32_t(i)};
  for (int i = 0; i < Digits; ++i)
    table[next++] = {uint16_t(Vk0 + i), Qt::Key_0 + i, false, uint32_t('0' + i)};
  for (int i = 0; i < FunctionKeys; ++i)
    table[next++] = {uint16_t(VkF1 + i), Qt::Key_F1 + i, false, KeySymF1 + uint32_t(i)};
  for (int i = 0; i < Digits; ++i)
    table[next++] = {uint16_t(VkNumpad0 + i), Qt::Key_0 + i, true, KeySymKeypad0 + uint32_t(i)};
  for (const THotkeyKey& key : SingleKeys)
    table[next++] = key;
  return table;
}

constexpr std::array<THotkeyKey, TableSize> KeyTable = MakeTable();

} // namespace

// Each virtual-key code appears in one row only, so at most one entry matches; the scan covers all
// 99 rows.
const THotkeyKey* FindHotkeyKey(uint16_t VirtualKey) {
  for (const THotkeyKey& key : KeyTable)
    if (key.VirtualKey == VirtualKey) return &key;
  return nullptr;
}

// Key_Minus, Key_Period, Key_Slash and the digits each appear both on and off the keypad, so the
// Keypad flag decides which row matches. Key_Minus with the keypad finds 0x6D; without it, 0xBD.
const THotkeyKey* FindHotkeyKey(int QtKey, bool Keypad) {
  if (!Keypad)
    for (const TShiftedKey& shifted : ShiftedKeys)
      if (shifted.Shifted == QtKey) {
        QtKey = shifted.Base;
        break;
      }
  for (const THotkeyKey& key : KeyTable)
    if (key.QtKey == QtKey && key.Keypad == Keypad) return &key;
  return nullptr;
}

// The Meta modifier is ignored. A modifier on its own reports a Qt key that is not in the table,
// so the result is 0. Example: Ctrl+Shift+K gives 0x4B | 0x2000 | 0x4000 = 0x604B.
uint16_t HotkeyForKeyPress(QKeyCombination Press) {
  const Qt::KeyboardModifiers modifiers = Press.keyboardModifiers();
  const THotkeyKey* key = FindHotkeyKey(int(Press.key()), modifiers.testFlag(Qt::KeypadModifier));
  if (key == nullptr) return 0;
  uint16_t hotkey = key->VirtualKey;
  if (modifiers.testFlag(Qt::ShiftModifier)) hotkey |= HotkeyShift;
  if (modifiers.testFlag(Qt::ControlModifier)) hotkey |= HotkeyCtrl;
  if (modifiers.testFlag(Qt::AltModifier)) hotkey |= HotkeyAlt;
  // Shift+F5 gives 0x74 | 0x2000, which has neither Ctrl nor Alt, so it becomes 0xA074.
  if ((hotkey & (HotkeyCtrl | HotkeyAlt)) == 0) hotkey |= HotkeyAlt;
  return hotkey;
}

// The keypad modifier comes from the table entry, so a keypad digit round-trips as a keypad digit.
// A value of 0 finds no entry and yields an empty combination.
QKeyCombination HotkeyKeyCombination(uint16_t Hotkey) {
  const THotkeyKey* key = FindHotkeyKey(uint16_t(Hotkey & HotkeyKeyMask));
  if (key == nullptr) return {};
  Qt::KeyboardModifiers modifiers;
  if ((Hotkey & HotkeyShift) != 0) modifiers |= Qt::ShiftModifier;
  if ((Hotkey & HotkeyCtrl) != 0) modifiers |= Qt::ControlModifier;
  if ((Hotkey & HotkeyAlt) != 0) modifiers |= Qt::AltModifier;
  if (key->Keypad) modifiers |= Qt::KeypadModifier;
  return QKeyCombination(modifiers, Qt::Key(key->QtKey));
}

// A value with no table entry is shown with its modifiers in Ctrl, Alt, Shift order, then its code
// in upper-case hex. For example, 0x5234 reads "Ctrl+#0x1234", and 0 reads "#0x0".
QString HotkeyText(uint16_t Hotkey) {
  if (FindHotkeyKey(uint16_t(Hotkey & HotkeyKeyMask)) != nullptr)
    return QKeySequence(HotkeyKeyCombination(Hotkey)).toString(QKeySequence::NativeText);
  QString text;
  if ((Hotkey & HotkeyCtrl) != 0) text += QStringLiteral("Ctrl+");
  if ((Hotkey & HotkeyAlt) != 0) text += QStringLiteral("Alt+");
  if ((Hotkey & HotkeyShift) != 0) text += QStringLiteral("Shift+");
  return text + QStringLiteral("#0x") + QString::number(Hotkey & HotkeyKeyMask, 16).toUpper();
}
