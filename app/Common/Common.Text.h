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

// Whether two names are the same when the letters A to Z are taken without regard to
// case, as the names of sections and values in configuration files are.
inline bool SameNameIgnoringCase(std::string_view Left, std::string_view Right) {
  const auto lower = [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; };
  if (Left.size() != Right.size()) return false;
  for (size_t i = 0; i < Left.size(); ++i)
    if (lower(Left[i]) != lower(Right[i])) return false;
  return true;
}
