/*
 * Converts address-range filter items to and from "low-high" text, and keeps a list of them in
 * which an exact text already present is not added again.
 */
#include "Common.Settings.h"

#include <stdexcept>

#include "Common.Text.h"

namespace {

constexpr char RangeSeparator = '-';

} // namespace

std::string TFilterItem::AsString() const { return FAddrLo.ToString() + RangeSeparator + FAddrHi.ToString(); }

void TFilterItem::SetAsString(std::string_view Text) {
  Text = Trim(Text);
  const size_t separator = Text.find(RangeSeparator);
  const std::string_view lo = separator == std::string_view::npos ? std::string_view{} : Text.substr(0, separator);
  const std::string_view hi = separator == std::string_view::npos ? Text : Text.substr(separator + 1);
  const TIPAddr addrLo = TIPAddr::FromString(Trim(lo));
  const TIPAddr addrHi = TIPAddr::FromString(Trim(hi));
  // Both ends are parsed before either is stored, so a throw from FromString leaves the item
  // unchanged.
  FAddrLo = addrLo;
  FAddrHi = addrHi;
}

void TFilterList::AddFromString(std::string_view Value) {
  // Duplicates are found by comparing Value with each item's blank-free text, so a Value with
  // blanks around its ends never matches an existing item.
  for (const TFilterItem& item : FItems)
    if (item.AsString() == Value) return;
  TFilterItem item;
  item.SetAsString(Value);
  FItems.push_back(item);
}

void TFilterList::Delete(size_t Index) {
  if (Index >= FItems.size()) throw std::out_of_range("List index out of bounds");
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index));
}
