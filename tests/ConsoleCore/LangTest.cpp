/*
 * Checks how TLanguage turns English text into the selected language. It loads a one-section file
 * from a temporary folder, falls back to the English text, and chooses the start language from the
 * locale or the environment. It also covers each language's window scale and the sorted list of
 * languages.
 */
#include "Common.Lang.h"

#include "Common.Exceptions.h"
#include "LanguageFiles.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

using qvtest::TLanguageFileFolder;

// A translator whose table is one small language file.
class LanguageTest : public testing::Test {
protected:
  // The file's only section, Test, becomes the selected language, and WindowScale=130 becomes a
  // factor of 1.3. Its last two entries do not carry the same placeholders as their keys and exist
  // only for the fallback rule.
  void SetUp() override {
    const QString path = FFiles.Write("test.ini", "; a table for the rules\n"
                                                  "[Test]\n"
                                                  "WindowScale=130\n"
                                                  "Open=Öffnen\n"
                                                  "Empty=\n"
                                                  "Line one=Zeile eins\n"
                                                  "Line two=Zeile zwei\n"
                                                  "  Padded   =   Gepolstert   \n"
                                                  "Please specify %s=Bitte %s angeben\n"
                                                  "End %s?=Beenden?\n"
                                                  "%d of %s=%s von %d\n");
    FLanguage.LoadFromFile(path);
  }

  TLanguageFileFolder FFiles;
  // The C locale fixes the start language at English, whatever locale the machine running the
  // tests uses.
  TLanguage FLanguage{QLocale::c()};
};

struct TTranslateCase {
  const char* Name;
  QString Text;
  QString Expected;
};

// Blanks and control characters around the text are dropped. A trailing "..." is translated
// without the ellipsis and added back, but only for single-line text. Text is split into lines
// only when it holds CRLF; then a lone LF splits too, and each line is looked up on its own and
// joined with CRLF. Lines not found come back trimmed. An empty value is a found translation, and
// keys match case exactly.
TEST_F(LanguageTest, TranslateFollowsTheLookupRules) {
  const TTranslateCase cases[] = {
      {"Key", "Open", "Öffnen"},
      {"BlanksAndControlsAround", " \t Open \x01 ", "Öffnen"},
      {"TrimmedValue", "Padded", "Gepolstert"},
      {"Ellipsis", "Open...", "Öffnen..."},
      {"BlankBeforeEllipsisIsNotFound", "Open ...", "Open..."},
      {"TwoLinesCrLf", "Line one\r\nLine two", "Zeile eins\r\nZeile zwei"},
      {"BlankLineBetweenStays", "Line one\r\n\r\nLine two", "Zeile eins\r\n\r\nZeile zwei"},
      {"MissingLineStaysTrimmed", "Line one\r\n  Unknown  ", "Zeile eins\r\nUnknown"},
      {"MixedBreaksOnceCrLfIsThere", "Line one\nLine two\r\nOpen", "Zeile eins\r\nZeile zwei\r\nÖffnen"},
      {"LfAloneIsOneKey", "Line one\nLine two", "Line one\nLine two"},
      {"EllipsisOnlyForOneLine", "Line one\r\nOpen...", "Zeile eins\r\nOpen..."},
      {"EmptyValue", "Empty", ""},
      {"MissingKey", "Missing", "Missing"},
      {"KeysAreCaseSensitive", "open", "open"},
  };
  for (const TTranslateCase& item : cases) {
    EXPECT_EQ(FLanguage.Translate(item.Text), item.Expected) << item.Name;
  }
}

// LoadBuiltIn drops the file's table but keeps the name Test. No built-in table has that name, so
// text and scale fall back to English.
TEST_F(LanguageTest, SelectedLanguageMissingFromTheTableGivesTheEnglishText) {
  FLanguage.LoadBuiltIn();
  EXPECT_EQ(FLanguage.Language(), "Test");
  EXPECT_FALSE(FLanguage.External());
  EXPECT_EQ(FLanguage.Translate(u"Open"), "Open");
  EXPECT_EQ(FLanguage.WindowScale(), 1.0);
}

// The translation must keep the key's placeholders in the same order. Dropping %s or swapping %d
// and %s both give back the English key.
TEST_F(LanguageTest, EntriesWhosePlaceholdersDifferFromTheKeyFallBackToEnglish) {
  EXPECT_EQ(FLanguage.Translate(u"Please specify %s"), "Bitte %s angeben");
  EXPECT_EQ(FLanguage.Translate(u"End %s?"), "End %s?");
  EXPECT_EQ(FLanguage.Translate(u"%d of %s"), "%d of %s");
}

