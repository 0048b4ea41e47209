#pragma once

#include "Common.UITypes.h"

#include <cstdint>

// The limits dialog's conversion between the kilobytes per second of the wire (KiB/s)
// and what the dialog shows: a number and a unit, kilo or mega. In bits a kilobit is one
// eighth of the wire's kilobyte and a megabit is 1,000 such kilobits.

enum TLimitUnit : int { luKilo = 0, luMega = 1 };

struct TLimitEntry {
  TLimitUnit Unit = luKilo;
  int64_t Position = 0;

  bool operator==(const TLimitEntry&) const = default;
};

// The largest limit the wire carries (a signed 32-bit number of KiB/s).
constexpr int64_t MaxWireLimit = INT32_MAX;

// The entry for a limit: the mega unit when the value is a whole number of them, else
// the kilo unit. Raises an assertion failure for an unknown rate unit.
TLimitEntry WriteLimit(int64_t KiBps, TRateValue Rate);
// The KiB/s of an entry, truncated toward zero (so 7 Kb/s reads 0). Raises an assertion
// failure for an unknown rate unit.
int64_t ReadLimit(TLimitEntry Entry, TRateValue Rate);
