/*
 * Checks operator-typed host names against an ASCII-only rule here, and hands IPv4 and IPv6 texts,
 * converted to UTF-8, to IsValidIPv4 and IsValidIPv6.
 */
#include "GUI.Types.h"

#include "IPUtil.h"

#include <algorithm>

namespace {

bool IsAsciiLetterOrDigit(QChar C) {
  const char16_t code = C.unicode();
  return (code >= u'0' && code <= u'9') || (code >= u'A' && code <= u'Z') || (code >= u'a' && code <= u'z');
}

} // namespace

bool TValidator::IsValidHostName(QStringView S) {
  // An empty text fails before front() and back() are read. For example, "a-b.c" passes, while
  // "-ab" and "ab." fail on their first or last character.
  if (S.isEmpty() || !IsAsciiLetterOrDigit(S.front()) || !IsAsciiLetterOrDigit(S.back())) return false;
  return std::all_of(S.begin(), S.end(), [](QChar C) { return IsAsciiLetterOrDigit(C) || C == u'-' || C == u'.'; });
}

bool TValidator::IsValidIPv4Addr(QStringView S) { return IsValidIPv4(S.toUtf8().toStdString()); }

bool TValidator::IsValidIPv6Addr(QStringView S) { return IsValidIPv6(S.toUtf8().toStdString()); }
