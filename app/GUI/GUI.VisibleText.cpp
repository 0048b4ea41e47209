#include "GUI.VisibleText.h"

#include <algorithm>

namespace {

// Characters that change how the text around them reads without showing themselves:
// controls, the bidirectional marks, embeddings, overrides and isolates, and the
// invisible separators and joiners.
bool IsDisguising(char32_t Code) {
  if (Code < 0x20 || (Code >= 0x7F && Code <= 0x9F)) return true;
  switch (Code) {
  case 0x061C: // Arabic letter mark
  case 0x200B: // zero width space
  case 0x200E: // left-to-right mark
  case 0x200F: // right-to-left mark
  case 0x2028: // line separator
  case 0x2029: // paragraph separator
  case 0xFEFF: // zero width no-break space
    return true;
  default:
    return (Code >= 0x202A && Code <= 0x202E) || (Code >= 0x2066 && Code <= 0x2069);
  }
}

} // namespace

QString VisibleText(QStringView Text) {
  // Every such character lies in the basic plane: code units suffice, and a name without
  // one (nearly every name) is copied as it is.
  const auto disguising = [](QChar Unit) { return IsDisguising(Unit.unicode()); };
  if (std::none_of(Text.begin(), Text.end(), disguising)) return Text.toString();
  QString result;
  result.reserve(Text.size() + 16);
  for (const QChar unit : Text) {
    if (disguising(unit))
      result += QStringLiteral("<U+%1>").arg(unit.unicode(), 4, 16, QLatin1Char('0')).toUpper();
    else
      result += unit;
  }
  return result;
}
