/*
 * Parses language text line by line into sections, after checking its size in bytes and dropping a
 * leading byte-order mark. A header either opens a new section or points current back at an
 * earlier one of the same name, found by a linear search of those seen so far. Entries go to
 * whichever section current names.
 */
#include "Common.LangFile.h"

#include "Common.Exceptions.h"
#include "Common.UIFormat.h"

#include <algorithm>

namespace {

constexpr std::string_view TooLargeMessage = "Language file is too large";

} // namespace

QList<TLanguageSection> ParseLanguageText(QByteArrayView Bytes) {
  if (Bytes.size() > MaxLanguageTextSize) throw Exception(std::string(TooLargeMessage));
  const QString text = QString::fromUtf8(Bytes);
  QStringView rest(text);
  if (rest.startsWith(QChar(0xFEFF))) rest = rest.sliced(1);

  QList<TLanguageSection> sections;
  TLanguageSection* current = nullptr;
  for (const QStringView rawLine : SplitLines(rest)) {
    const QStringView line = TrimBlanks(rawLine);
    if (line.isEmpty() || line.startsWith(u';')) continue;
    if (line.startsWith(u'[') && line.endsWith(u']')) {
      const QString name = TrimBlanks(line.sliced(1, line.size() - 2)).toString();
      auto existing = std::find_if(sections.begin(), sections.end(),
                                   [&](const TLanguageSection& Section) { return Section.Name == name; });
      if (existing == sections.end()) {
        sections.append(TLanguageSection{name, {}});
        current = &sections.back();
      } else {
        current = &*existing;
      }
      continue;
    }
    const qsizetype separator = line.indexOf(u'=');
    // A separator of 0 means the line begins with "=". A key ends at the first "=", so "a=b=c"
    // gives key "a" and value "b=c".
    if (current == nullptr || separator <= 0) continue;
    const QStringView key = TrimBlanks(line.first(separator));
    if (key.isEmpty()) continue;
    current->Entries.append(TLanguageEntry{key.toString(), TrimBlanks(line.sliced(separator + 1)).toString()});
  }
  return sections;
}
