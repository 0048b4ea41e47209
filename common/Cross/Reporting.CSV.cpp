#include "Reporting.CSV.h"

#include <QLocale>

#include "Common.Exceptions.h"

TCSVEncoding CSVEncoding = ceAnsi;
QChar CSVSeparator;

namespace {

constexpr std::string_view UnitName = "Reporting.CSV";
constexpr int TooManyValuesAssertionLine = 135;

constexpr QChar Quote = u'"';
// A spreadsheet takes a cell that begins with one of these for a formula and runs it.
constexpr QStringView FormulaLeads = u"=+-@\t\r";

QStringConverter::Encoding TextEncoding(TCSVEncoding Encoding) {
  return Encoding == ceUnicode ? QStringConverter::Utf16LE : QStringConverter::Utf8;
}

TStreamWriter::TByteOrderMark ByteOrderMark(TCSVEncoding Encoding) {
  return Encoding == ceAnsi ? TStreamWriter::bomNone : TStreamWriter::bomAtStart;
}

// The separator in force: the set one, else the one the user's regional settings
// imply (Linux has no list separator: ";" where the decimal point is a comma).
QString Separator() {
  if (!CSVSeparator.isNull()) return QString(CSVSeparator);
  return QLocale().decimalPoint() == u"," ? QStringLiteral(";") : QStringLiteral(",");
}

// The text in double quotes, every double quote in it doubled.
QString Quoted(const QString& Text) {
  QString Doubled = Text;
  Doubled.replace(Quote, QStringLiteral("\"\""));
  return Quote + Doubled + Quote;
}

// Texts come from the service (program descriptions, file names, the device's name):
// one that a spreadsheet would run as a formula is made plain text by an apostrophe.
QString WithoutFormula(const QString& Text) {
  if (!Text.isEmpty() && FormulaLeads.contains(Text.front())) return QLatin1Char('\'') + Text;
  return Text;
}

// A text cell: quoted when it holds a blank, a double quote, the separator or a line
// break, for any of them would otherwise shift or split the cells that follow.
QString TextCell(const QString& Text, const QString& Separator) {
  const QString Cell = WithoutFormula(Text);
  const bool NeedsQuotes = Cell.contains(u' ') || Cell.contains(Quote) || Cell.contains(u'\r') ||
                           Cell.contains(u'\n') || Cell.contains(Separator);
  return NeedsQuotes ? Quoted(Cell) : Cell;
}

} // namespace

TCSVReportWriter::TCSVReportWriter(QIODevice& Output)
    : FTextWriter(Output, TextEncoding(CSVEncoding), ByteOrderMark(CSVEncoding)) {}

void TCSVReportWriter::NewGroup(const QString& Caption) {
  if (FTextWriter.HoldsBytes() || !Caption.isEmpty()) FTextWriter.WriteLine(TextCell(Caption, Separator()));
}

void TCSVReportWriter::AddHeadings(const QStringList& Strings) {
  FValueCount = 0;
  FTitleCount = static_cast<int32_t>(Strings.size());
  QStringList Cells;
  for (const QString& Heading : Strings)
    Cells.append(Quoted(WithoutFormula(Heading)));
  FTextWriter.WriteLine(Cells.join(Separator()));
}

void TCSVReportWriter::EndRow() { FTextWriter.WriteLine(); }

void TCSVReportWriter::EndTotal() { FTextWriter.WriteLine(); }

void TCSVReportWriter::AddValue(const QString& Value) {
  const QString CurrentSeparator = Separator();
  WriteCell(TextCell(Value, CurrentSeparator), CurrentSeparator);
}

void TCSVReportWriter::AddNumber(const QString& Digits) { WriteCell(Digits, Separator()); }

void TCSVReportWriter::Finish() { FTextWriter.Flush(); }

void TCSVReportWriter::WriteCell(const QString& Cell, const QString& Separator) {
  FTextWriter.Write(Cell);
  ++FValueCount;
  Assert(FValueCount <= FTitleCount, UnitName, TooManyValuesAssertionLine);
  if (FValueCount < FTitleCount) FTextWriter.Write(Separator);
}
