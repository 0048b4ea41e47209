/*
 * Finds the accounting month around a date. A month starts on day MonthStarts of a calendar month,
 * or on that month's last day when the month is shorter. Each range ends the day before the next
 * month's start.
 */
#include "Core.AccountingMonth.h"

#include <algorithm>

#include "Common.Exceptions.h"

namespace {

using namespace std::chrono;

// The day on which the accounting month starts within the calendar month Month.
TDate EffectiveStart(year_month Month, int MonthStarts) {
  const unsigned lastDay = static_cast<unsigned>(year_month_day_last{Month / last}.day());
  return TDate{Month / day{std::min(static_cast<unsigned>(MonthStarts), lastDay)}};
}

} // namespace

TDateRange AccountingMonthContaining(TDate Day, int MonthStarts) {
  Assert(MonthStarts >= 1 && MonthStarts <= 31, "Core.AccountingMonth", __LINE__);
  const year_month_day date{Day};
  year_month startMonth = date.year() / date.month();
  // Example with MonthStarts 31 and 10 February 2023: February's start is the 28th, so the range
  // is 31 January to 27 February.
  if (Day < EffectiveStart(startMonth, MonthStarts)) startMonth -= months(1);
  const TDate first = EffectiveStart(startMonth, MonthStarts);
  const TDate last = EffectiveStart(startMonth + months(1), MonthStarts) - days(1);
  return {first, last};
}
