/*
 * Writes usage reports as indented HTML. THTMLWriter keeps a stack of open tag names, FTags, whose
 * depth sets each line's indentation: AddTag writes a start tag and pushes it, and CloseTag pops
 * it and writes its end tag. THTMLReportWriter turns report calls into tags. WriteHeader opens
 * html, head and body. Each group is a table, and a group begun while another is open sits inside
 * a row and a cell that span the columns. Finish closes whatever is still open and flushes, and
 * the destructor closes quietly what is left.
 */
#include "Reporting.HTML.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

QString ReportTitle;

namespace {

constexpr QStringView DocumentType = u"<!DOCTYPE html>";
constexpr QStringView EmptyText = u"&nbsp;";
constexpr QChar Blank = u' ';

constexpr QStringView HtmlTag = u"html";
constexpr QStringView HeadTag = u"head";
constexpr QStringView MetaTag = u"meta";
constexpr QStringView TitleTag = u"title";
constexpr QStringView StyleTag = u"style";
constexpr QStringView BodyTag = u"body";
constexpr QStringView TableTag = u"table";
constexpr QStringView CaptionTag = u"caption";
constexpr QStringView RowTag = u"tr";
constexpr QStringView HeadingTag = u"th";
constexpr QStringView CellTag = u"td";

constexpr QStringView CharsetAttrs = u"charset=\"UTF-8\"";
constexpr QStringView TotalRowAttrs = u"class=\"sum\"";
constexpr QStringView ColumnSpanAttr = u"colspan=";

// Four rules joined by CR LF, no line break at the end.
constexpr QStringView StyleSheet = u"th { background-color: gold; }\r\n"
                                   u"td { background-color: lightyellow; padding: 10px; }\r\n"
                                   u".sum {font-weight: bold; }\r\n"
                                   u"table { border-spacing: 2px; }";

// The characters that would turn a text into markup, and what stands for them.
struct TEntity {
  QChar Character;
  QStringView Text;
};
// EscapeText looks characters up here one by one and never rescans its output, so the "&" of an
// entity it has written is not escaped a second time.
constexpr TEntity Entities[] = {{u'"', u"&quot;"}, {u'&', u"&amp;"}, {u'<', u"&lt;"}, {u'>', u"&gt;"}};

constexpr const char* NoOpenTagText = "No tag is open to close";

} // namespace

// ---------------------------------------------------------------------------
// THTMLWriter

THTMLWriter::THTMLWriter(QIODevice& Output) : TStreamWriter(Output, QStringConverter::Utf8, bomAtStart) {
  // Written with no tag open, so it has no indentation; a byte-order mark from the base
  // constructor comes before it.
  WriteLine(DocumentType);
}

// CloseTag pops a tag before it writes, so each round removes one tag even when the device fails,
// and the loop always ends.
THTMLWriter::~THTMLWriter() {
  while (!FTags.empty())
    CloseTagQuietly();
}

// The start tag is written at the current depth and pushed only afterwards, so its content is
// indented one blank further.
void THTMLWriter::AddTag(QStringView Tag, QStringView Attrs) {
  WriteTagLine(Tag, Attrs);
  FTags.push_back(Tag.toString());
}

void THTMLWriter::AddClosedTag(QStringView Tag, QStringView Attrs) { WriteTagLine(Tag, Attrs); }

void THTMLWriter::AddElement(QStringView Tag, QStringView Attrs, const std::function<void()>& WriteContent) {
  AddTag(Tag, Attrs);
  try {
    WriteContent();
  } catch (...) {
    // This closes the innermost open tag without raising, so the content's own exception is the
    // one that propagates.
    CloseTagQuietly();
    throw;
  }
  CloseTag();
}

void THTMLWriter::AddText(QStringView Tag, const QString& Text, QStringView Attrs) {
  AddElement(Tag, Attrs, [&] { WriteIndentedLine(EscapeText(Text)); });
}

