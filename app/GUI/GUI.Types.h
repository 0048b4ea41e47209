#pragma once

#include "Common.DateTime.h"
#include "Common.Settings.h"

#include <QString>

#include <cstdint>
#include <variant>
#include <vector>

// The console's copy of one service's settings (first day of the accounting month,
// address filter switch, password).
class TDeviceSettings final : public TCommonSettings {};

// One value of a command's arguments, of exactly the kinds a command can carry.
using TVariant =
    std::variant<int8_t, int16_t, int32_t, uint8_t, uint16_t, uint32_t, int64_t, uint64_t, bool, TDate, QString>;
using TVariantDynArray = std::vector<TVariant>;

// Checks of host names and addresses typed by the operator; texts are not trimmed.
class TValidator final {
public:
  // Not empty, only "-", ".", digits and ASCII letters, starting and ending with a
  // letter or digit.
  static bool IsValidHostName(QStringView S);
  static bool IsValidIPv4Addr(QStringView S);
  static bool IsValidIPv6Addr(QStringView S);
};
