/*
 * Text helpers for templates and language files. Format fills placeholders from left to right in
 * one pass. Placeholders reads a template by the same rules, so that a translation can be checked
 * against its key. The trim and split functions return views into the caller's text.
 */
#include "Common.UIFormat.h"

namespace {

bool IsPlaceholderLetter(QChar Letter) { return Letter == u's' || Letter == u'd' || Letter == u'u'; }

} // namespace

QString Format(const QString& Template, std::initializer_list<TFormatArg> Args) {
  QString result;
  result.reserve(Template.size() + 16 * static_cast<qsizetype>(Args.size()));
  auto nextArg = Args.begin();
  for (qsizetype i = 0; i < Template.size(); ++i) {
    const QChar current = Template[i];
    // A "%" at the very end has no letter after it and is copied as it is.
    if (current != u'%' || i + 1 == Template.size()) {
      result += current;
      continue;
    }
    const QChar letter = Template[i + 1];
    if (letter == u'%') {
      result += u'%';
      ++i;
    } else if (IsPlaceholderLetter(letter) && nextArg != Args.end()) {
      result += nextArg->Text();
      ++nextArg;
      ++i;
    } else {
      result += current;
    }
  }
  return result;
}

QString Placeholders(QStringView Template) {
  QString result;
  for (qsizetype i = 0; i + 1 < Template.size(); ++i) {
    if (Template[i] != u'%') continue;
    const QChar letter = Template[i + 1];
    if (IsPlaceholderLetter(letter)) result += letter;
    // Skipping the letter after "%%" keeps "%%s" from counting as a placeholder, since Format
    // writes it as "%s".
    if (letter == u'%' || IsPlaceholderLetter(letter)) ++i;
  }
  return result;
}

QStringView TrimBlanks(QStringView Text) {
  const auto isBlank = [](QChar C) { return C.unicode() <= u' '; };
  while (!Text.isEmpty() && isBlank(Text.front()))
    Text = Text.sliced(1);
  while (!Text.isEmpty() && isBlank(Text.back()))
    Text.chop(1);
  return Text;
}

QList<QStringView> SplitLines(QStringView Text) {
  QList<QStringView> lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < Text.size(); ++i) {
    if (Text[i] != u'\r' && Text[i] != u'\n') continue;
    lines.append(Text.sliced(start, i - start));
    if (Text[i] == u'\r' && i + 1 < Text.size() && Text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  if (start < Text.size()) lines.append(Text.sliced(start));
  return lines;
}
