/*
 * Runs the CSV, text and HTML report writers through the same small report against failing
 * devices, and checks how TStreamWriter writes the byte-order mark. WriterKinds supplies one
 * factory per format, and WriteSmallReport builds the writer and drives a complete report through
 * it. WriteErrorOf turns an EReportWriteError into its message, so that each kind is compared on
 * the exact text that the device or the system reports.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QFile>
#include <gtest/gtest.h>

#include "Reporting.CSV.h"
#include "Reporting.HTML.h"
#include "Reporting.StreamWriter.h"
#include "Reporting.TXT.h"
#include "ReportingTestSupport.h"

using qvtest::RefusingDevice;
using qvtest::ScopedReportSettings;

namespace {

struct WriterKind {
  const char* Name;
  TReportWriterFactory Create;
};

const std::vector<WriterKind>& WriterKinds() {
  // A function-local static, built on the first call and shared by every test after it.
  static const std::vector<WriterKind> Kinds{
      {"CSV", [](QIODevice& Output) { return std::make_unique<TCSVReportWriter>(Output); }},
      {"Text", [](QIODevice& Output) { return std::make_unique<TTextReportWriter>(Output); }},
      {"HTML", [](QIODevice& Output) { return std::make_unique<THTMLReportWriter>(Output); }}};
  return Kinds;
}

// A small report, Finish included; the writer is made inside, so a failure of its
// first bytes counts too.
void WriteSmallReport(const WriterKind& Kind, QIODevice& Output) {
  const std::unique_ptr<IReportWriter> Writer = Kind.Create(Output);
  Writer->WriteHeader();
  Writer->NewGroup("PC-1");
  Writer->AddHeadings({"Name"});
  Writer->NewRow();
  Writer->AddValue(QStringLiteral("app"));
  Writer->EndRow();
  Writer->EndGroup();
  Writer->WriteFooter();
  Writer->Finish();
}

// Returns "no error" when Write completes, so a missing failure shows as a string mismatch rather
// than an escaped exception; other exception types still propagate.
std::string WriteErrorOf(const std::function<void()>& Write) {
  try {
    Write();
  } catch (const EReportWriteError& Error) {
    return Error.what();
  }
  return "no error";
}

} // namespace

TEST(StreamWriterTest, EveryWriterReportsAFullDisk) {
  ScopedReportSettings Settings(ceAnsi, u',');
  for (const WriterKind& Kind : WriterKinds()) {
    SCOPED_TRACE(Kind.Name);
    // Unbuffered, the first write fails at once; buffered, Qt accepts the bytes and
    // the failure shows only when they are pushed to the file.
    for (const QIODevice::OpenMode Mode :
         {QIODevice::WriteOnly | QIODevice::Unbuffered, QIODevice::OpenMode(QIODevice::WriteOnly)}) {
      // /dev/full opens normally but fails every write for lack of space, and each writer must
      // pass that system message on unchanged.
      QFile Full(QStringLiteral("/dev/full"));
      ASSERT_TRUE(Full.open(Mode));
      if (Mode.testFlag(QIODevice::Unbuffered)) {
        // Confirms that in unbuffered mode the very first write fails, before any writer is
        // involved.
        ASSERT_EQ(Full.write("x", 1), -1);
      }
      EXPECT_EQ(WriteErrorOf([&] { WriteSmallReport(Kind, Full); }), "No space left on device");
    }
  }
}

TEST(StreamWriterTest, EveryWriterReportsAShortWrite) {
  ScopedReportSettings Settings(ceUTF8, u',');
  for (const WriterKind& Kind : WriterKinds()) {
    SCOPED_TRACE(Kind.Name);
    // No poison text and 10 bytes in all: the small report needs more, so a write falls short, and
    // the device ends up holding exactly 10 bytes.
    RefusingDevice Output("", 10);
    EXPECT_EQ(WriteErrorOf([&] { WriteSmallReport(Kind, Output); }), RefusingDevice::FullText().toStdString());
    EXPECT_EQ(Output.Data().size(), 10);
  }
}

TEST(StreamWriterTest, WritesTheByteOrderMarkOnlyAtTheStart) {
  QBuffer Output;
  Output.open(QIODevice::WriteOnly);
  // A byte is written before the writer is made, so the device is no longer at its start.
  Output.write("x");
  // With bomAtStart the mark is written only at the device's start; here it is past that, so the
  // expected bytes hold no mark.
  TStreamWriter Writer(Output, QStringConverter::Utf8, TStreamWriter::bomAtStart);
  EXPECT_TRUE(Writer.HoldsBytes());
  // Expected: the earlier byte, the two UTF-8 bytes of the letter, then the writer's CR LF line
  // end.
  Writer.WriteLine(u"é");
  EXPECT_EQ(Output.data(), "x\xC3\xA9\r\n");
}
