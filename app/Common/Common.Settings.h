#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "IPUtil.h"

// The settings every service has and the console mirrors, and the address ranges
// that are exempt from control while the address filter is on.

// The first day of the accounting month, 1 to 31.
using TDayOfMonth = uint8_t;

// One inclusive address range. A range whose ends are of different families
// contains no address.
class TFilterItem {
public:
  // 0.0.0.0 at both ends until AsString is set.
  TFilterItem() = default;

  const TIPAddr& AddrLo() const { return FAddrLo; }
  const TIPAddr& AddrHi() const { return FAddrHi; }

  // The two ends joined by "-", without blanks: "10.0.0.0-10.255.255.255".
  std::string AsString() const;
  // Reads "low-high", ignoring blanks around the text and around each end. An end
  // with neither ":" nor "." (a text without "-" has an empty low end) raises
  // EConvertError and leaves the item as it was.
  void SetAsString(std::string_view Text);

private:
  TIPAddr FAddrLo;
  TIPAddr FAddrHi;
};

// The exempt ranges in the order they were added.
class TFilterList {
public:
  // Appends the range Value unless an item's text already equals Value exactly.
  // A Value that cannot be read raises as SetAsString does and adds nothing.
  void AddFromString(std::string_view Value);
  void Add(const TFilterItem& Item) { FItems.push_back(Item); }

  size_t Count() const { return FItems.size(); }
  bool IsEmpty() const { return FItems.empty(); }
  const TFilterItem& operator[](size_t Index) const { return FItems.at(Index); }
  TFilterItem& operator[](size_t Index) { return FItems.at(Index); }
  void Delete(size_t Index);
  void Clear() { FItems.clear(); }

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

private:
  std::vector<TFilterItem> FItems;
};

// The common part of the service's settings and of the settings the console keeps
// for each connected service. Nothing here locks; owners guard it themselves.
class TCommonSettings {
public:
  TCommonSettings() = default;
  virtual ~TCommonSettings() = default;
  TCommonSettings(const TCommonSettings&) = default;
  TCommonSettings& operator=(const TCommonSettings&) = default;

  // 0 until the owner sets it.
  TDayOfMonth MonthStarts() const { return FMonthStarts; }
  void SetMonthStarts(TDayOfMonth Value) { FMonthStarts = Value; }
  TFilterList& FilterList() { return FFilterList; }
  const TFilterList& FilterList() const { return FFilterList; }
  // The exempt ranges are left out of diversion and control.
  bool FilterUsed() const { return FLANFilterUsed; }
  void SetFilterUsed(bool Value) { FLANFilterUsed = Value; }
  // The access password in the form its owner keeps it.
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string Value) { FPassword = std::move(Value); }

protected:
  TDayOfMonth FMonthStarts = 0;
  TFilterList FFilterList;
  bool FLANFilterUsed = false;
  std::string FPassword;
};
