/*
 * Writes usage reports as plain text tables. Each group is buffered by column: AddHeadings starts
 * one list per heading, and AddValue appends to the list at FValueCount. EndGroup measures every
 * column and writes the table, with a rule under the headings, then clears the buffer for the next
 * group.
 */
#include "Reporting.TXT.h"

#include <algorithm>
#include <stdexcept>

#include "Common.Exceptions.h"

namespace {

constexpr std::string_view UnitName = "Reporting.TXT";
constexpr int UnequalColumnsAssertionLine = 178;

constexpr QChar Blank = u' ';
constexpr QChar Underline = u'=';

} // namespace

TTextReportWriter::TTextReportWriter(QIODevice& Output)
    : FTextWriter(Output, QStringConverter::Utf8, TStreamWriter::bomAtStart) {}

void TTextReportWriter::NewGroup(const QString& Caption) {
  // The byte-order mark counts as held bytes, so an empty caption still writes an empty line.
  if (FTextWriter.HoldsBytes() || !Caption.isEmpty()) FTextWriter.WriteLine(Caption);
}

void TTextReportWriter::AddHeadings(const QStringList& Strings) {
  FTitleCount = static_cast<int32_t>(Strings.size());
  for (const QString& Heading : Strings)
    FTextBuffer.push_back(QStringList{Heading});
}

void TTextReportWriter::AddValue(const QString& Value) {
  if (FValueCount < 0 || static_cast<std::size_t>(FValueCount) >= FTextBuffer.size())
    throw std::out_of_range("List index out of bounds");
  FTextBuffer[static_cast<std::size_t>(FValueCount)].append(Value);
  ++FValueCount;
}

void TTextReportWriter::EndGroup() {
  if (FTextBuffer.empty()) return;
  WriteTable();
  FTextBuffer.clear();
}

void TTextReportWriter::Finish() { FTextWriter.Flush(); }

void TTextReportWriter::WriteTable() {
  // Heading plus values: every column must hold the same count, which the assertion checks.
  const qsizetype LineCount = FTextBuffer.front().size();
  std::vector<qsizetype> Widths;
  for (const QStringList& Column : FTextBuffer) {
    Assert(Column.size() == LineCount, UnitName, UnequalColumnsAssertionLine);
    qsizetype Width = 0;
    for (const QString& Entry : Column)
      Width = std::max(Width, Entry.size());
    Widths.push_back(Width);
  }
  // Every column is right-aligned, the first included; a blank parts neighbours.
  for (qsizetype Row = 0; Row < LineCount; ++Row) {
    QString Line;
    for (std::size_t Column = 0; Column < FTextBuffer.size(); ++Column)
      Line += FTextBuffer[Column][Row].rightJustified(Widths[Column] + (Column > 0 ? 1 : 0), Blank);
    FTextWriter.WriteLine(Line);
    if (Row > 0) continue;
    QString Rule;
    for (std::size_t Column = 0; Column < FTextBuffer.size(); ++Column) {
      if (Column > 0) Rule += Blank;
      // Written only after the heading line (Row 0); with widths 5 and 3 the rule is "===== ===".
      Rule += QString(Widths[Column], Underline);
    }
    FTextWriter.WriteLine(Rule);
  }
}
