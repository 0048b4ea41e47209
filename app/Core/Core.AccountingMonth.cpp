#include "Core.AccountingMonth.h"

#include <algorithm>

namespace {

using namespace std::chrono;

// The day on which the accounting month starts within the calendar month Month.
TDate EffectiveStart(year_month Month, int MonthStarts) {
  const auto lastDay = static_cast<int>(static_cast<unsigned>(year_month_day_last(Month.year(), month_day_last(Month.month())).day()));
  return TDate{Month / day(static_cast<unsigned>(std::min(MonthStarts, lastDay)))};
}

} // namespace

TDateRange AccountingMonthContaining(TDate Day, int MonthStarts) {
  const year_month_day date{Day};
  year_month startMonth = date.year() / date.month();
  if (Day < EffectiveStart(startMonth, MonthStarts)) startMonth -= months(1);
  const TDate first = EffectiveStart(startMonth, MonthStarts);
  const TDate last = EffectiveStart(startMonth + months(1), MonthStarts) - days(1);
  return {first, last};
}
