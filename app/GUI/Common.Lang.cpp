/*
 * Holds the console's translation tables in memory and answers lookups from them. FTable maps each
 * language name to a hash from English text to translation. Replace rebuilds it from parsed
 * sections, and FSelected points into it at the selected language's hash. Every change of table or
 * name ends in SelectSection, because that pointer refers to a value inside FTable and means
 * nothing once the table is replaced. Translate turns a shown text into keys and falls back to the
 * key itself wherever nothing is selected or found.
 */
#include "Common.Lang.h"

#include "Common.Exceptions.h"
#include "Common.UIFormat.h"

#include <QCollator>
#include <QFile>

#include <algorithm>

namespace {

constexpr auto BuiltInResource = ":/LANGUAGES";
constexpr auto WindowScaleKey = "WindowScale";
constexpr auto NoSuchLanguageMessage = "No such language: %s";
constexpr auto OneSectionMessage = "Language file must contain one section";
constexpr auto CannotOpenMessage = "Cannot open file \"%s\". %s";
const QString Ellipsis = QStringLiteral("...");

// The built-in language of each locale language that has one (Chinese goes by territory;
// Japanese, like every language not listed, starts in English).
struct TLocaleLanguage {
  QLocale::Language Locale;
  const char* Name;
};
constexpr TLocaleLanguage LocaleLanguages[] = {
    {QLocale::Czech, "Czech"},
    {QLocale::Danish, "Danish"},
    {QLocale::German, "German"},
    {QLocale::Spanish, "Spanish"},
    {QLocale::French, "French"},
    {QLocale::Italian, "Italian"},
    {QLocale::Dutch, "Dutch"},
    {QLocale::NorwegianBokmal, "Norwegian"},
    {QLocale::NorwegianNynorsk, "Norwegian"},
    {QLocale::Polish, "Polish"},
    {QLocale::Portuguese, "Portuguese"},
    {QLocale::Russian, "Russian"},
    {QLocale::Slovak, "Slovak"},
};

// Drops the last three characters; it is called only on text that ends in Ellipsis, so "Open..."
// gives "Open".
QStringView StripEllipsis(QStringView Text) { return Text.chopped(3); }

} // namespace

TLanguage::TLanguage(const QLocale& Locale) {
  // LoadBuiltIn selects against a still empty FLanguage and finds nothing; the selection that
  // counts is the one made after the name is set.
  LoadBuiltIn();
  FLanguage = DefaultLanguageFor(Locale);
  SelectSection();
}

QString TLanguage::Translate(QStringView Text) const {
  const QStringView trimmed = TrimBlanks(Text);
  // Only a CR LF pair makes a multi-line text; a text with lone LFs is looked up whole. Each line
  // is trimmed to its key, and a blank line stays as written, so "Name\r\n\r\nSize" keeps its
  // empty middle line.
  if (trimmed.contains(u"\r\n")) {
    QStringList lines;
    for (const QStringView line : SplitLines(trimmed)) {
      const QStringView key = TrimBlanks(line);
      lines.append(key.isEmpty() ? line.toString() : Lookup(key.toString()));
    }
    return TrimBlanks(lines.join(u"\r\n")).toString();
  }
  // The key is looked up without its dots, and the dots are added again after the trimmed
  // translation.
  if (trimmed.endsWith(Ellipsis)) {
    return TrimBlanks(Lookup(StripEllipsis(trimmed).toString())).toString() + Ellipsis;
  }
  return TrimBlanks(Lookup(trimmed.toString())).toString();
}

QString TLanguage::Lookup(const QString& Key) const {
  if (FSelected == nullptr) return Key;
  const auto found = FSelected->constFind(Key);
  return found == FSelected->constEnd() ? Key : found.value();
}

double TLanguage::WindowScale() const {
  if (FSelected == nullptr) return 1.0;
  bool isNumber = false;
  // A missing key reads as "100". "150" gives 1.5, while "250", "90" or text that is not a number
  // gives 1.
  const int percent = FSelected->value(WindowScaleKey, QStringLiteral("100")).toInt(&isNumber);
  if (!isNumber || percent < 100 || percent > 200) return 1.0;
  return percent / 100.0;
}

