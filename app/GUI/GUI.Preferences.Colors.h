#pragma once

#include "Common.UITypes.h"

#include <array>
#include <cstddef>

// The colours the preferences offer: the colour boxes' named colours and the schemes.

struct TNamedColor {
  const char* Name;
  TColor Color;
};

constexpr std::size_t NamedColorCount = 142;
// In the order the boxes list them; "Medium slate blue" is listed twice (among the
// purples and among the blues). The names are never translated.
extern const std::array<TNamedColor, NamedColorCount> NamedColors;

// A set of the four chart colours.
struct TColorScheme {
  const char* Name;
  TColor RecvColor;
  TColor SendColor;
  TColor BackColor;
  TColor TextColor;
};

// "Citrus" holds the console's default colours.
constexpr std::array<TColorScheme, 7> ColorSchemes = {{
    {"Citrus", 42495, 3329434, 8421504, 16777215},
    {"Springtime", 3788454, 15052826, 16318462, 8948875},
    {"Retro", 9467905, 2252265, 14149095, 4276288},
    {"Frost", 14592768, 6951041, 16777215, 11184810},
    {"Cranberry", 3368550, 4260034, 16777215, 7846843},
    {"Ocean", 12893721, 8115403, 7094335, 11189196},
    {"Sunset", 28671, 63231, 0, 11184810},
}};
