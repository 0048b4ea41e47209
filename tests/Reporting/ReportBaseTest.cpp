/*
 * Tests the IReportWriter base behaviour and WriteReportFile. RecordingWriter captures the texts
 * that the base AddValue overloads produce, and through AddNumber which of them took the numeric
 * path, so number and date formatting are checked without a concrete format. The WriteReportFile
 * tests use a real temporary folder and the text writer. They check that a report replaces the
 * target file whole, and that a failing body leaves the old file with no temporary behind. They
 * also check that failing to create the file or to put it in place both surface as
 * EReportWriteError, each with its own message.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QSaveFile>
#include <gtest/gtest.h>

#include "Reporting.Base.h"
#include "Reporting.TXT.h"
#include "ReportingTestSupport.h"
#include "Support/TempFolder.h"

using qvtest::ScopedLocale;
using qvtest::TempFolder;

namespace {

// Records every value as the writer receives it, and whether it came as a number.
class RecordingWriter final : public IReportWriter {
public:
  void WriteHeader() override {}
  void WriteFooter() override {}
  void NewGroup(const QString&) override {}
  void EndGroup() override {}
  void AddHeadings(const QStringList&) override {}
  void NewRow() override {}
  void EndRow() override {}
  using IReportWriter::AddValue;
  void AddValue(const QString& Value) override { Values.append(Value); }
  void NewTotal() override {}
  void EndTotal() override {}
  void Finish() override {}

  QStringList Values;
  QStringList Numbers;

protected:
  // Reached by the base for integer values only, as the two tests below show; it records the
  // digits, then defers to the base, which still delivers them to AddValue so that Values receives
  // them too.
  void AddNumber(const QString& Digits) override {
    Numbers.append(Digits);
    IReportWriter::AddNumber(Digits);
  }
};

// Binary mode, so the CR LF line ends and the byte-order mark are compared exactly as written.
std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(File), {});
}

void WriteFile(const std::filesystem::path& Path, const std::string& Text) {
  // A temporary stream: the file is flushed and closed at the end of the statement, before the
  // test reads or replaces it.
  std::ofstream(Path, std::ios::binary) << Text;
}

TReportWriterFactory TextWriterFactory() {
  return [](QIODevice& Output) { return std::make_unique<TTextReportWriter>(Output); };
}

void WriteOneTable(IReportWriter& Writer) {
  Writer.NewGroup("PC-1");
  Writer.AddHeadings({"Name"});
  Writer.NewRow();
  Writer.AddValue(QStringLiteral("app"));
  Writer.EndRow();
  Writer.EndGroup();
}

} // namespace

TEST(ReportBaseTest, WritesNumbersAsPlainDigits) {
  RecordingWriter Writer;
  Writer.AddValue(int32_t{-5});
  // INT64_MIN and UINT64_MAX check that the extremes convert without overflow or loss of sign.
  Writer.AddValue(int64_t{INT64_MIN});
  Writer.AddValue(uint32_t{UINT32_MAX});
  Writer.AddValue(uint64_t{UINT64_MAX});
  Writer.AddValue(uint64_t{1234567});
  const QStringList Expected{"-5", "-9223372036854775808", "4294967295", "18446744073709551615", "1234567"};
  EXPECT_EQ(Writer.Values, Expected);
  EXPECT_EQ(Writer.Numbers, Expected);
}

TEST(ReportBaseTest, WritesDatesAndTimesInTheRegionalFormats) {
  struct Case {
    const char* Locale;
    QString Date;
    QString Time;
  };
  // Qt's long time formats carry the time zone before or after the time, sometimes in
  // brackets; a time of day is written without it.
  const std::vector<Case> Cases{{"en_US", "12/4/26", "5:05:09 PM"},
                                {"de_DE", "04.12.26", "17:05:09"},
                                {"es_ES", "4/12/26", "17:05:09"},
                                {"zh_CN", "2026/12/4", "17:05:09"},
                                {"fr_CA", "2026-12-04", "17 h 05 min 09 s"}};
  for (const Case& Case : Cases) {
    SCOPED_TRACE(Case.Locale);
    // Sets the default QLocale for this case only; the destructor restores it before the next
    // iteration.
    ScopedLocale Locale(Case.Locale);
    RecordingWriter Writer;
    // The value from EncodeDate is written as a date, not as a number, so Numbers stays empty.
    Writer.AddValue(EncodeDate(2026, 12, 4));
    Writer.AddValue(QTime(17, 5, 9));
    EXPECT_EQ(Writer.Values, QStringList({Case.Date, Case.Time}));
    EXPECT_TRUE(Writer.Numbers.isEmpty());
  }
}

TEST(ReportBaseTest, WriteReportFileReplacesTheFileWithTheWholeReport) {
  TempFolder Folder;
  const std::filesystem::path Path = Folder.Path() / "report.txt";
  // The old text is longer than the report, so any leftover tail would show if the file were
  // overwritten in place rather than replaced.
  WriteFile(Path, "an older, longer report");
  WriteReportFile(QString::fromStdString(Path.string()), TextWriterFactory(), WriteOneTable);
  // The heading "Name" is 4 wide, so its underline is four '=' and the value "app" gets one
  // leading space to align right.
  EXPECT_EQ(ReadFile(Path), "\xEF\xBB\xBFPC-1\r\nName\r\n====\r\n app\r\n");
}

TEST(ReportBaseTest, WriteReportFileLeavesTheOldFileWhenTheReportFails) {
  TempFolder Folder;
  const std::filesystem::path Path = Folder.Path() / "report.txt";
  WriteFile(Path, "the old report");
  const auto FailingBody = [](IReportWriter& Writer) {
    WriteOneTable(Writer);
    throw std::runtime_error("the list went away");
  };
  EXPECT_THROW(WriteReportFile(QString::fromStdString(Path.string()), TextWriterFactory(), FailingBody),
               std::runtime_error);
  EXPECT_EQ(ReadFile(Path), "the old report");
  // Only the file written before the call remains, so the writer's temporary file is gone after
  // the body threw.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder.Path()), {}), 1) << "a temporary file was left";
}

TEST(ReportBaseTest, WriteReportFileFailsWhenTheFileCannotBePutInPlace) {
  TempFolder Folder;
  const std::filesystem::path Target = Folder.Path() / "reports";
  const QString FileName = QString::fromStdString((Target / "report.txt").string());
  // The folder goes while the report is written: the finished file has nowhere to go,
  // which Qt reports only as the value of commit().
  {
    // This block first shows the premise: QSaveFile opens in the folder, and once the folder is
    // removed, commit() returns false.
    std::filesystem::create_directory(Target);
    QSaveFile File(FileName);
    ASSERT_TRUE(File.open(QIODevice::WriteOnly));
    std::filesystem::remove_all(Target);
    ASSERT_FALSE(File.commit());
  }
  std::filesystem::create_directory(Target);
  const auto BodyLosingItsFolder = [&](IReportWriter& Writer) {
    WriteOneTable(Writer);
    // The folder goes after the body has written everything but before WriteReportFile commits, so
    // only putting the file in place can fail.
    std::filesystem::remove_all(Target);
  };
  try {
    WriteReportFile(FileName, TextWriterFactory(), BodyLosingItsFolder);
    FAIL() << "a report without a folder was reported as written";
  } catch (const EReportWriteError& Error) {
    // The message must differ from the creation failure's, so the failed commit is reported in its
    // own words.
    EXPECT_FALSE(std::string(Error.what()).starts_with("Cannot create")) << Error.what();
  }
}

TEST(ReportBaseTest, WriteReportFileFailsWhenTheFileCannotBeCreated) {
  TempFolder Folder;
  const QString Path = QString::fromStdString((Folder.Path() / "missing" / "report.txt").string());
  try {
    WriteReportFile(Path, TextWriterFactory(), WriteOneTable);
    FAIL() << "a report was written into a missing folder";
  } catch (const EReportWriteError& Error) {
    // The message begins with the quoted path and ". ", leaving the rest for the system's reason.
    EXPECT_TRUE(std::string(Error.what()).starts_with("Cannot create file \"" + Path.toStdString() + "\". "))
        << Error.what();
  }
}
