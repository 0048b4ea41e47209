#pragma once

#include <string_view>

// Small text helpers shared by the units that read settings and addresses.

// The text without blanks and control characters at either end.
inline std::string_view Trim(std::string_view Text) {
  const auto isSpace = [](char C) { return static_cast<unsigned char>(C) <= ' '; };
  while (!Text.empty() && isSpace(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && isSpace(Text.back())) Text.remove_suffix(1);
  return Text;
}
