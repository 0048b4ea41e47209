#pragma once

#include "Common.DateTime.h"

#include <QLocale>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

// The console's display settings and the formatting of rates, sizes and dates that
// every view uses.

// A colour as the console stores it: red in the low byte, then green, then blue
// (0x00BBGGRR); a value whose top byte is 0xFF names a system colour (GUI.Desktop
// resolves those).
using TColor = int32_t;

// Rates in bytes or in bits per second.
enum class TRateValue : uint8_t { rvBytes = 0, rvBits = 1 };
// The unit of a value: chosen by the value, or fixed.
enum class TValueFormat : uint8_t { vfAuto = 0, vfKilo = 1, vfMega = 2, vfGiga = 3, vfTera = 4 };

using enum TRateValue;
using enum TValueFormat;

// The console's own classes whose names the service uses for classes of its own. The
// namespace keeps their linkage names apart, so a program that links both libraries (the
// console's tests seed the service's database) runs each class's own members; being
// inline, it leaves the names as they are for the console's code.
inline namespace QVConsole {

// The display settings. Every field is zero until the main window loads the stored
// settings; the number locale and the clock are seams for tests.
class TSettings final {
public:
  TColor RecvColor = 0;
  TColor SendColor = 0;
  TColor BackColor = 0;
  TColor TextColor = 0;
  int32_t TickWidth = 0;
  TRateValue RateValue = rvBytes;
  TValueFormat RateFormat = vfAuto;
  TValueFormat SizeFormat = vfAuto;

  // Empty when BlankBelow >= 0 and Value <= BlankBelow; else the rate with its unit,
  // "/" and the translated "s" ("12.5 KB/s", "800 b/s").
  QString FormatRate(uint64_t Value, int32_t BlankBelow) const;
  // Empty under the same rule; else the size in bytes with its unit.
  QString FormatSize(uint64_t Value, int32_t BlankBelow) const;
  // "None" for NoDate; "Today", "Yesterday", "Tomorrow" by the clock; else the date in
  // the short date format of the number locale. Translated.
  QString DateToStr(TDate Value) const;

  // Bytes in units of 1024, bits in units of 1000; the unit name translated.
  QString FormatBytes(uint64_t Value, TValueFormat Format) const;
  QString FormatBits(uint64_t Value, TValueFormat Format) const;
  // The digits after the decimal separator for X: 1 when X has a fraction and is below
  // 100, else 0.
  static int DecimalsFor(double X);

  // The locale whose decimal separator and date format are used (the system's until set);
  // numbers never get its digit-group separators.
  const QLocale& NumberLocale() const { return FNumberLocale; }
  void SetNumberLocale(const QLocale& Locale);
  // The clock that says which day is today (the computer's clock and local time until set).
  void SetClock(std::function<TDateTime()> Clock) { FClock = std::move(Clock); }

private:
  static QLocale WithoutGroupSeparators(QLocale Locale);
  QString FormatScaled(uint64_t Value, uint64_t Divisor, const char* Unit) const;

  QLocale FNumberLocale = WithoutGroupSeparators(QLocale());
  std::function<TDateTime()> FClock;
};

} // namespace QVConsole

// Values whose texts are the widest that FormatRate and FormatSize write in the usual
// units, for sizing what shows them: "99.9 KB", "977 KB", "99.9 MB", "954 MB".
inline constexpr std::array<uint64_t, 4> WidestValues{102'297, 999'999, 104'752'742, 999'999'999};

// The console's display settings.
extern TSettings UISettings;
