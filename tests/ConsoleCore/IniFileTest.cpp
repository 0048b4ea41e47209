/*
 * Exercises TIniFile's parsing, lookup, writing and text form. Parse reads raw bytes, and Text
 * writes sections back in order. Sections and keys are found ignoring case but keep their first
 * spelling and place. Numbers and booleans fall back to the caller's default. Names the text could
 * not hold are refused before anything changes.
 */
#include "GUI.IniFile.h"

#include "Common.Exceptions.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

// Keeps the key names in section order, so the order can be compared as one list.
QStringList Names(const QList<TIniEntry>& Entries) {
  QStringList names;
  for (const TIniEntry& entry : Entries)
    names.append(entry.Name);
  return names;
}

TEST(IniFileTest, ParseKeepsTheOrderOfKeysAndFindsNamesIgnoringCase) {
  // The byte-order mark is skipped. Keys before the first section, lines without "=" and lines
  // with an empty name are dropped. The value runs from the first "=" and loses its outer blanks.
  // The repeated section in capitals merges into the first one, so only two sections remain; ALPHA
  // overwrites alpha in its place, and Last joins the end.
  const TIniFile ini = TIniFile::Parse("\xEF\xBB\xBF"
                                       "stray=before any section\n"
                                       "; a comment\n"
                                       "[ProcessHandlers]\r\n"
                                       "Zeta=z {name}\r\n"
                                       "alpha = a, b, c \r\n"
                                       "Mid=url=http://x/?a=b\r\n"
                                       "no separator\n"
                                       "=no name\n"
                                       "[main]\n"
                                       "Lang=English\n"
                                       "[PROCESSHANDLERS]\n"
                                       "ALPHA=again\n"
                                       "Last=l\n");
  ASSERT_EQ(ini.Sections().size(), 2);
  EXPECT_EQ(Names(ini.ReadSectionValues(u"processhandlers")), QStringList({"Zeta", "alpha", "Mid", "Last"}));
  EXPECT_EQ(ini.ReadString(u"ProcessHandlers", u"Alpha", {}), "again");
  EXPECT_EQ(ini.ReadString(u"ProcessHandlers", u"mid", {}), "url=http://x/?a=b");
  EXPECT_EQ(ini.ReadString(u"MAIN", u"lang", {}), "English");
  EXPECT_FALSE(ini.ValueExists(u"Main", u"stray"));
  EXPECT_EQ(ini.ReadString(u"Main", u"Missing", "default"), "default");
  EXPECT_EQ(ini.ReadString(u"Missing", u"Lang", "default"), "default");
}

// Values with edge blanks, quotes, line breaks, control characters or section syntax must read
// back unchanged. Writing the parsed copy must give the same bytes again, so the text form is
// stable.
TEST(IniFileTest, EveryValueSurvivesTheTextForm) {
  const QString values[] = {
      "",
      "plain",
      "  leading and trailing  ",
      "two\nlines\r\nand a tab\t",
      "\"quoted\"",
      "\"only at the start",
      "ends with a quote\"",
      "back\\slash \\n not an escape",
      QString(QChar(0x01)) + "control" + QChar(0x7F),
      "ünïcode ✓",
      "[Section]",
      "=Name=Value",
  };
  TIniFile ini;
  for (qsizetype i = 0; i < qsizetype(std::size(values)); ++i)
    ini.WriteString(u"Values", QStringLiteral("Key%1").arg(i), values[i]);
  ini.WriteString(u"Other", u"Key", "x");
  const QByteArray text = ini.Text();
  const TIniFile read = TIniFile::Parse(text);
  for (qsizetype i = 0; i < qsizetype(std::size(values)); ++i)
    EXPECT_EQ(read.ReadString(u"Values", QStringLiteral("Key%1").arg(i), "missing"), values[i]) << text.toStdString();
  EXPECT_EQ(read.ReadString(u"Other", u"Key", {}), "x");
  EXPECT_EQ(read.Text(), text);
}

