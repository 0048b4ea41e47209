/*
 * Checks that a hotkey edit turns one key press into a single chord of the hotkey table and shows
 * it as text, and that the table's codes convert to Qt key combinations and back. Each case starts
 * a fresh edit from a known chord, so a refused key shows up as that chord staying. A last test
 * checks that the global-hotkey dialog is wide enough for a short and a long caption.
 */
#include "GUI.FloatingGraph.Hotkey.h"
#include "HotkeyKeys.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QTest>

namespace {

TEST(HotkeyEditTest, KeyPressesBecomeOneChordOfTheTable) {
  struct TCase {
    Qt::Key Key;
    Qt::KeyboardModifiers Modifiers;
    // 0xFFFF is a marker, never a chord: it stands for Before, so the case expects the key to be
    // refused.
    uint16_t Expected; // 0xFFFF: the value before stays
    const char* Text;
  };
  constexpr uint16_t Before = HotkeyCtrl | 0x70; // Ctrl+F1
  // A key without Ctrl or Alt still gets Alt, so K alone and Shift+K both end with Alt; Shift+1
  // and Shift+[ arrive as their shifted symbols and must come back as the unshifted keys;
  // Backspace clears to 0, shown as None.
  const TCase cases[] = {
      {Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, HotkeyCtrl | HotkeyAlt | 0x4B, "Ctrl+Alt+K"},
      {Qt::Key_K, Qt::NoModifier, HotkeyAlt | 0x4B, "Alt+K"},
      {Qt::Key_K, Qt::ShiftModifier, HotkeyAlt | HotkeyShift | 0x4B, "Alt+Shift+K"},
      {Qt::Key_F24, Qt::ControlModifier, HotkeyCtrl | 0x87, "Ctrl+F24"},
      {Qt::Key_5, Qt::ControlModifier | Qt::KeypadModifier, HotkeyCtrl | 0x65, "Ctrl+Num+5"},
      {Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier, HotkeyCtrl | HotkeyShift | 0x31, "Ctrl+Shift+1"},
      {Qt::Key_BraceLeft, Qt::AltModifier | Qt::ShiftModifier, HotkeyAlt | HotkeyShift | 0xDB, "Alt+Shift+["},
      {Qt::Key_PageDown, Qt::AltModifier, HotkeyAlt | 0x22, "Alt+PgDown"},
      {Qt::Key_Backspace, Qt::NoModifier, 0, "None"},
      {Qt::Key_Control, Qt::ControlModifier, 0xFFFF, nullptr},
      {Qt::Key_Shift, Qt::ShiftModifier, 0xFFFF, nullptr},
      {Qt::Key_Eacute, Qt::ControlModifier, 0xFFFF, nullptr},
      {Qt::Key_VolumeUp, Qt::ControlModifier, 0xFFFF, nullptr},
      {Qt::Key_Tab, Qt::ControlModifier, 0xFFFF, nullptr},
  };
  for (const TCase& test : cases) {
    THotkeyEdit edit;
    edit.SetHotkey(Before);
    QTest::keyClick(&edit, test.Key, test.Modifiers);
    const uint16_t expected = test.Expected == 0xFFFF ? Before : test.Expected;
    EXPECT_EQ(edit.Hotkey(), expected) << test.Key;
    EXPECT_EQ(edit.text(), test.Text != nullptr ? QString::fromUtf8(test.Text) : HotkeyText(Before)) << test.Key;
  }
}

TEST(HotkeyKeysTest, EveryKeyOfTheTableGoesBothWays) {
  // Codes the table lacks are skipped; each found one, joined with Ctrl, must come back unchanged
  // from its combination.
  for (uint16_t code = 1; code <= 0xFF; ++code) {
    const THotkeyKey* key = FindHotkeyKey(code);
    if (key == nullptr) continue;
    const uint16_t hotkey = HotkeyCtrl | code;
    const QKeyCombination combination = HotkeyKeyCombination(hotkey);
    EXPECT_EQ(HotkeyForKeyPress(combination), hotkey) << code;
    EXPECT_NE(key->KeySym, 0u) << code;
  }
  // A code beyond the table has no combination, and its text falls back to the code in hex.
  EXPECT_EQ(HotkeyKeyCombination(HotkeyAlt | 0x07FF), QKeyCombination());
  EXPECT_EQ(HotkeyText(HotkeyAlt | 0x07FF), "Alt+#0x7FF");
}

} // namespace

TEST(HotkeyDialogTest, DialogIsWideEnoughForItsCaptionInEveryLength) {
  TfmGlobalHotkey dialog;
  for (const QString& caption :
       {QStringLiteral("Global Hotkey"), QStringLiteral("Globales Tastenkürzel für das Diagramm")}) {
    SCOPED_TRACE(caption.toStdString());
    dialog.setWindowTitle(caption);
    dialog.show();
    // Lets the shown dialog settle its layout before its width is read.
    QCoreApplication::processEvents();
    QFont bold = dialog.font();
    bold.setBold(true);
    EXPECT_GT(dialog.width(), QFontMetrics(bold).horizontalAdvance(caption) + 60)
        << "room for the caption beside the title bar's buttons";
    dialog.hide();
  }
}
