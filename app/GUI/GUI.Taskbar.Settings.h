#pragma once

#include "GUI.IniFile.h"
#include "GUI.Taskbar.Font.h"

#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>

// The taskbar display's settings: the section "Deskband" of the console's settings file.
// Only the size along the current panel is written: "Width" beside a horizontal panel,
// "Height" beside a vertical one; both are read.

struct TTaskbarSettings {
  static constexpr int32_t DefaultFontSize = 9;
  static constexpr int32_t DefaultWidth = 120;
  static constexpr int32_t DefaultHeight = 60;

  bool Transparent = true;
  TTaskbarFont Font;
  int32_t Width = DefaultWidth;
  int32_t Height = DefaultHeight;
  friend bool operator==(const TTaskbarSettings&, const TTaskbarSettings&) = default;
};

// The stored settings over the defaults; DefaultFontName is the family of the
// application's general font. A "FontSize" below 1 or an empty "FontName" reads as its
// default (no font of size 0 or of no family is drawn); "FontStyle" keeps its low 8 bits.
// DefaultSize, when given, gives the width and height that are not stored, for the font
// read (the display's own default, which shows its texts and its graph at that font).
TTaskbarSettings LoadTaskbarSettings(const TIniFile& Ini, const QString& DefaultFontName,
                                     const std::function<QSize(const TTaskbarFont&)>& DefaultSize = {});
// Writes "Transparent", "FontName", "FontSize", "FontStyle", then "Height" (Vertical) or
// "Width".
void SaveTaskbarSettings(TIniFile& Ini, const TTaskbarSettings& Settings, bool Vertical);
