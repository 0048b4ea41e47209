/*
 * Checks how TSettings writes transfer rates, sizes and dates. The fixture restores English texts
 * before each test and builds settings from a rate value, the two formats and a number locale.
 * Each format case is run in a decimal-point locale and a decimal-comma locale. Date cases inject
 * a clock so the day boundary can be hit to the second, and out-of-range enumerations must raise
 * EAssertionFailed with distinct messages.
 */
#include "Common.UITypes.h"

#include "Common.Exceptions.h"
#include "Common.Lang.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// English texts, and a number locale named by the test.
class UITypesTest : public testing::Test {
protected:
  // UnitNamesAreTranslated switches to Russian, so each test starts again from English texts.
  void SetUp() override { Language().SetLanguage("English"); }

  TSettings Settings(TRateValue Value, TValueFormat RateFormat, TValueFormat SizeFormat, const char* Locale) {
    TSettings settings;
    settings.RateValue = Value;
    settings.RateFormat = RateFormat;
    settings.SizeFormat = SizeFormat;
    settings.SetNumberLocale(QLocale(Locale));
    return settings;
  }
};

// BlankBelow: an amount at or below it gives empty text, as 1024 against 1024 and 0 against 0
// show; with -1 a zero is written as "0 B/s".
struct TFormatCase {
  const char* Name;
  TRateValue Value;
  TValueFormat Format;
  bool IsRate;
  uint64_t Amount;
  int32_t BlankBelow;
  const char* Dot;   // in a locale with a decimal point
  const char* Comma; // in a locale with a decimal comma
};

