#pragma once

#include <QString>

#include <cstdint>

class QFont;

// The taskbar display's font as its settings keep it: a family name, a size in points and
// style bits.
struct TTaskbarFont {
  static constexpr uint8_t Bold = 1;
  static constexpr uint8_t Italic = 2;
  static constexpr uint8_t Underline = 4;
  static constexpr uint8_t StrikeOut = 8;

  QString Name;
  int32_t Size = 0; // points
  uint8_t Style = 0;
  friend bool operator==(const TTaskbarFont&, const TTaskbarFont&) = default;
};

// The font Qt draws with (QVConsoleWidgets), and back, for the font dialog.
QFont TaskbarFontToQFont(const TTaskbarFont& Font);
TTaskbarFont QFontToTaskbarFont(const QFont& Font);
