/*
 * Converts a limit in KiB/s to a shown number and unit and back, for bytes (1,024 KiB to a MiB) or
 * for bits (8 kilobits to a KiB, 1,000 kilobits to a megabit).
 */
#include "GUI.SetObjectLimit.Units.h"

#include "Common.Exceptions.h"

namespace {

constexpr auto UnitName = "GUI.SetObjectLimit";
// The lines the dialog's checks report.
constexpr int ReadLimitAssertionLine = 107;
constexpr int WriteLimitAssertionLine = 176;

constexpr int64_t KiBPerMiB = 1024;
constexpr int64_t KilobitsPerMegabit = 1000;
constexpr int64_t BitsPerByte = 8;

} // namespace

TLimitEntry WriteLimit(int64_t KiBps, TRateValue Rate) {
  int64_t value = KiBps;
  int64_t perMega = 0;
  switch (Rate) {
  case rvBytes:
    perMega = KiBPerMiB;
    break;
  case rvBits:
    value *= BitsPerByte;
    perMega = KilobitsPerMegabit;
    break;
  default:
    RaiseAssertionFailure(UnitName, WriteLimitAssertionLine);
  }
  // Example in bits: 250 KiB/s is 2,000 kilobits, a whole 2 megabits, so {luMega, 2}; 100 KiB/s is
  // 800 kilobits, below 1,000, so {luKilo, 800}. Zero stays in kilo.
  if (value != 0 && value >= perMega && value % perMega == 0) return {luMega, value / perMega};
  return {luKilo, value};
}

int64_t ReadLimit(TLimitEntry Entry, TRateValue Rate) {
  const bool mega = Entry.Unit == luMega;
  switch (Rate) {
  case rvBytes:
    return mega ? Entry.Position * KiBPerMiB : Entry.Position;
  case rvBits:
    // The division comes last, so megabits become whole kilobits first: 3 Mb/s is 3,000 kilobits,
    // which is 375 KiB/s.
    return (mega ? Entry.Position * KilobitsPerMegabit : Entry.Position) / BitsPerByte;
  default:
    RaiseAssertionFailure(UnitName, ReadLimitAssertionLine);
  }
}
