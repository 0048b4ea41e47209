/*
 * Checks the HTML report writer against hand-written fixture files and exact byte strings. It
 * covers whole reports driven through the IReportWriter calls, the escaping done by
 * THTMLWriter::EscapeText, and the end tags a writer emits when it is destroyed without
 * WriteFooter. It also covers the tag bookkeeping after an extra CloseTag or a device that refuses
 * a text. Most tests pin the report settings with ScopedReportSettings, so encoding and title do
 * not depend on what other tests left behind.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "Reporting.HTML.h"
#include "ReportingTestSupport.h"

using qvtest::AddRow;
using qvtest::ReadFixture;
using qvtest::RefusingDevice;
using qvtest::ScopedReportSettings;
using qvtest::WriteReport;

TEST(HTMLReportWriterTest, WritesTheUsageReportByteForByte) {
  // Pins encoding, separator and title for the fixture comparison; the destructor restores the
  // earlier values when the test ends.
  ScopedReportSettings Settings(ceUTF8, QChar(), QStringLiteral("Quorvane"));
  const QByteArray Written = WriteReport<THTMLReportWriter>([](IReportWriter& Writer) {
    Writer.WriteHeader();
    Writer.NewGroup("PC-1");
    Writer.AddHeadings({"Name", "Downloaded", "Uploaded", "Total"});
    AddRow(Writer, {"Total", "1.5 MB", "", "1.5 MB"});
    Writer.EndGroup();
    Writer.WriteFooter();
  });
  EXPECT_EQ(Written, ReadFixture("usage.htm"));
}

TEST(HTMLReportWriterTest, EscapesEveryTextAndNestsAGroupInAFullWidthCell) {
  ScopedReportSettings Settings(ceUTF8, QChar(), QStringLiteral("Quorvane"));
  const QByteArray Written = WriteReport<THTMLReportWriter>([](IReportWriter& Writer) {
    Writer.WriteHeader();
    // Caption, heading and cell texts carry markup characters that must come out as entities; the
    // CR LF inside a cell passes through unchanged, as the EscapeText cases below show.
    Writer.NewGroup("<b>&\"");
    Writer.AddHeadings({"Name", "<i>"});
    AddRow(Writer, {"<b>&\"", "it's\r\nok"});
    Writer.NewTotal();
    Writer.AddValue(QStringLiteral("Total"));
    Writer.AddValue(uint64_t{1700});
    Writer.EndTotal();
    // A second group opened before the first has ended; per the test name it is nested in a
    // full-width cell of the outer table, and the two EndGroup calls close the inner group, then
    // the outer.
    Writer.NewGroup("");
    Writer.AddHeadings({"Date"});
    AddRow(Writer, {"x"});
    Writer.EndGroup();
    Writer.EndGroup();
    Writer.WriteFooter();
  });
  EXPECT_EQ(Written, ReadFixture("escaping.htm"));
}

TEST(HTMLReportWriterTest, EscapeTextTurnsOnlyMarkupIntoEntities) {
  struct Case {
    QString Text;
    QString Expected;
  };
  // Only <, >, & and the double quote change; an apostrophe, CR, LF, tab and non-ASCII letters
  // pass through, an existing entity is escaped again, and an empty text becomes &nbsp;.
  for (const Case& Case : {Case{"", "&nbsp;"}, Case{"<b>&\"", "&lt;b&gt;&amp;&quot;"},
                           Case{"it's\r\n\tüber", "it's\r\n\tüber"}, Case{"&amp;", "&amp;amp;"}}) {
    SCOPED_TRACE(Case.Text.toStdString());
    EXPECT_EQ(THTMLWriter::EscapeText(Case.Text), Case.Expected);
  }
}

TEST(HTMLReportWriterTest, EndsAReportReleasedWithoutFooterWithTheEndTags) {
  ScopedReportSettings Settings(ceUTF8, QChar(), QStringLiteral("Quorvane"));
  QBuffer Output;
  Output.open(QIODevice::WriteOnly);
  {
    THTMLReportWriter Writer(Output);
    Writer.WriteHeader();
    Writer.NewGroup("PC-1");
    Writer.AddHeadings({"Name"});
    Writer.NewRow();
    Writer.AddValue(QStringLiteral("app"));
  }
  EXPECT_TRUE(Output.data().endsWith("     app\r\n    </td>\r\n   </tr>\r\n  </table>\r\n </body>\r\n</html>\r\n"))
      << Output.data().toStdString();
}

TEST(HTMLReportWriterTest, RefusesToCloseATagWhenNoneIsOpen) {
  QBuffer Output;
  Output.open(QIODevice::WriteOnly);
  THTMLWriter Writer(Output);
  Writer.AddTag(u"p");
  // This CloseTag matches the one AddTag, leaving no open tag, so the next CloseTag has nothing to
  // close and throws std::out_of_range.
  Writer.CloseTag();
  EXPECT_THROW(Writer.CloseTag(), std::out_of_range);
}

TEST(HTMLReportWriterTest, ClosesTheElementWhoseTextFailed) {
  // Every write whose bytes hold "refused" fails, so only the AddValue with that text throws.
  RefusingDevice Output("refused");
  {
    THTMLReportWriter Writer(Output);
    Writer.NewGroup("");
    Writer.NewRow();
    EXPECT_THROW(Writer.AddValue(QStringLiteral("refused")), EReportWriteError);
    // The writer goes on after the failure: the failed cell's td is still closed and the next cell
    // is written in full.
    Writer.AddValue(QStringLiteral("next"));
    Writer.EndRow();
    Writer.EndGroup();
    Writer.Finish();
  }
  // Without WriteHeader only the byte-order mark and the doctype come before the table, and the
  // refused text is missing between the first td and its end tag.
  EXPECT_EQ(Output.Data(), "\xEF\xBB\xBF<!DOCTYPE html>\r\n<table>\r\n <tr>\r\n  <td>\r\n  </td>\r\n"
                           "  <td>\r\n   next\r\n  </td>\r\n </tr>\r\n</table>\r\n");
}
