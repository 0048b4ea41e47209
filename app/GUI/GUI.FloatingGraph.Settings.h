#pragma once

#include "GUI.IniFile.h"

#include <QPoint>
#include <QRect>

#include <cstdint>

// The floating graph window's settings: the section "Graph" of the console's settings,
// and where the window goes when its stored place lies off every screen.

inline constexpr int GraphMinAlpha = 50;
inline constexpr int GraphMaxAlpha = 255;
inline constexpr int GraphDefaultWidth = 500;
inline constexpr int GraphDefaultHeight = 200;

struct TGraphSettings {
  bool AutoOpen = false;
  bool StayOnTop = false;
  bool ProcessMode = false;
  int32_t Transparency = GraphMaxAlpha; // the window's alpha, GraphMinAlpha..GraphMaxAlpha
  int32_t Hotkey = 0;                   // kept as read: a hotkey value in its low 16 bits
  int32_t Top = 0;
  int32_t Left = 0;
  int32_t Width = GraphDefaultWidth;
  int32_t Height = GraphDefaultHeight;
  friend bool operator==(const TGraphSettings&, const TGraphSettings&) = default;
};

// Reads the section (defaults for what it lacks). The stored place is used when the
// centre of the stored rectangle lies on Desktop (the bounding rectangle of all screens),
// else the window is centred in WorkArea (the primary screen's) with the stored size.
// "Transparency" is kept within GraphMinAlpha..GraphMaxAlpha: a lower alpha would leave
// a window nobody can see or reach.
TGraphSettings ReadGraphSettings(const TIniFile& Ini, QRect WorkArea, QRect Desktop);
// Writes all nine values, in the order AutoOpen, StayOnTop, ProcessMode, Transparency,
// Hotkey, Top, Left, Width, Height.
void WriteGraphSettings(TIniFile& Ini, const TGraphSettings& Settings);

// The top left corner of a Width x Height window centred in WorkArea.
QPoint CentredIn(QRect WorkArea, int Width, int Height);