TEST_F(UITypesTest, RatesAndSizesAreWrittenAsTheSettingsSay) {
  // Bit rates are eight times the bytes in units of 1000 (100 bytes is 800 b/s, 125,000 bytes is 1
  // Mb/s). Byte units are picked by comparing the count with powers of 1000 but divide by powers
  // of 1024: 1,000 bytes is 0.98 KB, written 1.0 KB, and 999,999 bytes is 976.6 KB, written 977
  // KB. A value under 100 that is not whole keeps one decimal, so 102,359 bytes, 99.96 KB, reads
  // 100.0 KB.
  const TFormatCase cases[] = {
      {"AtThresholdBlank", rvBytes, vfAuto, true, 1024, 1024, "", ""},
      {"AboveThreshold", rvBytes, vfAuto, true, 1025, 1024, "1.0 KB/s", "1,0 KB/s"},
      {"ZeroWithoutThreshold", rvBytes, vfAuto, true, 0, -1, "0 B/s", "0 B/s"},
      {"MegabitsFixed", rvBits, vfMega, true, 125'000, -1, "1 Mb/s", "1 Mb/s"},
      {"MegabytesFixed", rvBytes, vfMega, true, 1'048'576, -1, "1 MB/s", "1 MB/s"},
      {"KilobitsAuto", rvBits, vfAuto, true, 125, -1, "1 Kb/s", "1 Kb/s"},
      {"BitsBelowAThousand", rvBits, vfAuto, true, 100, -1, "800 b/s", "800 b/s"},
      {"BelowAHundredKeepsADecimal", rvBytes, vfAuto, false, 102'359, 0, "100.0 KB", "100,0 KB"},
      {"ThousandBytes", rvBytes, vfAuto, false, 1'000, 0, "1.0 KB", "1,0 KB"},
      {"OneKibibyte", rvBytes, vfAuto, false, 1'024, 0, "1 KB", "1 KB"},
      {"OneAndAHalf", rvBytes, vfAuto, false, 1'536, 0, "1.5 KB", "1,5 KB"},
      {"HundredKibibytes", rvBytes, vfAuto, false, 102'400, 0, "100 KB", "100 KB"},
      {"RoundedWhole", rvBytes, vfAuto, false, 150'000, 0, "146 KB", "146 KB"},
      {"LastKilobyte", rvBytes, vfAuto, false, 999'999, 0, "977 KB", "977 KB"},
      {"FirstMegabyte", rvBytes, vfAuto, false, 1'000'000, 0, "1.0 MB", "1,0 MB"},
      {"TeraDecimal", rvBytes, vfAuto, false, 1'000'000'000'000, 0, "0.9 TB", "0,9 TB"},
      {"TeraBinary", rvBytes, vfAuto, false, 1'099'511'627'776, 0, "1 TB", "1 TB"},
      {"FixedKiloBelowAThousand", rvBytes, vfKilo, false, 512, 0, "0.5 KB", "0,5 KB"},
      {"SizeZeroBlank", rvBytes, vfAuto, false, 0, 0, "", ""},
      {"BytesBelowAThousand", rvBytes, vfAuto, false, 999, 0, "999 B", "999 B"},
      // A fixed unit leaves thousands without digit-group separators.
      {"FixedKiloThousands", rvBytes, vfKilo, false, 10'000'000, 0, "9766 KB", "9766 KB"},
      {"FixedKiloMillions", rvBits, vfKilo, true, 1'250'000'000, -1, "10000000 Kb/s", "10000000 Kb/s"},
  };
  for (const TFormatCase& item : cases) {
    // Only the decimal separator differs between the two expected texts.
    for (const auto& [locale, expected] : {std::pair{"en_US", item.Dot}, std::pair{"de_DE", item.Comma}}) {
      // One format for both rate and size lets each case test whichever of FormatRate or
      // FormatSize it calls.
      const TSettings settings = Settings(item.Value, item.Format, item.Format, locale);
      const QString text = item.IsRate ? settings.FormatRate(item.Amount, item.BlankBelow)
                                       : settings.FormatSize(item.Amount, item.BlankBelow);
      EXPECT_EQ(text, expected) << item.Name << " in " << locale;
    }
  }
}

TEST_F(UITypesTest, UnitNamesAreTranslated) {
  Language().SetLanguage("Russian");
  // 1,536 bytes is 1.5 KB; the comma comes from ru_RU and the unit words from the Russian
  // catalogue.
  const TSettings settings = Settings(rvBytes, vfAuto, vfAuto, "ru_RU");
  EXPECT_EQ(settings.FormatRate(1'536, -1), "1,5 " + Translate(u"KB") + "/" + Translate(u"s"));
  // Without this, a catalogue lacking the Russian unit name would let the first check pass on
  // English words.
  EXPECT_NE(Translate(u"KB"), "KB");
  Language().SetLanguage("English");
}

TEST_F(UITypesTest, ImpossibleEnumerationsAreAssertionFailures) {
  // Numbers outside the enumerations reach three different assertion branches: an unknown rate
  // value, an unknown byte format, and an unknown bit format under a valid rvBits.
  TSettings badRate = Settings(static_cast<TRateValue>(2), vfAuto, vfAuto, "en_US");
  TSettings badFormat = Settings(rvBytes, static_cast<TValueFormat>(5), static_cast<TValueFormat>(5), "en_US");
  TSettings badBits = Settings(rvBits, static_cast<TValueFormat>(5), vfAuto, "en_US");
  // A call that returns normally gives "no failure", so a missing assertion fails the comparison
  // instead of ending the test.
  const auto messageOf = [](const auto& Call) {
    try {
      Call();
    } catch (const EAssertionFailed& error) {
      return error.Message();
    }
    return std::string("no failure");
  };
  EXPECT_EQ(messageOf([&] { badRate.FormatRate(5000, -1); }), "Assertion failure (Common.UITypes, line 268)");
  EXPECT_EQ(messageOf([&] { badFormat.FormatSize(5000, -1); }), "Assertion failure (Common.UITypes, line 250)");
  EXPECT_EQ(messageOf([&] { badBits.FormatRate(5000, -1); }), "Assertion failure (Common.UITypes, line 209)");
}

// The day changes at midnight: at 00:00:00 the new day is today, a second earlier it
// is tomorrow. Other dates are written in the locale's short format.
TEST_F(UITypesTest, DatesAroundTodayAreWordsFromMidnightOn) {
  TSettings settings = Settings(rvBytes, vfAuto, vfAuto, "de_DE");
  const TDateTime midnight = EncodeDate(2024, 3, 1);
  struct TDateCase {
    TDateTime Clock;
    TDate Date;
    const char* Expected;
  };
  // 2024 is a leap year, so at midnight of 1 March yesterday is 29 February; a second earlier the
  // clock is still on 29 February, which makes 28 February yesterday.
  const TDateCase cases[] = {
      {midnight, NoDate, "None"},
      {midnight, EncodeDate(2024, 3, 1), "Today"},
      {midnight, EncodeDate(2024, 2, 29), "Yesterday"},
      {midnight, EncodeDate(2024, 3, 2), "Tomorrow"},
      {midnight - seconds{1}, EncodeDate(2024, 3, 1), "Tomorrow"},
      {midnight - seconds{1}, EncodeDate(2024, 2, 28), "Yesterday"},
      {midnight + hours{23} + minutes{59} + seconds{59}, EncodeDate(2024, 3, 1), "Today"},
      {midnight, EncodeDate(2024, 3, 3), "03.03.24"},
      {midnight, EncodeDate(2023, 3, 1), "01.03.23"},
  };
  for (const TDateCase& item : cases) {
    // The lambda holds item by reference and is called only by this iteration's DateToStr.
    settings.SetClock([&] { return item.Clock; });
    EXPECT_EQ(settings.DateToStr(item.Date), item.Expected) << FormatDateTime(item.Clock) << " " << item.Expected;
  }
}

TEST_F(UITypesTest, WithoutAClockTodayIsTheComputersDate) {
  TSettings settings;
  const TDate now = DateOf(Now());
  const QString text = settings.DateToStr(now);
  // The date may have turned over between the two reads, just at midnight.
  EXPECT_TRUE(text == "Today" || (text == "Yesterday" && DateOf(Now()) != now)) << text.toStdString();
}

} // namespace
