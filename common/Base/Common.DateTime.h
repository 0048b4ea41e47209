#pragma once

#include <chrono>
#include <string>

// Dates and date-times as the system uses them: local calendar time, whole seconds.
// On the wire and in the database a date is "yyyy-mm-dd" and a date-time that date,
// a blank and "hh:mm:ss".
using TDate = std::chrono::local_days;
using TDateTime = std::chrono::local_seconds;

// "No date": the zero of the date type, stored as NULL and read from a missing value.
inline constexpr TDate NoDate = std::chrono::local_days{std::chrono::year{1899} / 12 / 30};

// The current local date and time.
TDateTime Now();
// The date part of a date-time.
inline TDate DateOf(TDateTime Value) { return std::chrono::floor<std::chrono::days>(Value); }
// Builds a date; the parts must name a real calendar date.
TDate EncodeDate(int Year, unsigned Month, unsigned Day);
// "yyyy-mm-dd" of the date part.
std::string FormatDate(TDateTime Value);
// "yyyy-mm-dd hh:mm:ss".
std::string FormatDateTime(TDateTime Value);