void THTMLWriter::AddHead(const QString& Title, const QString& Style) {
  AddElement(HeadTag, {}, [&] {
    AddClosedTag(MetaTag, CharsetAttrs);
    AddText(TitleTag, Title);
    AddText(StyleTag, Style);
  });
}

void THTMLWriter::CloseTag() {
  if (FTags.empty()) throw std::out_of_range(NoOpenTagText);
  // Popped first, so that the stack stays true to the document when the write fails.
  const QString Tag = std::move(FTags.back());
  FTags.pop_back();
  WriteIndentedLine(QStringLiteral("</") + Tag + u'>');
}

void THTMLWriter::CloseAll() {
  while (!FTags.empty())
    CloseTag();
}

void THTMLWriter::Finish() {
  CloseAll();
  Flush();
}

QString THTMLWriter::EscapeText(const QString& Text) {
  // An empty text still gives the element some content, so an empty cell is not written with
  // nothing inside it.
  if (Text.isEmpty()) return EmptyText.toString();
  QString Result;
  Result.reserve(Text.size());
  for (const QChar C : Text) {
    const auto Entity = std::find_if(std::begin(Entities), std::end(Entities),
                                     [C](const TEntity& Candidate) { return Candidate.Character == C; });
    if (Entity != std::end(Entities))
      Result += Entity->Text;
    else
      Result += C;
  }
  return Result;
}

void THTMLWriter::WriteTagLine(QStringView Tag, QStringView Attrs) {
  QString Line = u'<' + Tag.toString();
  if (!Attrs.isEmpty()) Line += Blank + Attrs.toString();
  WriteIndentedLine(Line + u'>');
}

void THTMLWriter::WriteIndentedLine(QStringView Text) {
  // Each open tag adds one blank: with html, body, table and tr open, a td line starts with four
  // blanks.
  WriteLine(QString(static_cast<qsizetype>(FTags.size()), Blank) + Text.toString());
}

void THTMLWriter::CloseTagQuietly() noexcept {
  try {
    CloseTag();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// THTMLReportWriter

THTMLReportWriter::THTMLReportWriter(QIODevice& Output) : FHTMLWriter(Output) {}

void THTMLReportWriter::WriteHeader() {
  FHTMLWriter.AddTag(HtmlTag);
  FHTMLWriter.AddHead(ReportTitle, StyleSheet.toString());
  FHTMLWriter.AddTag(BodyTag);
}

void THTMLReportWriter::NewGroup(const QString& Caption) {
  // For a second group while one is open (FGroupCount 1), this writes tr, then td colspan=N with N
  // the headings counted so far, then table; FGroupCount becomes 2.
  if (FGroupCount > 0) {
    FHTMLWriter.AddTag(RowTag);
    FHTMLWriter.AddTag(CellTag, ColumnSpanAttr.toString() + QString::number(FColCount));
  }
  FHTMLWriter.AddTag(TableTag);
  if (!Caption.isEmpty()) FHTMLWriter.AddText(CaptionTag, Caption);
  ++FGroupCount;
}

void THTMLReportWriter::EndGroup() {
  // A nested table also closes the cell and the row that hold it.
  if (FGroupCount > 1) {
    FHTMLWriter.CloseTag();
    FHTMLWriter.CloseTag();
  }
  FHTMLWriter.CloseTag();
  --FGroupCount;
}

void THTMLReportWriter::AddHeadings(const QStringList& Strings) {
  // AddElement closes the heading row even when a heading fails to write.
  FHTMLWriter.AddElement(RowTag, {}, [&] {
    for (const QString& Heading : Strings) {
      FHTMLWriter.AddText(HeadingTag, Heading);
      ++FColCount;
    }
  });
}

void THTMLReportWriter::NewRow() {
  FHTMLWriter.AddTag(RowTag);
  ++FRowCount;
}

void THTMLReportWriter::AddValue(const QString& Value) { FHTMLWriter.AddText(CellTag, Value); }

// The sum class is styled bold by the style sheet written into the head.
void THTMLReportWriter::NewTotal() { FHTMLWriter.AddTag(RowTag, TotalRowAttrs); }
