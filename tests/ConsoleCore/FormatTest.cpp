/*
 * Tests Format, which fills %s, %d and %u by position, Placeholders, which lists those letters,
 * and ParseLanguageText, which splits a language text into named sections of key-value entries and
 * refuses one above a size limit.
 */
#include "Common.LangFile.h"
#include "Common.UIFormat.h"

#include "Common.Exceptions.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

TEST(UIFormatTest, SubstitutesOnlyItsOwnPlaceholdersByPosition) {
  struct TFormatCase {
    const char* Name;
    QString Actual;
    QString Expected;
  };
  // One left-to-right pass: %% gives %, other conversions and a trailing % stay as written, a
  // placeholder without an argument stays, and inserted text is not searched again.
  const TFormatCase cases[] = {
      {"Text", Format("End %s?", {"notepad"}), "End notepad?"},
      {"Numbers", Format("%d of %u", {-3, 4u}), "-3 of 4"},
      {"Percent", Format("100%% of %s", {"x"}), "100% of x"},
      {"MissingArgumentStays", Format("%s and %s", {"one"}), "one and %s"},
      {"ForeignConversionsStay", Format("%n%x%08d%", {7}), "%n%x%08d%"},
      {"SubstitutedTextIsNotSearched", Format("%s %s", {"%s", "b"}), "%s b"},
      {"ExtraArgumentsIgnored", Format("plain", {1, 2}), "plain"},
  };
  for (const TFormatCase& item : cases)
    EXPECT_EQ(item.Actual, item.Expected) << item.Name;
}

TEST(UIFormatTest, PlaceholdersListsTheLettersInOrder) {
  EXPECT_EQ(Placeholders(u"%s is %d%% of %u"), "sdu");
  // %% is a literal percent, so the s after it is no placeholder; %n and a trailing % are not
  // counted.
  EXPECT_EQ(Placeholders(u"%%s %n %"), "");
}

TEST(LanguageTextTest, ReadsSectionsKeysAndValuesAsWritten) {
  // The byte-order mark and lines before the first section are dropped; CR LF, LF and a lone CR
  // all end a line; names, keys and values are trimmed, the value starting after the first =;
  // lines with no = or no key are skipped.
  const QList<TLanguageSection> sections = ParseLanguageText("\xEF\xBB\xBF"
                                                             "ignored=before any section\r\n"
                                                             "[ One ]\r\n"
                                                             "   ; a comment\r\n"
                                                             "a/b = c\r"
                                                             "100%=full=up\n"
                                                             "Case=1\n"
                                                             "case=2\n"
                                                             "no separator\n"
                                                             "=no key\n"
                                                             "[Two]\n"
                                                             "x=y\n"
                                                             "[One]\n"
                                                             "Case=3\n");
  ASSERT_EQ(sections.size(), 2);
  EXPECT_EQ(sections[0].Name, "One");
  const QList<std::pair<QString, QString>> expected{
      {"a/b", "c"}, {"100%", "full=up"}, {"Case", "1"}, {"case", "2"}, {"Case", "3"}};
  ASSERT_EQ(sections[0].Entries.size(), expected.size());
  for (qsizetype i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sections[0].Entries[i].Key, expected[i].first);
    EXPECT_EQ(sections[0].Entries[i].Value, expected[i].second);
  }
  EXPECT_EQ(sections[1].Name, "Two");
}

TEST(LanguageTextTest, RefusesTextsAboveTheSizeLimit) {
  // The limit is inclusive: exactly MaxLanguageTextSize bytes parse, one byte more throws.
  EXPECT_NO_THROW(ParseLanguageText(QByteArray(MaxLanguageTextSize, ';')));
  EXPECT_THROW(ParseLanguageText(QByteArray(MaxLanguageTextSize + 1, ';')), Exception);
}

} // namespace
