// Checks of the built-in language table as the build joined it, and of each language
// file on its own.
#include "Common.Lang.h"
#include "Common.UIFormat.h"

#include "LanguageFiles.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

// Sections must appear in this order in the built-in text, and index i here is also the parameter
// that picks the i-th section and the i-th language file in the parameterised tests.
const QStringList SectionOrder{"English",
                               "Russian",
                               "Japanese",
                               "German",
                               "French",
                               "Portuguese",
                               "Italian",
                               "Polish",
                               "Czech",
                               "Slovak",
                               "Dutch",
                               "Spanish",
                               "Chinese (Simplified)",
                               "Danish",
                               "Norwegian",
                               "Chinese (Traditional)"};

const QList<TLanguageSection>& BuiltInSections() {
  // Parsed once, on first use, and shared by every test in the process; a function-local static is
  // initialised only once.
  static const QList<TLanguageSection> sections = ParseLanguageText(TLanguage::BuiltInText());
  return sections;
}

QStringList KeysOf(const TLanguageSection& Section) {
  QStringList keys;
  for (const TLanguageEntry& entry : Section.Entries)
    keys.append(entry.Key);
  return keys;
}

// The first difference between two key lists, in words a translator can act on.
QString KeyDifference(const QStringList& English, const QStringList& Keys) {
  // The sets answer membership questions, while the lists keep the order and the repeats that the
  // sets lose.
  const QSet<QString> englishSet(English.begin(), English.end());
  const QSet<QString> keySet(Keys.begin(), Keys.end());
  // Checks run from the most specific to the least: a repeated or foreign key first, then an
  // English key the section lacks, and position only last, so English [A, B, C] against keys [A,
  // C, B] gives out of order at 1: C.
  for (const QString& key : Keys) {
    if (Keys.count(key) > 1) return "duplicate key: " + key;
    if (!englishSet.contains(key)) return "key not in English: " + key;
  }
  for (const QString& key : English) {
    if (!keySet.contains(key)) return "missing key: " + key;
  }
  for (qsizetype i = 0; i < English.size(); ++i) {
    if (English[i] != Keys[i]) return QString("out of order at %1: %2").arg(i).arg(Keys[i]);
  }
  return {};
}

TEST(BuiltInTableTest, HoldsTheLanguagesInOrderBehindAByteOrderMark) {
  EXPECT_TRUE(TLanguage::BuiltInText().startsWith("\xEF\xBB\xBF"));
  QStringList names;
  for (const TLanguageSection& section : BuiltInSections())
    names.append(section.Name);
  EXPECT_EQ(names, SectionOrder);
}

TEST(BuiltInTableTest, EnglishMapsEveryTextToItself) {
  ASSERT_FALSE(BuiltInSections().isEmpty());
  const TLanguageSection& english = BuiltInSections().front();
  ASSERT_EQ(english.Entries.front().Key, "WindowScale");
  // The first entry, WindowScale, is left out of the identity check, and the file test below skips
  // it too with sliced(1).
  for (const TLanguageEntry& entry : english.Entries.sliced(1))
    EXPECT_EQ(entry.Key, entry.Value);
}

class LanguageSectionTest : public testing::TestWithParam<int> {
protected:
  const TLanguageSection& Section() const { return BuiltInSections().at(GetParam()); }
};

TEST_P(LanguageSectionTest, HasEnglishKeysInEnglishOrder) {
  // Guards Section(), whose at() needs an index below the section count.
  ASSERT_LT(GetParam(), BuiltInSections().size());
  EXPECT_EQ(KeyDifference(KeysOf(BuiltInSections().front()), KeysOf(Section())), QString());
}

TEST_P(LanguageSectionTest, ValuesAreFilledAndKeepTheKeysMarks) {
  ASSERT_LT(GetParam(), BuiltInSections().size());
  for (const TLanguageEntry& entry : Section().Entries) {
    EXPECT_FALSE(entry.Value.isEmpty()) << entry.Key.toStdString();
    EXPECT_EQ(Placeholders(entry.Value), Placeholders(entry.Key)) << entry.Key.toStdString();
    // A value may carry an ampersand only if its key has one, but a key with one does not oblige
    // the value to keep it.
    if (!entry.Key.contains(u'&')) {
      EXPECT_FALSE(entry.Value.contains(u'&')) << entry.Key.toStdString();
    }
  }
}

TEST_P(LanguageSectionTest, FileLoadsAloneWithAllItsTexts) {
  TLanguage language(QLocale::c());
  language.LoadFromFile(qvtest::LanguageFilePath(qvtest::LanguageFileNames().at(GetParam())));
  // Loading one file alone must yield the section name at the same index, so the file-name list
  // and SectionOrder must share their order.
  EXPECT_EQ(language.Language(), SectionOrder.at(GetParam()));
  for (const TLanguageEntry& entry : Section().Entries.sliced(1)) {
    EXPECT_EQ(language.Translate(entry.Key), entry.Value) << entry.Key.toStdString();
  }
}

// Sixteen instances, one per entry of SectionOrder, each named after its language file.
INSTANTIATE_TEST_SUITE_P(Languages, LanguageSectionTest, testing::Range(0, 16),
                         [](const testing::TestParamInfo<int>& Info) {
                           return qvtest::LanguageFileNames().at(Info.param).toStdString();
                         });

} // namespace
