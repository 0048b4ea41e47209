/*
 * Builds and formats the local calendar dates and date-times declared in Common.DateTime.h, from
 * the C library's local time and the std::chrono calendar types.
 */
#include "Common.DateTime.h"

#include <ctime>

#include "Common.Exceptions.h"
#include "Common.Format.h"

TDateTime Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const TDate date =
      EncodeDate(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  // A leap second (tm_sec 60) is folded into 59, so the result stays inside the current minute.
  return date + std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
         std::chrono::seconds(std::min(local.tm_sec, 59));
}

TDate EncodeDate(int Year, unsigned Month, unsigned Day) {
  const std::chrono::year_month_day date{std::chrono::year{Year}, std::chrono::month{Month}, std::chrono::day{Day}};
  // year_month_day::ok rejects impossible dates such as month 13 or February 30, and these raise
  // EConvertError.
  if (!date.ok()) throw EConvertError("Invalid argument to date encode");
  return TDate{date};
}

std::string FormatDate(TDateTime Value) {
  const std::chrono::year_month_day date{DateOf(Value)};
  return Format("%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
}

std::string FormatDateTime(TDateTime Value) {
  // The time of day is the distance from midnight, so 13:05:09 on any date gives " 13:05:09".
  const std::chrono::hh_mm_ss time{Value - DateOf(Value)};
  return FormatDate(Value) + Format(" %02d:%02d:%02d", static_cast<int>(time.hours().count()),
                                    static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
}
