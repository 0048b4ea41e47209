#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QTime>

#include "Common.DateTime.h"
#include "Common.Exceptions.h"

// The interface every usage report format implements, so that the code that walks a
// table does not know which format it produces. A report is a sequence of groups; a
// group is a table with an optional caption, one row of headings and rows of values.

// A write to the report's file that failed or fell short (a full disk, a lost folder);
// the message is the device's.
class EReportWriteError : public Exception {
public:
  using Exception::Exception;
};

class IReportWriter {
public:
  virtual ~IReportWriter() = default;

  // Start and end of the document.
  virtual void WriteHeader() = 0;
  virtual void WriteFooter() = 0;
  // A new table with its caption (may be empty), and its end.
  virtual void NewGroup(const QString& Caption) = 0;
  virtual void EndGroup() = 0;
  // The column headings of the table, left to right.
  virtual void AddHeadings(const QStringList& Strings) = 0;
  // A row of values, and its end.
  virtual void NewRow() = 0;
  virtual void EndRow() = 0;
  // The next cell of the current row.
  virtual void AddValue(const QString& Value) = 0;
  // The same, as the date in the user's short date format.
  void AddValue(TDate Value);
  // The same, as the time in the user's long time format.
  void AddValue(QTime Value);
  // The same, as plain decimal digits ("-" first when negative, no grouping).
  void AddValue(int32_t Value) { AddNumber(QString::number(Value)); }
  void AddValue(int64_t Value) { AddNumber(QString::number(Value)); }
  void AddValue(uint32_t Value) { AddNumber(QString::number(Value)); }
  void AddValue(uint64_t Value) { AddNumber(QString::number(Value)); }
  // A total row, and its end.
  virtual void NewTotal() = 0;
  virtual void EndTotal() = 0;
  // Completes the document and pushes every byte to the device; raises when that
  // fails. A writer destroyed without it completes what it can and stays silent.
  virtual void Finish() = 0;

protected:
  // A number's decimal text. Formats that keep numbers apart from texts override it.
  virtual void AddNumber(const QString& Digits) { AddValue(Digits); }
};

// The texts the writers give dates and times: the user's regional formats (QLocale()).
QString ReportDateText(TDate Value);
// The long time format without its time-zone part, which Qt appends and a time of
// day does not have.
QString ReportTimeText(QTime Value);

using TReportWriterFactory = std::function<std::unique_ptr<IReportWriter>(QIODevice& Output)>;
using TReportBody = std::function<void(IReportWriter& Writer)>;

// Writes a report file: a writer made by CreateWriter on the file, WriteBody, Finish,
// the writer destroyed, then the file put in place. The file replaces an existing one
// only when every byte arrived; any failure raises and leaves an existing file as it was.
void WriteReportFile(const QString& FileName, const TReportWriterFactory& CreateWriter, const TReportBody& WriteBody);