// An integer may have outer blanks and a sign but must fit in 32 bits; anything else gives the
// default. With the default true, only a stored 0 reads false here.
TEST(IniFileTest, NumbersAndBooleansReadAsStoredOrTheirDefault) {
  struct TCase {
    const char* Stored;
    int32_t Number; // with the default -7
    bool Boolean;   // with the default true
  };
  const TCase cases[] = {
      {"12", 12, true},
      {"0", 0, false},
      {"-5", -5, true},
      {"+3", 3, true},
      {" 42 ", 42, true},
      {"2147483647", 2147483647, true},
      {"-2147483648", -2147483647 - 1, true},
      {"2147483648", -7, true},
      {"", -7, true},
      {"abc", -7, true},
      {"12abc", -7, true},
      {"1.5", -7, true},
      {"0x10", -7, true},
      {"true", -7, true},
  };
  for (const TCase& item : cases) {
    TIniFile ini = TIniFile::Parse(QByteArray("[S]\nKey=") + item.Stored + "\n");
    EXPECT_EQ(ini.ReadInteger(u"S", u"Key", -7), item.Number) << item.Stored;
    EXPECT_EQ(ini.ReadBool(u"S", u"Key", true), item.Boolean) << item.Stored;
  }
  TIniFile ini;
  // Writing goes the other way: integers as decimal text, booleans as 1 and 0.
  ini.WriteInteger(u"S", u"Number", -16777211);
  ini.WriteBool(u"S", u"Yes", true);
  ini.WriteBool(u"S", u"No", false);
  EXPECT_EQ(ini.ReadString(u"S", u"Number", {}), "-16777211");
  EXPECT_EQ(ini.ReadString(u"S", u"Yes", {}), "1");
  EXPECT_EQ(ini.ReadString(u"S", u"No", {}), "0");
  EXPECT_FALSE(ini.ReadBool(u"S", u"No", true));
}

// A write in other capitals updates the existing key and keeps its spelling. WriteSectionValues
// replaces the whole section, and within one list, names equal but for case leave the first
// spelling with the last value. Deleting and erasing also ignore case.
TEST(IniFileTest, WritingKeepsTheFirstSpellingAndPlaceDeletingRemovesIgnoringCase) {
  TIniFile ini;
  ini.WriteString(u"Auto", u"Name0", "a");
  ini.WriteString(u"Auto", u"Pass0", "p");
  ini.WriteString(u"AUTO", u"name0", "b");
  EXPECT_EQ(ini.ReadSectionValues(u"Auto"), QList<TIniEntry>({{"Name0", "b"}, {"Pass0", "p"}}));
  ini.DeleteKey(u"auto", u"PASS0");
  EXPECT_EQ(ini.ReadSectionValues(u"Auto"), QList<TIniEntry>({{"Name0", "b"}}));
  ini.WriteSectionValues(u"Handlers", {{"B", "2"}, {"A", "1"}});
  ini.WriteSectionValues(u"Handlers", {{"C", "3"}, {"c", "4"}});
  EXPECT_EQ(ini.ReadSectionValues(u"Handlers"), QList<TIniEntry>({{"C", "4"}}));
  ini.EraseSection(u"handlers");
  EXPECT_FALSE(ini.SectionExists(u"Handlers"));
  EXPECT_EQ(ini.Text(), "[Auto]\nName0=b\n");
}

// Each bad name or section must throw. The final text shows that no refused write left a trace.
TEST(IniFileTest, NamesThatTheTextCannotHoldAreRefused) {
  const QString badNames[] = {"", " Lead", "Trail ", "a=b", "[x", ";x", "two\nlines", "tab\tinside"};
  TIniFile ini;
  ini.WriteString(u"S", u"Good", "kept");
  for (const QString& name : badNames) {
    EXPECT_THROW(ini.WriteString(u"S", name, "v"), Exception) << name.toStdString();
    EXPECT_THROW(ini.WriteSectionValues(u"S", {{name, "v"}}), Exception) << name.toStdString();
  }
  for (const QString& section : {QString("a]b"), QString(""), QString("line\nbreak")})
    EXPECT_THROW(ini.WriteString(section, u"Key", "v"), Exception) << section.toStdString();
  EXPECT_EQ(ini.Text(), "[S]\nGood=kept\n");
}

TEST(IniFileTest, TooLargeTextIsRefused) {
  // One byte over MaxIniTextSize is refused before parsing.
  EXPECT_THROW(TIniFile::Parse(QByteArray(MaxIniTextSize + 1, ' ')), Exception);
}

} // namespace