// After a file is loaded, only its section is listed.
TEST_F(LanguageTest, LoadingOneSectionSelectsIt) {
  EXPECT_EQ(FLanguage.Language(), "Test");
  EXPECT_TRUE(FLanguage.External());
  EXPECT_EQ(FLanguage.GetLanguages(), QStringList{"Test"});
  EXPECT_EQ(FLanguage.WindowScale(), 1.3);
  EXPECT_TRUE(FLanguage.IsScaled());
}

// Each rejected file leaves the table, the selection and the external mark as they were.
TEST_F(LanguageTest, RejectedFilesChangeNothing) {
  struct TRejectCase {
    const char* Name;
    std::optional<QByteArray> Text; // none: the file does not exist
    std::string Message;
  };
  // Only the start of each message is compared, so text after it, such as a path, does not matter.
  // The TooLarge row is its header plus MaxLanguageTextSize bytes.
  const TRejectCase cases[] = {
      {"TwoSections", "[One]\nOpen=Eins\n[Two]\nOpen=Zwei\n", "Language file must contain one section"},
      {"NoSection", "Open=Ouvrir\n", "Language file must contain one section"},
      {"Empty", "", "Language file must contain one section"},
      {"TooLarge", QByteArray("[Big]\n") + QByteArray(MaxLanguageTextSize, ';'), "Language file is too large"},
      {"Missing", std::nullopt, "Cannot open file"},
  };
  for (const TRejectCase& item : cases) {
    // Missing files are named in a folder that does not exist, so opening them must fail.
    const QString path = item.Text ? FFiles.Write(QString("%1.ini").arg(item.Name), *item.Text)
                                   : QString("/nonexistent/%1.ini").arg(item.Name);
    try {
      FLanguage.LoadFromFile(path);
      ADD_FAILURE() << item.Name << " was accepted";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message().substr(0, item.Message.size()), item.Message) << item.Name;
    }
    EXPECT_EQ(FLanguage.Language(), "Test") << item.Name;
    EXPECT_TRUE(FLanguage.External()) << item.Name;
    EXPECT_EQ(FLanguage.Translate(u"Open"), "Öffnen") << item.Name;
  }
}

// The German locale starts the translator in German. A name that is not built in throws and leaves
// that choice in place, while French is accepted.
TEST(LanguageSelectionTest, UnknownLanguageKeepsTheSelectedOne) {
  TLanguage language(QLocale(QLocale::German, QLocale::Germany));
  try {
    language.SetLanguage("Klingon");
    FAIL() << "an unknown language was selected";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "No such language: Klingon");
  }
  EXPECT_EQ(language.Language(), "German");
  language.SetLanguage("French");
  EXPECT_EQ(language.Language(), "French");
}

// Traditional and Simplified Chinese come from the Taiwan and mainland regions only; other Chinese
// regions get English. Both Norwegian forms map to Norwegian. Japanese and Swedish locales map to
// English. The constructor uses the same mapping.
TEST(LanguageSelectionTest, DefaultLanguageFollowsTheLocale) {
  struct TLocaleCase {
    const char* Locale;
    const char* Expected;
  };
  const TLocaleCase cases[] = {
      {"zh_TW", "Chinese (Traditional)"},
      {"zh_CN", "Chinese (Simplified)"},
      {"zh_HK", "English"},
      {"zh_SG", "English"},
      {"ja_JP", "English"},
      {"cs_CZ", "Czech"},
      {"da_DK", "Danish"},
      {"de_AT", "German"},
      {"es_MX", "Spanish"},
      {"fr_CA", "French"},
      {"it_IT", "Italian"},
      {"nl_BE", "Dutch"},
      {"nb_NO", "Norwegian"},
      {"nn_NO", "Norwegian"},
      {"pl_PL", "Polish"},
      {"pt_BR", "Portuguese"},
      {"ru_RU", "Russian"},
      {"sk_SK", "Slovak"},
      {"en_GB", "English"},
      {"sv_SE", "English"},
      {"C", "English"},
  };
  for (const TLocaleCase& item : cases) {
    EXPECT_EQ(TLanguage::DefaultLanguageFor(QLocale(item.Locale)), item.Expected) << item.Locale;
  }
  EXPECT_EQ(TLanguage(QLocale("de_DE")).Language(), "German");
}

