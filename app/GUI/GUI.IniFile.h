#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>

// The console's settings as an INI document: sections of name=value entries kept in the
// order they were first written (a section's entries are a list, as the external
// commands' are); section and entry names compare ignoring case and keep the spelling
// they were first written with. Bytes in, bytes out: the file itself is
// GUI.SettingsStore's.
//
// Text form (UTF-8): "[Section]" lines, "Name=Value" lines, blank lines and lines
// starting with ";" are skipped, as are lines before the first section and lines without
// a name. Names and values are trimmed. A value that would not survive that (blanks at
// either end, control characters such as line breaks, a leading double quote) is written
// in double quotes with "\" escapes ("\\", "\"", "\n", "\r", "\t", "\xHH").
//
// Numbers are decimal text; a Boolean is "1" or "0" and reads as true when its number is
// not 0. Text that is no 32-bit number reads as the default.

struct TIniEntry {
  QString Name;
  QString Value;
  friend bool operator==(const TIniEntry&, const TIniEntry&) = default;
};

struct TIniSection {
  QString Name;
  QList<TIniEntry> Entries;
};

// The largest settings text read.
inline constexpr qsizetype MaxIniTextSize = 4 * 1024 * 1024;

class TIniFile final {
public:
  // Raises Exception "Settings file is too large" above MaxIniTextSize. A name repeated
  // in a section keeps its first place and its last value; a section named again
  // continues the first.
  static TIniFile Parse(QByteArrayView Bytes);
  QByteArray Text() const;

  const QList<TIniSection>& Sections() const { return FSections; }
  bool SectionExists(QStringView Section) const;
  bool ValueExists(QStringView Section, QStringView Name) const;

  QString ReadString(QStringView Section, QStringView Name, const QString& Default) const;
  int32_t ReadInteger(QStringView Section, QStringView Name, int32_t Default) const;
  bool ReadBool(QStringView Section, QStringView Name, bool Default) const;
  // The section's entries in order (none when it is missing).
  QList<TIniEntry> ReadSectionValues(QStringView Section) const;

  // A name may not be empty, hold "=", control characters or blanks at either end, nor
  // start with "[" or ";"; a section name may not hold "]" or control characters. Raises
  // Exception "Invalid setting name: %s" and changes nothing otherwise.
  void WriteString(QStringView Section, QStringView Name, const QString& Value);
  void WriteInteger(QStringView Section, QStringView Name, int32_t Value);
  void WriteBool(QStringView Section, QStringView Name, bool Value);
  void DeleteKey(QStringView Section, QStringView Name);
  void EraseSection(QStringView Section);
  // Replaces the section's entries by Entries, in their order.
  void WriteSectionValues(QStringView Section, const QList<TIniEntry>& Entries);

private:
  const TIniSection* FindSection(QStringView Section) const;
  TIniSection& SectionForWriting(QStringView Section);
  const TIniEntry* FindEntry(QStringView Section, QStringView Name) const;

  QList<TIniSection> FSections;
};
