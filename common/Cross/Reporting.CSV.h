#pragma once

#include <cstdint>

#include <QChar>
#include <QIODevice>

#include "Reporting.Base.h"
#include "Reporting.StreamWriter.h"

// Usage reports as comma-separated values (RFC 4180 quoting), one line per row.

// The encoding of CSV files. ceAnsi is UTF-8 without byte-order mark: Linux has no
// ANSI code page, and UTF-8 loses no character.
enum TCSVEncoding { ceAnsi = 0, ceUTF8 = 1, ceUnicode = 2 };

// Set once at start, before any writer exists. A writer takes the encoding when it is
// made; the separator is read at each use, zero meaning the regional one.
extern TCSVEncoding CSVEncoding;
extern QChar CSVSeparator;

class TCSVReportWriter final : public IReportWriter {
public:
  explicit TCSVReportWriter(QIODevice& Output);
  TCSVReportWriter(const TCSVReportWriter&) = delete;
  TCSVReportWriter& operator=(const TCSVReportWriter&) = delete;

  void WriteHeader() override {}
  void WriteFooter() override {}
  void NewGroup(const QString& Caption) override;
  void EndGroup() override {}
  void AddHeadings(const QStringList& Strings) override;
  void NewRow() override { FValueCount = 0; }
  void EndRow() override;
  using IReportWriter::AddValue;
  void AddValue(const QString& Value) override;
  void NewTotal() override { FValueCount = 0; }
  void EndTotal() override;
  void Finish() override;

protected:
  // Numbers are written bare: they can hold neither a separator nor a formula.
  void AddNumber(const QString& Digits) override;

private:
  void WriteCell(const QString& Cell, const QString& Separator);

  int32_t FTitleCount = 0;
  int32_t FValueCount = 0;
  TStreamWriter FTextWriter;
};
