#pragma once

#include <cstdint>
#include <vector>

#include <QIODevice>
#include <QStringList>

#include "Reporting.Base.h"
#include "Reporting.StreamWriter.h"

// Usage reports as plain text in UTF-8: each table with right-aligned columns, its
// headings underlined with equal signs. A table is held until EndGroup, because its
// column widths depend on all of its rows.
class TTextReportWriter final : public IReportWriter {
public:
  explicit TTextReportWriter(QIODevice& Output);
  TTextReportWriter(const TTextReportWriter&) = delete;
  TTextReportWriter& operator=(const TTextReportWriter&) = delete;

  void WriteHeader() override {}
  void WriteFooter() override {}
  void NewGroup(const QString& Caption) override;
  // Writes the table; every column must hold as many entries as the others.
  void EndGroup() override;
  void AddHeadings(const QStringList& Strings) override;
  void NewRow() override { FValueCount = 0; }
  void EndRow() override {}
  using IReportWriter::AddValue;
  // Raises std::out_of_range for a value past the last column.
  void AddValue(const QString& Value) override;
  void NewTotal() override { FValueCount = 0; }
  void EndTotal() override {}
  void Finish() override;

private:
  void WriteTable();

  int32_t FTitleCount = 0;
  int32_t FValueCount = 0;
  TStreamWriter FTextWriter;
  // One list per column of the current group: its heading, then its value in each row.
  std::vector<QStringList> FTextBuffer;
};
