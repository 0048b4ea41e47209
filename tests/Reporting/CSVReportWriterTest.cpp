/*
 * Checks TCSVReportWriter through the IReportWriter calls a report makes: a whole usage table
 * against a stored file, the quoting and formula guard of single cells, the mark and line layout
 * of each encoding, the separator taken from the locale, and the exception for a value past the
 * last heading. ScopedReportSettings fixes encoding and separator for one test. WriteReport
 * returns the bytes a writer produced.
 */
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Reporting.CSV.h"
#include "ReportingTestSupport.h"

using namespace std::string_view_literals;
using qvtest::ReadFixture;
using qvtest::ScopedLocale;
using qvtest::ScopedReportSettings;
using qvtest::WriteReport;

namespace {

// Takes the length from the view, so the zero bytes inside the UTF-16 cases stay in the array.
QByteArray Bytes(std::string_view Text) { return QByteArray(Text.data(), static_cast<qsizetype>(Text.size())); }

const QStringList UsageHeadings{"Name", "Downloaded", "Uploaded", "Total"};

} // namespace

TEST(CSVReportWriterTest, WritesTheUsageTableByteForByte) {
  ScopedReportSettings Settings(ceUTF8, u',');
  // Covers a group caption, a formula-like text, a text holding the separator, quotes and a line
  // break, and negative and zero numbers in the total row, all matched byte for byte against the
  // fixture.
  const QByteArray Written = WriteReport<TCSVReportWriter>([](IReportWriter& Writer) {
    Writer.WriteHeader();
    Writer.NewGroup("PC-1");
    Writer.AddHeadings(UsageHeadings);
    Writer.NewRow();
    Writer.AddValue(QStringLiteral("Web Browser"));
    Writer.AddValue(uint64_t{1500});
    Writer.AddValue(uint64_t{200});
    Writer.AddValue(uint64_t{1700});
    Writer.EndRow();
    Writer.NewTotal();
    Writer.AddValue(QStringLiteral("=SUM(A1)"));
    Writer.AddValue(QStringLiteral("a,b\"c\"\r\nd"));
    Writer.AddValue(int32_t{-5});
    Writer.AddValue(uint32_t{0});
    Writer.EndTotal();
    Writer.EndGroup();
    Writer.WriteFooter();
  });
  EXPECT_EQ(Written, ReadFixture("usage.csv"));
}

// One cell in each place a text can go, with the separator ",".
enum class CellPlace { Caption, Heading, TextValue, NumberValue };

struct CellCase {
  const char* Name;
  CellPlace Place;
  QString Value;
  int64_t Number;
  QByteArray Expected;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const CellCase& Case, std::ostream* Out) { *Out << Case.Name; }

class CSVCellTest : public testing::TestWithParam<CellCase> {};

TEST_P(CSVCellTest, QuotesAndGuardsTheCell) {
  ScopedReportSettings Settings(ceAnsi, u',');
  const CellCase& Case = GetParam();
  const QByteArray Written = WriteReport<TCSVReportWriter>([&](IReportWriter& Writer) {
    // Captions and headings are written alone, so the whole output is that one line.
    if (Case.Place == CellPlace::Caption) return Writer.NewGroup(Case.Value);
    if (Case.Place == CellPlace::Heading) return Writer.AddHeadings({Case.Value});
    // A value needs a heading line first; that line is cut off below, leaving only the value's
    // line.
    Writer.AddHeadings({"H"});
    Writer.NewRow();
    if (Case.Place == CellPlace::TextValue)
      Writer.AddValue(Case.Value);
    else
      Writer.AddValue(Case.Number);
    Writer.EndRow();
  });
  // The heading line "H" plus CRLF is sliced off only for value cases.
  const QByteArray Cell = Case.Place == CellPlace::Caption || Case.Place == CellPlace::Heading
                              ? Written
                              : Written.sliced(QByteArray("\"H\"\r\n").size());
  EXPECT_EQ(Cell, Case.Expected + "\r\n");
}