QStringList TLanguage::GetLanguages() const {
  QStringList names = FSectionNames;
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::sort(names.begin(), names.end(),
            [&](const QString& Left, const QString& Right) { return collator.compare(Left, Right) < 0; });
  return names;
}

void TLanguage::SetLanguage(const QString& Name) {
  if (Name == FLanguage) return;
  if (!FTable.contains(Name)) throw Exception(Format(NoSuchLanguageMessage, {Name}).toStdString());
  FLanguage = Name;
  SelectSection();
}

void TLanguage::LoadBuiltIn() {
  Replace(ParseLanguageText(BuiltInText()));
  FExternal = false;
}

void TLanguage::LoadFromFile(const QString& Path) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw Exception(Format(CannotOpenMessage, {Path, file.errorString()}).toStdString());
  }
  // One byte past the limit is enough for the reader to refuse the file.
  QList<TLanguageSection> sections = ParseLanguageText(file.read(MaxLanguageTextSize + 1));
  if (sections.size() != 1) throw Exception(OneSectionMessage);

  TLanguageSection& section = sections.front();
  // Placeholders compare as strings of letters in order, so an entry is dropped when its value
  // swaps its key's "%s" and "%d", and also when it loses one of them.
  section.Entries.removeIf(
      [](const TLanguageEntry& Entry) { return Placeholders(Entry.Key) != Placeholders(Entry.Value); });
  Replace(sections);
  FLanguage = section.Name;
  FExternal = true;
  SelectSection();
}

void TLanguage::Replace(const QList<TLanguageSection>& Sections) {
  QHash<QString, TSectionTable> table;
  QStringList names;
  for (const TLanguageSection& section : Sections) {
    TSectionTable& values = table[section.Name];
    names.append(section.Name);
    for (const TLanguageEntry& entry : section.Entries) {
      // A key repeated within a section keeps its first value.
      if (!values.contains(entry.Key)) values.insert(entry.Key, entry.Value);
    }
  }
  FTable = std::move(table);
  FSectionNames = std::move(names);
  SelectSection();
}

void TLanguage::SelectSection() {
  const auto found = FTable.constFind(FLanguage);
  FSelected = found == FTable.constEnd() ? nullptr : &found.value();
}

QString TLanguage::DefaultLanguageFor(const QLocale& Locale) {
  if (Locale.language() == QLocale::Chinese) {
    if (Locale.territory() == QLocale::Taiwan) return QStringLiteral("Chinese (Traditional)");
    if (Locale.territory() == QLocale::China) return QStringLiteral("Chinese (Simplified)");
    return QStringLiteral("English");
  }
  const auto found = std::find_if(std::begin(LocaleLanguages), std::end(LocaleLanguages),
                                  [&](const TLocaleLanguage& Entry) { return Entry.Locale == Locale.language(); });
  return QString::fromLatin1(found == std::end(LocaleLanguages) ? "English" : found->Name);
}

QByteArray TLanguage::BuiltInText() {
  QFile resource(BuiltInResource);
  if (!resource.open(QIODevice::ReadOnly)) RaiseAssertionFailure("Common.Lang", __LINE__);
  return resource.readAll();
}

QLocale MessagesLocaleFromEnvironment() {
  // The first variable with any value decides, and the variables after it are not read.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QString value = qEnvironmentVariable(variable);
    if (value.isEmpty()) continue;
    // "de_DE.UTF-8@euro" names the locale "de_DE".
    const QString name = value.section(u'.', 0, 0).section(u'@', 0, 0);
    return QLocale(name);
  }
  return QLocale::c();
}

TLanguage& Language() {
  // A function-local static, built on the first call; C++ runs that construction once, even when
  // first calls come at the same time.
  static TLanguage instance(MessagesLocaleFromEnvironment());
  return instance;
}

QString Translate(QStringView Text) { return Language().Translate(Text); }
