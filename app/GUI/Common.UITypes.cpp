/*
 * Defines the console's one settings object and its formatting of rates, sizes and dates.
 * FormatRate and FormatSize first drop values at or under their blank threshold. FormatBytes or
 * FormatBits then choose a unit from the tables here, and FormatScaled divides, picks the decimals
 * and adds the translated unit name. A date is named by its distance from the clock's today, or
 * else written in the number locale's short format.
 */
#include "Common.UITypes.h"

#include "Common.Exceptions.h"
#include "Common.Lang.h"

#include <QDate>

#include <array>
#include <cmath>

TSettings UISettings;

namespace {

constexpr std::string_view UnitName = "Common.UITypes";

// A unit: its divisor and name. The automatic choice takes the largest unit whose
// threshold the value reaches.
struct TUnit {
  uint64_t Threshold;
  uint64_t Divisor;
  const char* Name;
};

constexpr uint64_t KiB = 1024;
// Thresholds are decimal while byte divisors are powers of 1024, so a value changes unit at 1,000
// bytes, where it shows as "1.0 KB". This way automatic values below the largest unit never need
// four digits.
constexpr std::array<TUnit, 4> ByteUnits{{{1'000, KiB, "KB"},
                                          {1'000'000, KiB* KiB, "MB"},
                                          {1'000'000'000, KiB* KiB* KiB, "GB"},
                                          {1'000'000'000'000, KiB* KiB* KiB* KiB, "TB"}}};
constexpr std::array<TUnit, 4> BitUnits{{{1'000, 1'000, "Kb"},
                                         {1'000'000, 1'000'000, "Mb"},
                                         {1'000'000'000, 1'000'000'000, "Gb"},
                                         {1'000'000'000'000, 1'000'000'000'000, "Tb"}}};

// The unit of a fixed format, or of the value under vfAuto; nullptr for values below
// the smallest unit under vfAuto. An impossible format fails at Line.
const TUnit* ChooseUnit(const std::array<TUnit, 4>& Units, uint64_t Value, TValueFormat Format, int Line) {
  switch (Format) {
  case vfAuto: {
    const TUnit* chosen = nullptr;
    for (const TUnit& unit : Units) {
      // Thresholds rise through the table, so the last one reached is the largest: 1,500,000
      // reaches KB and MB and gives MB.
      if (Value >= unit.Threshold) chosen = &unit;
    }
    return chosen;
  }
  case vfKilo:
    return &Units[0];
  case vfMega:
    return &Units[1];
  case vfGiga:
    return &Units[2];
  case vfTera:
    return &Units[3];
  }
  // Reached only by a Format outside the enumerators.
  RaiseAssertionFailure(UnitName, Line);
}

QDate ToQDate(TDate Value) {
  const std::chrono::year_month_day date{Value};
  return QDate(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
               static_cast<int>(static_cast<unsigned>(date.day())));
}

bool IsBlank(uint64_t Value, int32_t BlankBelow) {
  // A negative BlankBelow turns blanking off; 0 blanks only zero.
  return BlankBelow >= 0 && Value <= static_cast<uint64_t>(BlankBelow);
}

} // namespace

QLocale TSettings::WithoutGroupSeparators(QLocale Locale) {
  // Without group separators, 1234.5 is written "1234.5", with no digit-group mark.
  Locale.setNumberOptions(Locale.numberOptions() | QLocale::OmitGroupSeparator);
  return Locale;
}

void TSettings::SetNumberLocale(const QLocale& Locale) { FNumberLocale = WithoutGroupSeparators(Locale); }

int TSettings::DecimalsFor(double X) { return (X != std::floor(X) && X < 100) ? 1 : 0; }

QString TSettings::FormatScaled(uint64_t Value, uint64_t Divisor, const char* Unit) const {
  const double x = static_cast<double>(Value) / static_cast<double>(Divisor);
  return FNumberLocale.toString(x, 'f', DecimalsFor(x)) + u' ' + Translate(QString::fromLatin1(Unit));
}

QString TSettings::FormatBytes(uint64_t Value, TValueFormat Format) const {
  const TUnit* unit = ChooseUnit(ByteUnits, Value, Format, 250);
  // Under vfAuto, a value below 1,000 has no unit and is written whole.
  if (unit == nullptr) return QString::number(Value) + u' ' + Translate(u"B");
  return FormatScaled(Value, unit->Divisor, unit->Name);
}

QString TSettings::FormatBits(uint64_t Value, TValueFormat Format) const {
  const TUnit* unit = ChooseUnit(BitUnits, Value, Format, 209);
  if (unit == nullptr) return QString::number(Value) + u' ' + Translate(u"b");
  return FormatScaled(Value, unit->Divisor, unit->Name);
}

QString TSettings::FormatRate(uint64_t Value, int32_t BlankBelow) const {
  if (IsBlank(Value, BlankBelow)) return {};
  QString amount;
  switch (RateValue) {
  case rvBytes:
    amount = FormatBytes(Value, RateFormat);
    break;
  case rvBits:
    // Bytes become bits before the unit is chosen: 100 bytes per second is 800 bits, which writes
    // "800 b/s".
    amount = FormatBits(Value * 8, RateFormat);
    break;
  default:
    RaiseAssertionFailure(UnitName, 268);
  }
  return amount + u'/' + Translate(u"s");
}

QString TSettings::FormatSize(uint64_t Value, int32_t BlankBelow) const {
  if (IsBlank(Value, BlankBelow)) return {};
  return FormatBytes(Value, SizeFormat);
}

QString TSettings::DateToStr(TDate Value) const {
  if (Value == NoDate) return Translate(u"None");
  // An unset clock falls back to Now(), and today is read again on each call.
  const TDate today = DateOf(FClock ? FClock() : Now());
  if (Value == today) return Translate(u"Today");
  if (Value == today - std::chrono::days{1}) return Translate(u"Yesterday");
  if (Value == today + std::chrono::days{1}) return Translate(u"Tomorrow");
  return FNumberLocale.toString(ToQDate(Value), QLocale::ShortFormat);
}