// Text values are quoted when they hold a blank, a quote, the separator or a line break, with
// quotes doubled; a tab or another separator alone needs no quoting. A leading =, +, -, @, tab or
// carriage return gets an apostrophe, and quoting then applies to the guarded text. Number values
// here are written bare even when negative. Headings are quoted even when plain, and captions
// follow the value rules.
INSTANTIATE_TEST_SUITE_P(
    Cells, CSVCellTest,
    testing::Values(CellCase{"Plain", CellPlace::TextValue, "plain", 0, "plain"},
                    CellCase{"Empty", CellPlace::TextValue, "", 0, ""},
                    CellCase{"Blank", CellPlace::TextValue, "a b", 0, "\"a b\""},
                    CellCase{"Quote", CellPlace::TextValue, "say \"hi\"", 0, "\"say \"\"hi\"\"\""},
                    CellCase{"Separator", CellPlace::TextValue, "a,b", 0, "\"a,b\""},
                    CellCase{"OtherSeparator", CellPlace::TextValue, "a;b", 0, "a;b"},
                    CellCase{"TabInside", CellPlace::TextValue, "a\tb", 0, "a\tb"},
                    CellCase{"CarriageReturn", CellPlace::TextValue, "a\rb", 0, "\"a\rb\""},
                    CellCase{"LineFeed", CellPlace::TextValue, "a\nb", 0, "\"a\nb\""},
                    CellCase{"LeadingEquals", CellPlace::TextValue, "=1+2", 0, "'=1+2"},
                    CellCase{"LeadingPlus", CellPlace::TextValue, "+1", 0, "'+1"},
                    CellCase{"LeadingMinus", CellPlace::TextValue, "-1", 0, "'-1"},
                    CellCase{"LeadingAt", CellPlace::TextValue, "@SUM(A1)", 0, "'@SUM(A1)"},
                    CellCase{"LeadingTab", CellPlace::TextValue, "\tx", 0, "'\tx"},
                    CellCase{"LeadingCarriageReturn", CellPlace::TextValue, "\rx", 0, "\"'\rx\""},
                    CellCase{"FormulaWithBlank", CellPlace::TextValue, "=cmd|' /C calc'!A0", 0,
                             "\"'=cmd|' /C calc'!A0\""},
                    CellCase{"NegativeNumber", CellPlace::NumberValue, "", -5, "-5"},
                    CellCase{"LargeNumber", CellPlace::NumberValue, "", INT64_MIN, "-9223372036854775808"},
                    CellCase{"PlainHeading", CellPlace::Heading, "Name", 0, "\"Name\""},
                    CellCase{"HeadingWithQuote", CellPlace::Heading, "a\"b", 0, "\"a\"\"b\""},
                    CellCase{"FormulaHeading", CellPlace::Heading, "=x", 0, "\"'=x\""},
                    CellCase{"PlainCaption", CellPlace::Caption, "PC-1", 0, "PC-1"},
                    CellCase{"CaptionWithBlank", CellPlace::Caption, "My PC", 0, "\"My PC\""},
                    CellCase{"CaptionWithSeparator", CellPlace::Caption, "a,b", 0, "\"a,b\""},
                    CellCase{"CaptionWithLineBreak", CellPlace::Caption, "a\r\nb", 0, "\"a\r\nb\""},
                    CellCase{"FormulaCaption", CellPlace::Caption, "@x", 0, "'@x"}),
    [](const testing::TestParamInfo<CellCase>& Info) { return std::string(Info.param.Name); });

// The first bytes of each encoding, and whether an empty caption still makes a line.
struct EncodingCase {
  const char* Name;
  TCSVEncoding Encoding;
  QString Caption;
  QByteArray Expected;
};

void PrintTo(const EncodingCase& Case, std::ostream* Out) { *Out << Case.Name; }

class CSVEncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(CSVEncodingTest, StartsWithTheEncodingsMark) {
  const EncodingCase& Case = GetParam();
  ScopedReportSettings Settings(Case.Encoding, u',');
  const QByteArray Written = WriteReport<TCSVReportWriter>([&](IReportWriter& Writer) {
    Writer.NewGroup(Case.Caption);
    Writer.AddHeadings({"Näme"});
  });
  EXPECT_EQ(Written, Case.Expected);
}

// Ansi writes no mark and, for an empty caption, no caption line; its Näme comes out as UTF-8
// bytes. UTF-8 starts with EF BB BF, and Unicode with FF FE followed by little-endian 16-bit
// units. Both of these keep an empty line for an empty caption.
INSTANTIATE_TEST_SUITE_P(
    Encodings, CSVEncodingTest,
    testing::Values(EncodingCase{"AnsiWithoutCaption", ceAnsi, "", Bytes("\"N\xC3\xA4me\"\r\n"sv)},
                    EncodingCase{"AnsiWithCaption", ceAnsi, "PC-1", Bytes("PC-1\r\n\"N\xC3\xA4me\"\r\n"sv)},
                    EncodingCase{"UTF8WithoutCaption", ceUTF8, "", Bytes("\xEF\xBB\xBF\r\n\"N\xC3\xA4me\"\r\n"sv)},
                    EncodingCase{"UnicodeWithoutCaption", ceUnicode, "",
                                 Bytes("\xFF\xFE\r\0\n\0\"\0N\0\xE4\0m\0e\0\"\0\r\0\n\0"sv)},
                    EncodingCase{"UnicodeWithCaption", ceUnicode, "A",
                                 Bytes("\xFF\xFE"
                                       "A\0\r\0\n\0\"\0N\0\xE4\0m\0e\0\"\0\r\0\n\0"sv)}),
    [](const testing::TestParamInfo<EncodingCase>& Info) { return std::string(Info.param.Name); });

TEST(CSVReportWriterTest, TakesTheSeparatorFromTheRegionWhenNoneIsSet) {
  struct Case {
    const char* Locale;
    QByteArray Expected;
  };
  // With no separator set, en_US gives a comma and de_DE a semicolon, under which x,y needs no
  // quotes.
  const std::vector<Case> Cases{{"en_US", "\"A\",\"B\"\r\n1,\"x,y\"\r\n"}, {"de_DE", "\"A\";\"B\"\r\n1;x,y\r\n"}};
  for (const Case& Case : Cases) {
    SCOPED_TRACE(Case.Locale);
    ScopedLocale Locale(Case.Locale);
    // A null QChar means no separator is set.
    ScopedReportSettings Settings(ceAnsi, QChar());
    const QByteArray Written = WriteReport<TCSVReportWriter>([](IReportWriter& Writer) {
      Writer.AddHeadings({"A", "B"});
      Writer.NewRow();
      Writer.AddValue(int32_t{1});
      Writer.AddValue(QStringLiteral("x,y"));
      Writer.EndRow();
    });
    EXPECT_EQ(Written, Case.Expected);
  }
}

TEST(CSVReportWriterTest, FailsTheValuePastTheLastHeadingAfterWritingIt) {
  ScopedReportSettings Settings(ceAnsi, u',');
  // Writes into a buffer directly instead of through WriteReport, so the output can still be read
  // after the exception.
  QBuffer Output;
  Output.open(QIODevice::WriteOnly);
  TCSVReportWriter Writer(Output);
  // Four headings allow four values per row.
  Writer.AddHeadings(UsageHeadings);
  Writer.NewRow();
  for (const char* Value : {"a", "b", "c", "d"})
    Writer.AddValue(QString::fromLatin1(Value));
  try {
    Writer.AddValue(QStringLiteral("e"));
    FAIL() << "the fifth value was accepted";
  } catch (const EAssertionFailed& Error) {
    EXPECT_STREQ(Error.what(), "Assertion failure (Reporting.CSV, line 135)");
  }
  // No EndRow was called, so the row has no line end, and the rejected e already sits in the
  // output right after d.
  EXPECT_TRUE(Output.data().endsWith("\r\na,b,c,de"));
}
