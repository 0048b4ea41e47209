/*
 * Keeps the console's INI settings in memory and converts them to and from UTF-8 bytes: Parse
 * builds a list of sections, each a list of name/value entries, and Text writes that list back
 * out. Every lookup is a linear, case-insensitive search by name, so the spelling first stored is
 * the one kept and written. Writes pass CheckNames before anything changes, so a name that Parse
 * could not read back is refused. Values that trimming or line splitting would alter are quoted
 * and escaped by QuotedValue on output and restored by UnquotedValue on input.
 */
#include "GUI.IniFile.h"

#include "Common.Exceptions.h"
#include "Common.UIFormat.h"

#include <algorithm>

namespace {

constexpr std::string_view TooLargeMessage = "Settings file is too large";
// Format fills %s with the offending section or entry name.
const QString InvalidNameMessage = QStringLiteral("Invalid setting name: %s");

// Every name comparison in this file goes through here, so "Colors" and "COLORS" name the same
// section or entry.
bool SameName(QStringView Left, QStringView Right) { return Left.compare(Right, Qt::CaseInsensitive) == 0; }

// Only the C0 range and DEL count; non-ASCII characters are never control characters here.
bool IsControl(QChar Char) { return Char.unicode() < 0x20 || Char.unicode() == 0x7F; }
// Space and every character below it count as blank, so a tab or line break at an edge counts too.
bool IsBlank(QChar Char) { return Char.unicode() <= 0x20; }

bool HasControl(QStringView Text) { return std::any_of(Text.begin(), Text.end(), IsControl); }

// An entry name must read back unchanged: a leading "[" would be taken as a header, a leading ";"
// as a comment, an "=" would end the name early, and edge blanks would be trimmed. Example: "a=b"
// is refused, "a b" is accepted.
bool IsValidName(QStringView Name) {
  return !Name.isEmpty() && !IsBlank(Name.front()) && !IsBlank(Name.back()) && !Name.startsWith(u'[') &&
         !Name.startsWith(u';') && !Name.contains(u'=') && !HasControl(Name);
}

// Unlike entry names, a section name may start with "[" or ";" and may hold "="; only "]", control
// characters and edge blanks are refused.
bool IsValidSectionName(QStringView Name) {
  return !Name.isEmpty() && !IsBlank(Name.front()) && !IsBlank(Name.back()) && !Name.contains(u']') &&
         !HasControl(Name);
}

// Throws before any change, so a refused write leaves the file as it was; the section is checked
// first, so a bad section is the name reported.
void CheckNames(QStringView Section, QStringView Name) {
  if (!IsValidSectionName(Section)) throw Exception(Format(InvalidNameMessage, {Section.toString()}).toStdString());
  if (!IsValidName(Name)) throw Exception(Format(InvalidNameMessage, {Name.toString()}).toStdString());
}

// Quotes only where a bare write would not read back the same: Parse trims edge blanks, a leading
// quote would be taken for a quoted value, and a line break would split the entry. An empty value
// is written bare, as "Name=".
bool NeedsQuotes(QStringView Value) {
  return !Value.isEmpty() &&
         (IsBlank(Value.front()) || IsBlank(Value.back()) || Value.startsWith(u'"') || HasControl(Value));
}

// The characters written as "\" and a letter inside quotes; other control characters
// are written as "\x" and two hexadecimal digits.
constexpr struct {
  // Char is the character as it appears in the value; Letter is what follows the backslash in the
  // file.
  char16_t Char;
  char16_t Letter;
} Escapes[] = {{u'\\', u'\\'}, {u'"', u'"'}, {u'\n', u'n'}, {u'\r', u'r'}, {u'\t', u't'}};

// Escapes is searched first, so a tab becomes "\t" rather than "\x09"; other control characters
// become "\x" and two lower-case hex digits, e.g. code 1 becomes "\x01". The result is at least
// two characters longer than the value.
QString QuotedValue(QStringView Value) {
  QString result = QStringLiteral("\"");
  for (const QChar c : Value) {
    const auto escape = std::find_if(std::begin(Escapes), std::end(Escapes),
                                     [&](const auto& Escape) { return Escape.Char == c.unicode(); });
    if (escape != std::end(Escapes))
      result.append(u'\\').append(QChar(escape->Letter));
    else if (IsControl(c))
      result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
    else
      result += c;
  }
  return result + u'"';
}

// Returns 0 to 15 for a hex digit of either case and -1 for anything else, which the caller takes
// as no hex escape.
int HexDigit(QChar Char) {
  const char16_t c = Char.unicode();
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The value of a quoted text; an escape it does not know stays as written.
QString UnquotedValue(QStringView Quoted) {
  // Precondition: Quoted has at least two characters and a quote at each end, as ValueOfText
  // checks; both quotes are dropped here.
  const QStringView inner = Quoted.sliced(1, Quoted.size() - 2);
  QString result;
  result.reserve(inner.size());
  for (qsizetype i = 0; i < inner.size(); ++i) {
    const QChar c = inner[i];
    // A backslash as the last inner character has nothing to escape and is kept as it is.
    if (c != u'\\' || i + 1 == inner.size()) {
      result += c;
      continue;
    }
    const char16_t letter = inner[i + 1].unicode();
    const auto escape = std::find_if(std::begin(Escapes), std::end(Escapes),
                                     [&](const auto& Escape) { return Escape.Letter == letter; });
    if (escape != std::end(Escapes)) {
      result += QChar(escape->Char);
      // Skips the escape letter so it is not copied again as plain text.
      ++i;
    } else if (letter == u'x' && i + 3 < inner.size() && HexDigit(inner[i + 2]) >= 0 && HexDigit(inner[i + 3]) >= 0) {
      // Both digits must lie inside the quotes, as the i + 3 test checks. Example: "\x4a" gives 4
      // * 16 + 10 = 74, and i moves past the "x" and both digits.
      result += QChar(char16_t(HexDigit(inner[i + 2]) * 16 + HexDigit(inner[i + 3])));
      i += 3;
    } else {
      // Only the backslash is copied here; the character after it is handled by the next pass of
      // the loop.
      result += c;
    }
  }
  return result;
}

QString ValueOfText(QStringView Text) {
  // The size test keeps a lone '"' from counting as both opening and closing quote; text like
  // '"abc' is kept as written.
  if (Text.size() >= 2 && Text.startsWith(u'"') && Text.endsWith(u'"')) return UnquotedValue(Text);
  return Text.toString();
}

// An existing name, in any case, keeps its place and first spelling and only gets the new value; a
// new name is appended at the end.
void SetEntry(TIniSection& Section, QStringView Name, const QString& Value) {
  auto entry = std::find_if(Section.Entries.begin(), Section.Entries.end(),
                            [&](const TIniEntry& Entry) { return SameName(Entry.Name, Name); });
  if (entry == Section.Entries.end())
    Section.Entries.append(TIniEntry{Name.toString(), Value});
  else
    entry->Value = Value;
}

} // namespace

TIniFile TIniFile::Parse(QByteArrayView Bytes) {
  // The limit applies to the raw bytes, before any decoding.
  if (Bytes.size() > MaxIniTextSize) throw Exception(std::string(TooLargeMessage));
  const QString text = QString::fromUtf8(Bytes);
  QStringView rest(text);
  // A leading byte order mark is dropped so it does not become part of the first line.
  if (rest.startsWith(QChar(0xFEFF))) rest = rest.sliced(1);

  TIniFile result;
  // Stays null until a named header is read; entries met while it is null are skipped.
  TIniSection* current = nullptr;
  for (const QStringView rawLine : SplitLines(rest)) {
    const QStringView line = TrimBlanks(rawLine);
    if (line.isEmpty() || line.startsWith(u';')) continue;
    if (line.startsWith(u'[') && line.endsWith(u']')) {
      const QStringView name = TrimBlanks(line.sliced(1, line.size() - 2));
      // An empty header such as "[ ]" resets current, so its entries are dropped until the next
      // named section; a repeated name reuses the earlier section.
      current = name.isEmpty() ? nullptr : &result.SectionForWriting(name);
      continue;
    }
    const qsizetype separator = line.indexOf(u'=');
    // separator <= 0 skips lines without "=" and lines starting with it; later "=" signs stay in
    // the value, so "a=b=c" gives name "a" and value "b=c".
    if (current == nullptr || separator <= 0) continue;
    const QStringView name = TrimBlanks(line.first(separator));
    if (name.isEmpty()) continue;
    // The value is trimmed before unquoting, so blanks inside quotes survive.
    SetEntry(*current, name, ValueOfText(TrimBlanks(line.sliced(separator + 1))));
  }
  return result;
}

// Sections are separated by one empty line, with none before the first; a section with no entries
// is written as its header alone. Example: section "A" with x=1 gives "[A]\nx=1\n".
QByteArray TIniFile::Text() const {
  QString text;
  for (const TIniSection& section : FSections) {
    if (!text.isEmpty()) text += u'\n';
    text += u'[' + section.Name + QStringLiteral("]\n");
    for (const TIniEntry& entry : section.Entries)
      text += entry.Name + u'=' + (NeedsQuotes(entry.Value) ? QuotedValue(entry.Value) : entry.Value) + u'\n';
  }
  return text.toUtf8();
}

// The returned pointer points into FSections, so any change to the sections can invalidate it.
const TIniSection* TIniFile::FindSection(QStringView Section) const {
  auto found = std::find_if(FSections.begin(), FSections.end(),
                            [&](const TIniSection& Item) { return SameName(Item.Name, Section); });
  return found == FSections.end() ? nullptr : &*found;
}

// Returns the section under any spelling of its name, or appends one spelled as given; the
// reference points into FSections and must not be kept across another append.
TIniSection& TIniFile::SectionForWriting(QStringView Section) {
  auto found = std::find_if(FSections.begin(), FSections.end(),
                            [&](const TIniSection& Item) { return SameName(Item.Name, Section); });
  if (found != FSections.end()) return *found;
  FSections.append(TIniSection{Section.toString(), {}});
  return FSections.back();
}

const TIniEntry* TIniFile::FindEntry(QStringView Section, QStringView Name) const {
  const TIniSection* section = FindSection(Section);
  if (section == nullptr) return nullptr;
  auto found = std::find_if(section->Entries.begin(), section->Entries.end(),
                            [&](const TIniEntry& Entry) { return SameName(Entry.Name, Name); });
  return found == section->Entries.end() ? nullptr : &*found;
}

bool TIniFile::SectionExists(QStringView Section) const { return FindSection(Section) != nullptr; }

bool TIniFile::ValueExists(QStringView Section, QStringView Name) const { return FindEntry(Section, Name) != nullptr; }

QString TIniFile::ReadString(QStringView Section, QStringView Name, const QString& Default) const {
  const TIniEntry* entry = FindEntry(Section, Name);
  return entry == nullptr ? Default : entry->Value;
}

// The text is trimmed and read in base 10; text that is not a number or does not fit leaves ok
// false, so " 42 " gives 42 while "0x10" gives Default.
int32_t TIniFile::ReadInteger(QStringView Section, QStringView Name, int32_t Default) const {
  const TIniEntry* entry = FindEntry(Section, Name);
  if (entry == nullptr) return Default;
  bool ok = false;
  const int value = TrimBlanks(entry->Value).toInt(&ok, 10);
  return ok ? value : Default;
}

// Any non-zero number reads as true, so "2" and "-1" both do; a missing or non-numeric value falls
// back to Default, passed on as 1 or 0.
bool TIniFile::ReadBool(QStringView Section, QStringView Name, bool Default) const {
  return ReadInteger(Section, Name, Default ? 1 : 0) != 0;
}

QList<TIniEntry> TIniFile::ReadSectionValues(QStringView Section) const {
  const TIniSection* section = FindSection(Section);
  // The list is returned by value, so later writes do not change what the caller holds.
  return section == nullptr ? QList<TIniEntry>() : section->Entries;
}

void TIniFile::WriteString(QStringView Section, QStringView Name, const QString& Value) {
  // Checked first, so an invalid name neither creates the section nor touches an entry.
  CheckNames(Section, Name);
  SetEntry(SectionForWriting(Section), Name, Value);
}

void TIniFile::WriteInteger(QStringView Section, QStringView Name, int32_t Value) {
  WriteString(Section, Name, QString::number(Value));
}

void TIniFile::WriteBool(QStringView Section, QStringView Name, bool Value) {
  WriteString(Section, Name, Value ? QStringLiteral("1") : QStringLiteral("0"));
}

// Never creates a section; removes every entry matching the name in any case and leaves an emptied
// section in place.
void TIniFile::DeleteKey(QStringView Section, QStringView Name) {
  auto section = std::find_if(FSections.begin(), FSections.end(),
                              [&](const TIniSection& Item) { return SameName(Item.Name, Section); });
  if (section == FSections.end()) return;
  section->Entries.removeIf([&](const TIniEntry& Entry) { return SameName(Entry.Name, Name); });
}

void TIniFile::EraseSection(QStringView Section) {
  // Removes every section matching the name in any spelling; a missing one is no error.
  FSections.removeIf([&](const TIniSection& Item) { return SameName(Item.Name, Section); });
}

void TIniFile::WriteSectionValues(QStringView Section, const QList<TIniEntry>& Entries) {
  // All names are checked before the section is touched, so one bad name leaves it unchanged.
  for (const TIniEntry& entry : Entries)
    CheckNames(Section, entry.Name);
  TIniSection& section = SectionForWriting(Section);
  section.Entries.clear();
  // Entries go through SetEntry, so names repeated in Entries, in any case, collapse into one
  // entry at the first one's place with the last one's value.
  for (const TIniEntry& entry : Entries)
    SetEntry(section, entry.Name, entry.Value);
}
