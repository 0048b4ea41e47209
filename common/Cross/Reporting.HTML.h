#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "Reporting.Base.h"
#include "Reporting.StreamWriter.h"

// Usage reports as an HTML document: one table per group, nested tables in a
// full-width cell.

// The title of every HTML report; set once at start, before any writer exists.
extern QString ReportTitle;

// Writes HTML in UTF-8, one tag or text per line, indented one blank per open tag.
// Every text goes through EscapeText; attributes are the caller's own constants.
class THTMLWriter : public TStreamWriter {
public:
  // Writes the document type line.
  explicit THTMLWriter(QIODevice& Output);
  // Closes the tags still open as far as the device takes them; never raises.
  ~THTMLWriter();

  // A start tag, which stays open until CloseTag.
  void AddTag(QStringView Tag, QStringView Attrs = {});
  // A tag that has no end tag.
  void AddClosedTag(QStringView Tag, QStringView Attrs = {});
  // A start tag, the content that WriteContent writes, and the end tag, which is
  // written also when the content fails.
  void AddElement(QStringView Tag, QStringView Attrs, const std::function<void()>& WriteContent);
  // An element holding one line of text.
  void AddText(QStringView Tag, const QString& Text, QStringView Attrs = {});
  // The document head: character set, title and style sheet.
  void AddHead(const QString& Title, const QString& Style);
  // The end tag of the innermost open tag; raises std::out_of_range when none is open.
  void CloseTag();
  void CloseAll();
  // Closes every open tag and pushes every byte to the device; raises on failure.
  void Finish();

  // The text as element content: "&nbsp;" for an empty one; the characters " & < >
  // as entities; every other character as it is.
  static QString EscapeText(const QString& Text);

private:
  void WriteTagLine(QStringView Tag, QStringView Attrs);
  void WriteIndentedLine(QStringView Text);
  // CloseTag where a failure is already under way: its own failure is not reported.
  void CloseTagQuietly() noexcept;

  std::vector<QString> FTags;
};

class THTMLReportWriter final : public IReportWriter {
public:
  explicit THTMLReportWriter(QIODevice& Output);
  THTMLReportWriter(const THTMLReportWriter&) = delete;
  THTMLReportWriter& operator=(const THTMLReportWriter&) = delete;

  void WriteHeader() override;
  // Nothing: the open tags are closed by Finish, or when the writer is destroyed.
  void WriteFooter() override {}
  void NewGroup(const QString& Caption) override;
  void EndGroup() override;
  void AddHeadings(const QStringList& Strings) override;
  void NewRow() override;
  void EndRow() override { FHTMLWriter.CloseTag(); }
  using IReportWriter::AddValue;
  void AddValue(const QString& Value) override;
  void NewTotal() override;
  void EndTotal() override { FHTMLWriter.CloseTag(); }
  void Finish() override { FHTMLWriter.Finish(); }

private:
  int32_t FRowCount = 0;
  // Headings written so far: the width of a cell that holds a nested table.
  int32_t FColCount = 0;
  // Groups open now.
  int32_t FGroupCount = 0;
  THTMLWriter FHTMLWriter;
};
