#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <concepts>
#include <initializer_list>

// Formatting of the console's shown texts, whose templates are translations and so come
// from language files: only "%s", "%d" and "%u" (each takes the next argument, as text)
// and "%%" (a percent sign) are read; anything else after "%" stays as written. Nothing
// in a template can make this read past its arguments or write anywhere: a placeholder
// without an argument stays as written, and substituted text is never searched again.

// One argument, already in its text form.
class TFormatArg {
public:
  TFormatArg(const QString& Text) : FText(Text) {}
  TFormatArg(const char* Text) : FText(QString::fromUtf8(Text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) TFormatArg(T Value) : FText(QString::number(Value)) {}

  const QString& Text() const { return FText; }

private:
  QString FText;
};

QString Format(const QString& Template, std::initializer_list<TFormatArg> Args);

// The placeholders of a template in order, one letter each ("s", "d" or "u"): "%s of %d"
// gives "sd". A translation must keep its key's placeholders.
QString Placeholders(QStringView Template);

// The text without blanks and control characters (up to U+0020) at either end.
QStringView TrimBlanks(QStringView Text);

// The lines of a text, split at CR LF, CR or LF; a line break at the very end starts no
// further line.
QList<QStringView> SplitLines(QStringView Text);
