#pragma once

#include <string_view>

// Small text helpers shared by the units that read settings and addresses.

// The text without blanks and control characters at either end.
inline std::string_view Trim(std::string_view Text) {
  const auto isSpace = [](char C) { return static_cast<unsigned char>(C) <= ' '; };
  while (!Text.empty() && isSpace(Text.front()))
    Text.remove_prefix(1);
  while (!Text.empty() && isSpace(Text.back()))
    Text.remove_suffix(1);
  return Text;
}

// Whether Text begins with Prefix, ASCII letters compared without regard to case (for
// protocol words such as header names).
inline bool StartsWithIgnoringAsciiCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i) {
    const auto lower = [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; };
    if (lower(Text[i]) != lower(Prefix[i])) return false;
  }
  return true;
}

inline bool EqualsIgnoringAsciiCase(std::string_view Left, std::string_view Right) {
  return Left.size() == Right.size() && StartsWithIgnoringAsciiCase(Left, Right);
}

// Whether two names are the same when the letters A to Z are taken without regard to
// case, as the names of sections and values in configuration files are.
inline bool SameNameIgnoringCase(std::string_view Left, std::string_view Right) {
  return EqualsIgnoringAsciiCase(Left, Right);
}
