#pragma once

#include "Common.DateTime.h"

// A range of dates, both ends included.
struct TDateRange {
  TDate First;
  TDate Last;

  bool operator==(const TDateRange&) const = default;
};

// The accounting month that Day belongs to, when accounting months start on day
// MonthStarts (1..31) of each calendar month. In a month shorter than MonthStarts the
// accounting month starts on that month's last day instead, so accounting months
// follow one another without gap or overlap.
TDateRange AccountingMonthContaining(TDate Day, int MonthStarts);
