/*
 * Tests the plain-text report writer: a whole usage report against a hand-written fixture, a
 * parameterised set of column layouts, groups with and without columns, and the failures for
 * columns of unequal length and for values that have no column. The expected bytes show the
 * format. Each group writes a caption line, then the headings, then a line of '=' as wide as each
 * column, then the rows. Every column is right-aligned to its widest entry, columns are separated
 * by one space, and every line ends with CR LF.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "Reporting.TXT.h"
#include "ReportingTestSupport.h"

using qvtest::AddRow;
using qvtest::ReadFixture;
using qvtest::WriteReport;

namespace {

// The UTF-8 byte-order mark that each report from the writer starts with, ahead of the first
// group's caption.
const QByteArray ByteOrderMark = "\xEF\xBB\xBF";

} // namespace

TEST(TextReportWriterTest, WritesTheUsageTableByteForByte) {
  const QByteArray Written = WriteReport<TTextReportWriter>([](IReportWriter& Writer) {
    Writer.WriteHeader();
    Writer.NewGroup("PC-1");
    Writer.AddHeadings({"Name", "Downloaded", "Uploaded", "Total"});
    AddRow(Writer, {"Total", "1.5 MB", "200 KB", "1.7 MB"});
    AddRow(Writer, {"app.exe", "1.5 MB", "200 KB", "1.7 MB"});
    Writer.EndGroup();
    Writer.WriteFooter();
  });
  EXPECT_EQ(Written, ReadFixture("usage.txt"));
}

// Column widths: the widest entry of each column, headings included, in UTF-16 units.
struct LayoutCase {
  const char* Name;
  QStringList Headings;
  std::vector<QStringList> Rows;
  QByteArray Expected;
};

// Lets gtest show a failing case by its name rather than dumping its bytes.
void PrintTo(const LayoutCase& Case, std::ostream* Out) { *Out << Case.Name; }

class TextLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(TextLayoutTest, AlignsEveryColumnRight) {
  const LayoutCase& Case = GetParam();
  const QByteArray Written = WriteReport<TTextReportWriter>([&](IReportWriter& Writer) {
    Writer.NewGroup("");
    Writer.AddHeadings(Case.Headings);
    for (const QStringList& Row : Case.Rows)
      AddRow(Writer, Row);
    Writer.EndGroup();
  });
  // The file holds the byte-order mark, so the empty caption still makes a line.
  EXPECT_EQ(Written, ByteOrderMark + "\r\n" + Case.Expected);
}

// In LongEntrySetsTheWidth the first column is 6 wide from "abcdef", so "N" and "x" each get five
// leading spaces; the second is 2 wide from "22", so "S" and "1" get one.
INSTANTIATE_TEST_SUITE_P(Layouts, TextLayoutTest,
                         testing::Values(LayoutCase{"EntriesShorterThanHeadings",
                                                    {"Name", "Size"},
                                                    {{"a", "1"}},
                                                    "Name Size\r\n==== ====\r\n   a    1\r\n"},
                                         LayoutCase{"LongEntrySetsTheWidth",
                                                    {"N", "S"},
                                                    {{"abcdef", "1"}, {"x", "22"}},
                                                    "     N  S\r\n====== ==\r\nabcdef  1\r\n     x 22\r\n"},
                                         LayoutCase{"OneColumnWithoutRows", {"Only"}, {}, "Only\r\n====\r\n"},
                                         LayoutCase{"WidthInUTF16Units",
                                                    {"ab", "c"},
                                                    {{"\xF0\x9F\x98\x80", "\xC3\xA9"}},
                                                    "ab c\r\n== =\r\n\xF0\x9F\x98\x80 \xC3\xA9\r\n"}),
                         [](const testing::TestParamInfo<LayoutCase>& Info) { return std::string(Info.param.Name); });

TEST(TextReportWriterTest, StartsEachGroupWithoutColumns) {
  const QByteArray Written = WriteReport<TTextReportWriter>([](IReportWriter& Writer) {
    Writer.NewGroup("First");
    Writer.AddHeadings({"A"});
    AddRow(Writer, {"1"});
    Writer.EndGroup();
    // Each NewGroup starts without columns: "Empty" writes only its caption, and "Second", with
    // headings but no rows, still writes its heading and underline.
    Writer.NewGroup("Empty");
    Writer.EndGroup();
    Writer.NewGroup("Second");
    Writer.AddHeadings({"B"});
    Writer.EndGroup();
  });
  EXPECT_EQ(Written, ByteOrderMark + "First\r\nA\r\n=\r\n1\r\nEmpty\r\nSecond\r\nB\r\n=\r\n");
}

TEST(TextReportWriterTest, FailsColumnsOfUnequalLengthBeforeWritingThem) {
  QBuffer Output;
  Output.open(QIODevice::WriteOnly);
  TTextReportWriter Writer(Output);
  Writer.NewGroup("PC-1");
  Writer.AddHeadings({"A", "B"});
  // A single value under two headings leaves column B one entry shorter than column A.
  AddRow(Writer, {"1"});
  try {
    // The check runs at EndGroup before any heading is written, so the output holds only the mark
    // and the caption.
    Writer.EndGroup();
    FAIL() << "columns of unequal length were written";
  } catch (const EAssertionFailed& Error) {
    // The exact message names the unit and line of the check, so this expectation changes whenever
    // that check moves.
    EXPECT_STREQ(Error.what(), "Assertion failure (Reporting.TXT, line 178)");
  }
  EXPECT_EQ(Output.data(), ByteOrderMark + "PC-1\r\n");
}

TEST(TextReportWriterTest, RefusesAValuePastTheLastColumn) {
  QBuffer Output;
  Output.open(QIODevice::WriteOnly);
  TTextReportWriter Writer(Output);
  // Before AddHeadings there is no column at all, so even the first value is out of range.
  EXPECT_THROW(Writer.AddValue(QStringLiteral("no column yet")), std::out_of_range);
  Writer.AddHeadings({"A"});
  Writer.NewRow();
  Writer.AddValue(QStringLiteral("1"));
  // One heading gives each row one column, so a second value in the same row is refused.
  EXPECT_THROW(Writer.AddValue(QStringLiteral("2")), std::out_of_range);
}