// The first of LC_ALL, LC_MESSAGES and LANG that is set names the locale; its encoding
// and modifier do not matter.
TEST(LanguageSelectionTest, StartLocaleComesFromTheEnvironment) {
  struct TEnvironmentCase {
    const char* All;
    const char* Messages;
    const char* Lang;
    const char* Expected;
  };
  const TEnvironmentCase cases[] = {
      {"", "de_DE.UTF-8", "fr_FR.UTF-8", "German"},
      {"pl_PL.UTF-8@euro", "de_DE.UTF-8", "fr_FR", "Polish"},
      {"", "", "zh_TW.UTF-8", "Chinese (Traditional)"},
      {"", "", "", "English"},
  };
  // The three variables are saved first and put back after the loop. The EXPECT checks do not stop
  // the test, so the restore always runs.
  const QByteArray saved[] = {qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG")};
  for (const TEnvironmentCase& item : cases) {
    // An empty value counts as unset: with LC_ALL empty, the first row takes LC_MESSAGES.
    qputenv("LC_ALL", item.All);
    qputenv("LC_MESSAGES", item.Messages);
    qputenv("LANG", item.Lang);
    EXPECT_EQ(TLanguage::DefaultLanguageFor(MessagesLocaleFromEnvironment()), item.Expected) << item.Lang;
  }
  qputenv("LC_ALL", saved[0]);
  qputenv("LC_MESSAGES", saved[1]);
  qputenv("LANG", saved[2]);
}

// Each pass reloads the same path, so each row's file replaces the last one. Only 100 to 200
// percent is taken; anything else, or no WindowScale line at all, gives 1.0. IsScaled holds only
// above 1.
TEST(LanguageScaleTest, WindowScaleTakesOnlyValuesFrom100To200) {
  struct TScaleCase {
    const char* Line;
    double Expected;
  };
  const TScaleCase cases[] = {
      {"WindowScale=150", 1.5}, {"WindowScale=200", 2.0}, {"WindowScale=100", 1.0}, {"WindowScale=99", 1.0},
      {"WindowScale=201", 1.0}, {"WindowScale=abc", 1.0}, {"WindowScale=", 1.0},    {"", 1.0}};
  TLanguageFileFolder files;
  TLanguage language(QLocale::c());
  for (const TScaleCase& item : cases) {
    language.LoadFromFile(files.Write("scale.ini", QByteArray("[Scale]\n") + item.Line + "\n"));
    EXPECT_EQ(language.WindowScale(), item.Expected) << item.Line;
    EXPECT_EQ(language.IsScaled(), item.Expected > 1) << item.Line;
  }
}

// EXPECT_DOUBLE_EQ allows for rounding in the stored factors.
TEST(LanguageScaleTest, BuiltInLanguagesScaleAsTabulated) {
  const std::pair<const char*, double> scales[] = {{"English", 1.0},
                                                   {"Russian", 1.3},
                                                   {"Japanese", 1.2},
                                                   {"German", 1.2},
                                                   {"French", 1.2},
                                                   {"Portuguese", 1.2},
                                                   {"Italian", 1.2},
                                                   {"Polish", 1.1},
                                                   {"Czech", 1.0},
                                                   {"Slovak", 1.1},
                                                   {"Dutch", 1.2},
                                                   {"Spanish", 1.2},
                                                   {"Chinese (Simplified)", 1.0},
                                                   {"Danish", 1.0},
                                                   {"Norwegian", 1.0},
                                                   {"Chinese (Traditional)", 1.0}};
  TLanguage language(QLocale::c());
  for (const auto& [name, scale] : scales) {
    language.SetLanguage(name);
    EXPECT_DOUBLE_EQ(language.WindowScale(), scale) << name;
  }
}

// The list must be in case-insensitive order, from Chinese (Simplified) at the front to Spanish at
// the end.
TEST(LanguageListTest, LanguagesAreSortedIgnoringCase) {
  TLanguage language(QLocale::c());
  const QStringList builtIn = language.GetLanguages();
  EXPECT_EQ(builtIn.front(), "Chinese (Simplified)");
  EXPECT_EQ(builtIn.back(), "Spanish");
  EXPECT_TRUE(std::is_sorted(builtIn.begin(), builtIn.end(), [](const QString& Left, const QString& Right) {
    return Left.compare(Right, Qt::CaseInsensitive) < 0;
  }));
}

} // namespace
