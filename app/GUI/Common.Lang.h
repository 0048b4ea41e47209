#pragma once

#include "Common.LangFile.h"

#include <QHash>
#include <QLocale>
#include <QString>
#include <QStringList>

// The console's translator: a table of languages whose keys are the English texts the
// console shows and whose values are their translations, with the rules by which a
// shown text is looked up. The built-in table is the resource "LANGUAGES"; a language
// file of the same form, holding one language, can replace it.
class TLanguage final {
public:
  // Loads the built-in table and selects the default language of Locale.
  explicit TLanguage(const QLocale& Locale);

  // The translation of Text in the selected language; never fails (Algorithms of the
  // translator: trimming, "..." kept outside the key, CR LF texts line by line).
  QString Translate(QStringView Text) const;

  // "WindowScale" of the selected language as a factor: its per cent value divided by
  // 100 when it lies in 100..200, else 1.
  double WindowScale() const;
  bool IsScaled() const { return WindowScale() > 1; }

  // The names of all languages of the table, sorted case-insensitively in locale order.
  QStringList GetLanguages() const;

  // The selected language's name.
  const QString& Language() const { return FLanguage; }
  // Selects a language of the table; raises Exception "No such language: %s" (keeping
  // the selection) when the table has none of that name. Translates nothing again.
  void SetLanguage(const QString& Name);

  // The table holds an external language file instead of the built-in table.
  bool External() const { return FExternal; }

  // Replaces the table by the built-in one; the selected name stays.
  void LoadBuiltIn();
  // Replaces the table by the file's and selects its one language. A file that cannot
  // be read, or does not hold exactly one section ("Language file must contain one
  // section"), raises and changes nothing. An entry whose placeholders differ from its
  // key's is left out, so that the English text shows in its place.
  void LoadFromFile(const QString& Path);

  // The built-in language for a locale: by its language, and for Chinese by its
  // territory (Taiwan: traditional, China: simplified, else English); Japanese and
  // languages without a table give English.
  static QString DefaultLanguageFor(const QLocale& Locale);
  // The text of the resource "LANGUAGES".
  static QByteArray BuiltInText();

private:
  using TSectionTable = QHash<QString, QString>;

  void Replace(const QList<TLanguageSection>& Sections);
  QString Lookup(const QString& Key) const;
  void SelectSection();

  QHash<QString, TSectionTable> FTable;
  QStringList FSectionNames;
  const TSectionTable* FSelected = nullptr;
  QString FLanguage;
  bool FExternal = false;
};

// The locale of the user's messages at start: LC_ALL, LC_MESSAGES or LANG, the first
// that is set ("C" when none is).
QLocale MessagesLocaleFromEnvironment();

// The console's one translator, made at first use with the locale of the environment.
TLanguage& Language();

// Translate of the console's translator.
QString Translate(QStringView Text);
