#include "Reporting.Base.h"

#include <QDate>
#include <QLocale>
#include <QSaveFile>

#include "Common.Format.h"

namespace {

constexpr const char* CreateErrorTemplate = "Cannot create file \"%s\". %s";

// Qt's long time formats name the time zone with the letter t, at the start or the
// end, sometimes in brackets or after a comma: "h:mm:ss AP t", "H:mm:ss (t)",
// "t HH:mm:ss". Quoted literals are kept as they are.
QString WithoutTimeZone(const QString& TimeFormat) {
  QString Result;
  bool Quoted = false;
  for (const QChar C : TimeFormat) {
    if (C == u'\'') Quoted = !Quoted;
    if (!Quoted && C == u't') continue;
    Result += C;
  }
  const auto IsZoneFrame = [](QChar C) {
    return C.isSpace() || C == u',' || C == u'(' || C == u')' || C == u'[' || C == u']';
  };
  qsizetype First = 0;
  qsizetype Last = Result.size();
  while (First < Last && IsZoneFrame(Result[First]))
    ++First;
  while (Last > First && IsZoneFrame(Result[Last - 1]))
    --Last;
  return Result.mid(First, Last - First);
}

} // namespace

void IReportWriter::AddValue(TDate Value) { AddValue(ReportDateText(Value)); }

void IReportWriter::AddValue(QTime Value) { AddValue(ReportTimeText(Value)); }

QString ReportDateText(TDate Value) {
  const std::chrono::year_month_day Day{Value};
  const QDate Date(static_cast<int>(Day.year()), static_cast<int>(static_cast<unsigned>(Day.month())),
                   static_cast<int>(static_cast<unsigned>(Day.day())));
  return QLocale().toString(Date, QLocale::ShortFormat);
}

QString ReportTimeText(QTime Value) {
  const QLocale Locale;
  return Locale.toString(Value, WithoutTimeZone(Locale.timeFormat(QLocale::LongFormat)));
}

void WriteReportFile(const QString& FileName, const TReportWriterFactory& CreateWriter, const TReportBody& WriteBody) {
  // The report goes to a temporary file beside the target, which takes the target's
  // place only once complete: a failure never leaves a cut-off report behind.
  QSaveFile File(FileName);
  if (!File.open(QIODevice::WriteOnly))
    throw EReportWriteError(Format(CreateErrorTemplate, qUtf8Printable(FileName), qUtf8Printable(File.errorString())));
  {
    const std::unique_ptr<IReportWriter> Writer = CreateWriter(File);
    WriteBody(*Writer);
    Writer->Finish();
  }
  if (!File.commit()) throw EReportWriteError(File.errorString().toStdString());
}
